# fw_library(NAME SOURCES... [DEPS libs...])
# One static library per subsystem folder; its public headers live in include/.
function(fw_library name)
  cmake_parse_arguments(FW "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT FW_SOURCES)
    # A folder whose sources have not landed yet still yields a library.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${empty} "")
    set(FW_SOURCES ${empty})
  endif()
  add_library(${name} STATIC ${FW_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${FW_DEPS})
  if(FW_WERROR)
    # Only this tree's sources: third-party headers come from the system's
    # include directories, where the compiler warns of nothing.
    target_compile_options(${name} PRIVATE -Werror)
  endif()
endfunction()

# fw_test(NAME SOURCES... [DEPS libs...] [PROPERTIES ctest properties...] [STATIC_IMAGE])
# A GoogleTest binary; each test case runs as its own CTest entry (own process),
# so every case boots a fresh simulated core; scripts/run-whole (what
# scripts/test runs) runs the binary whole, one boot after another. One that boots the image links
# the shared test image (cmake/test_image.cmake), unless STATIC_IMAGE: a test
# whose own code puts hashed diagnostic constants into the image's table
# (one table per linked file) links the image statically.
function(fw_test name)
  if(NOT FW_TESTS)
    return()
  endif()
  cmake_parse_arguments(FW "STATIC_IMAGE" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${FW_SOURCES})
  target_link_libraries(${name} PRIVATE ${FW_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  if("in_process_image" IN_LIST FW_DEPS OR "image_support" IN_LIST FW_DEPS)
    if(FW_STATIC_IMAGE)
      fw_test_boots_image(${name} STATIC_IMAGE)
    else()
      fw_test_boots_image(${name})
    endif()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ${FW_PROPERTIES})
endfunction()

# fw_test_boots_image(NAME [STATIC_IMAGE])
# The test NAME boots the image in its own process (fw_test does this for a
# test whose DEPS name the image; a test that links the image afterwards
# calls it itself).
function(fw_test_boots_image name)
  cmake_parse_arguments(FW "STATIC_IMAGE" "" "" ${ARGN})
  # A booted image has the build's Farrow and Morvane unless the test
  # names other images: the stores' keys live in Morvane.
  target_compile_definitions(${name} PRIVATE IN_PROCESS_DEFAULT_TEE_IMAGES="${TEE_IMAGES_DIR}")
  add_dependencies(${name} farrow morvane)
  if(FW_SHARED_TEST_IMAGE AND NOT FW_STATIC_IMAGE)
    # Linked against the shared test image instead (cmake/test_image.cmake).
    set_property(GLOBAL APPEND PROPERTY FW_IMAGE_TESTS ${name})
  endif()
endfunction()

# fw_glob_library(NAME [DEPS libs...])
# The library of a subsystem folder: every .cpp/.c beside this CMakeLists
# (not tests/), public headers in include/.
function(fw_glob_library name)
  cmake_parse_arguments(FW "" "" "DEPS;EXTRA" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  fw_library(${name} SOURCES ${srcs} ${FW_EXTRA} DEPS ${FW_DEPS})
endfunction()

# fw_tests_dir(PREFIX [DIR dir] [DEPS libs...] [INCLUDES dirs...] [PROPERTIES ctest properties...]
#              [STATIC_IMAGE])
# Every DIR/*_test.cpp (DIR: the folder's tests/) becomes its own test binary
# PREFIX_<stem>, linked with the test-support library; the folder itself and
# INCLUDES (a library's folders whose private headers and harnesses the tests
# use, by path) are on its include path.
function(fw_tests_dir prefix)
  if(NOT FW_TESTS)
    return()
  endif()
  cmake_parse_arguments(FW "STATIC_IMAGE" "DIR" "DEPS;INCLUDES;PROPERTIES" ${ARGN})
  set(static_image "")
  if(FW_STATIC_IMAGE)
    set(static_image STATIC_IMAGE)
  endif()
  if(NOT FW_DIR)
    set(FW_DIR tests)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${FW_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    fw_test(${prefix}_${stem} SOURCES ${t} DEPS ${FW_DEPS} test_support PROPERTIES ${FW_PROPERTIES} ${static_image})
    target_include_directories(${prefix}_${stem} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${FW_INCLUDES})
  endforeach()
endfunction()

# fw_devcfg_blob(OUTPUT SYMBOL TABLES...)
# Lays out device-configuration tables (.devcfg) as the property blob, a
# C++ source defining the property-info table SYMBOL (tools/devcfg).
function(fw_devcfg_blob output symbol)
  add_custom_command(OUTPUT ${output}
    COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/devcfg/devcfg.py --symbol ${symbol} -o ${output} ${ARGN}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/devcfg/devcfg.py ${ARGN}
    COMMENT "Device configuration ${symbol}"
    VERBATIM)
endfunction()

# fw_devcfg_test_board(TEST SYMBOL TABLE)
# A test's own device configuration: TABLE (in the test's folder, with its
# header beside it) laid out as SYMBOL into the test TEST, when it is built.
function(fw_devcfg_test_board test symbol table)
  if(TARGET ${test})
    fw_devcfg_blob(${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp ${symbol} ${CMAKE_CURRENT_SOURCE_DIR}/tests/${table})
    target_sources(${test} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp)
    target_include_directories(${test} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
endfunction()
