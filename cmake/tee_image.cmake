# tee_add_image(<target> NAME <image name> SOURCES <files...> [LIBRARY]
#               [OUTPUT_DIR <dir>] [FILE <file name>] [INCLUDES <dirs...>]
#               [DEFINES <defs...>])
#
# Builds a trusted-environment image: an ELF shared object for this host
# (a MODULE library), stripped of what the loader does not need, signed
# with tools/teesign under the key TEE_TA_SIGNING_KEY names into
# <OUTPUT_DIR>/<image name>.mbn (default TEE_IMAGES_DIR, the folder
# appsimage takes its images from). LIBRARY marks Farrow: it gets the
# soname "<image name>.so", which trusted applications may name. The .mbn's
# path is in the target's TEE_IMAGE property. FILE names the .mbn when it
# differs from the image name.
#
# Secure-world code is built with its own flags: no sanitizers (their
# runtime belongs to the normal world's process), position independent,
# optimised for size so that an image fits the physical region the image
# loads it through, and it includes no platform header but tee_os.h.
set(TEE_IMAGES_DIR "${CMAKE_BINARY_DIR}/tee_images" CACHE PATH
    "Folder of the signed trusted-environment images appsimage puts into /firmware/image/")

function(tee_add_image target)
  cmake_parse_arguments(T "LIBRARY" "NAME;OUTPUT_DIR;FILE" "SOURCES;INCLUDES;DEFINES" ${ARGN})
  if(NOT T_NAME)
    message(FATAL_ERROR "tee_add_image(${target}): NAME is missing")
  endif()
  if(NOT T_OUTPUT_DIR)
    set(T_OUTPUT_DIR ${TEE_IMAGES_DIR})
  endif()
  set(so ${target}_so)
  add_library(${so} MODULE ${T_SOURCES})
  # Replace the tree's flags (sanitizers among them), which every target
  # inherits from the top-level directory.
  set_target_properties(${so} PROPERTIES
    COMPILE_OPTIONS "-Wall;-Wextra;-Wno-missing-field-initializers;-Os;-fPIC"
    LINK_OPTIONS ""
    PREFIX "" OUTPUT_NAME ${T_NAME} SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tee_so)
  if(FW_WERROR)
    target_compile_options(${so} PRIVATE -Werror)
  endif()
  target_link_libraries(${so} PRIVATE tee_os_abi)
  if(T_INCLUDES)
    target_include_directories(${so} PRIVATE ${T_INCLUDES})
  endif()
  if(T_DEFINES)
    target_compile_definitions(${so} PRIVATE ${T_DEFINES})
  endif()
  if(T_LIBRARY)
    target_link_options(${so} PRIVATE "LINKER:-soname,${T_NAME}.so")
  endif()
  find_program(TEE_STRIP strip REQUIRED)
  set(stripped ${CMAKE_CURRENT_BINARY_DIR}/tee_so/${T_NAME}.stripped.so)
  if(NOT T_FILE)
    set(T_FILE ${T_NAME})
  endif()
  set(mbn ${T_OUTPUT_DIR}/${T_FILE}.mbn)
  add_custom_command(OUTPUT ${mbn}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${T_OUTPUT_DIR}
    COMMAND ${TEE_STRIP} --strip-unneeded $<TARGET_FILE:${so}> -o ${stripped}
    COMMAND teesign ${TEE_TA_SIGNING_KEY} ${T_NAME} ${stripped} ${mbn}
    DEPENDS ${so} teesign ${TEE_TA_SIGNING_KEY}
    COMMENT "Trusted-environment image ${T_NAME}.mbn" VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${mbn})
  set_target_properties(${target} PROPERTIES TEE_IMAGE ${mbn})
endfunction()
