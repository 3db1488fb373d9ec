# The fuzz build (-DFW_FUZZ=ON with clang): every library is instrumented
# for coverage and built with AddressSanitizer and UndefinedBehaviorSanitizer;
# each target of tests/fuzz links libFuzzer (fw_fuzz_target).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "FW_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++-14, CMAKE_C_COMPILER=clang-14)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined -gline-tables-only)
add_link_options(-fsanitize=address,undefined)

# libFuzzer without its main(): targets whose fuzz loop runs on a thread of
# the simulated kernel call its driver themselves.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --print-runtime-dir
                OUTPUT_VARIABLE FW_CLANG_RUNTIME_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
set(FW_FUZZER_NO_MAIN ${FW_CLANG_RUNTIME_DIR}/libclang_rt.fuzzer_no_main-x86_64.a)

# fw_fuzz_target(NAME SOURCES... [DEPS libs...] [KERNEL | IMAGE])
# A libFuzzer binary fuzz_<NAME>. KERNEL: its inputs run on a thread of a
# simulated kernel started once (tests/fuzz/fuzz_kernel.cpp gives main());
# IMAGE: in the scenario thread of the in-process image, booted once
# (tests/fuzz/fuzz_image.cpp).
function(fw_fuzz_target name)
  cmake_parse_arguments(FZ "KERNEL;IMAGE" "" "SOURCES;DEPS" ${ARGN})
  set(target fuzz_${name})
  add_executable(${target} ${FZ_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz)
  target_link_libraries(${target} PRIVATE ${FZ_DEPS} Threads::Threads)
  if(FZ_KERNEL)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_kernel.cpp ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_support.cpp)
    target_link_libraries(${target} PRIVATE ${FW_FUZZER_NO_MAIN})
  elseif(FZ_IMAGE)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_image.cpp ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_support.cpp)
    target_link_libraries(${target} PRIVATE in_process_image ${FW_FUZZER_NO_MAIN})
  else()
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  endif()
  set_property(GLOBAL APPEND PROPERTY FW_FUZZ_TARGETS ${target})
endfunction()
