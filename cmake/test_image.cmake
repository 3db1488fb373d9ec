# One shared copy of the image for the tests that boot it.
#
# About two hundred test binaries boot the whole image in their own process.
# Linked statically, each carried its own copy of every firmware library
# (about 130 MB apiece in the sanitizer build, some 25 GB for the tree, which
# filled a CI disk). With FW_SHARED_TEST_IMAGE those tests link
# `fw_test_image`, a shared library holding every firmware library of the
# image's link closure once, whole: the binaries keep only their test code.
#
# Every object of the closure is in the shared library, exactly once, so a
# test's link line carries none of those archives (an archive member linked
# into the test as well would give the test a second copy of its file-local
# state). fw_test() records the tests that link the image; at the end of the
# top directory fw_test_image_finish() builds the library and rewrites those
# tests' link lines. The image itself (appsimage), the tools and the
# benchmarks stay statically linked.

# The static firmware libraries and the other link items (system libraries,
# imported targets, flags) reachable from `target`.
function(fw_link_closure target out_static out_other)
  set(todo ${target})
  set(seen "")
  set(static "")
  set(other "")
  while(todo)
    list(POP_FRONT todo item)
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    if(item MATCHES "^::@" OR item STREQUAL "")
      continue()
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(NOT TARGET ${item})
      list(APPEND other ${item})
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    get_target_property(type ${item} TYPE)
    if(imported OR NOT (type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "INTERFACE_LIBRARY"))
      list(APPEND other ${item})
      continue()
    endif()
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND static ${item})
      get_target_property(deps ${item} LINK_LIBRARIES)
      if(deps)
        list(APPEND todo ${deps})
      endif()
    endif()
    get_target_property(ideps ${item} INTERFACE_LINK_LIBRARIES)
    if(ideps)
      list(APPEND todo ${ideps})
    endif()
  endwhile()
  set(${out_static} ${static} PARENT_SCOPE)
  set(${out_other} ${other} PARENT_SCOPE)
endfunction()

function(fw_test_image_finish)
  get_property(tests GLOBAL PROPERTY FW_IMAGE_TESTS)
  if(NOT tests)
    return()
  endif()
  fw_link_closure(in_process_image image_libs unused)

  set(anchor ${CMAKE_BINARY_DIR}/fw_test_image_anchor.cpp)
  # Written only when its text changes, so a re-run of configure relinks nothing.
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// The shared test image: its code is the firmware libraries, linked whole.\n")
  add_library(fw_test_image SHARED ${anchor})
  set(whole "")
  foreach(lib ${image_libs})
    list(APPEND whole $<TARGET_FILE:${lib}>)
    set_property(TARGET fw_test_image APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${lib}>)
  endforeach()
  add_dependencies(fw_test_image ${image_libs})
  # Whole first; then the image's own link interface, which brings the
  # system libraries and the usage requirements, and pulls nothing more from
  # the archives (their every symbol is defined already). A test links the
  # same interface behind the shared library: the archives there pull
  # nothing either.
  target_link_libraries(fw_test_image PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive
                                      PUBLIC in_process_image)

  foreach(t ${tests})
    get_target_property(deps ${t} LINK_LIBRARIES)
    set(kept fw_test_image)
    foreach(d ${deps})
      if(d MATCHES "^::@")
        continue()
      endif()
      if(d IN_LIST image_libs OR d STREQUAL "image_support")
        continue()
      endif()
      list(APPEND kept ${d})
    endforeach()
    set_property(TARGET ${t} PROPERTY LINK_LIBRARIES ${kept})
  endforeach()
endfunction()
