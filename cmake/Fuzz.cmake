# Fuzz targets: functions `LLVMFuzzerTestOneInput(data, size)`.
#
# Every build links each target with a small main that feeds it the files of
# its seed corpus, registered as an ordinary test. With VESSARD_BUILD_FUZZ
# (the `fuzz` preset) the whole build is instrumented for AFL++ as well:
# g++'s -fsanitize-coverage=trace-pc calls land in tests/support/fuzz/
# afl_trace_pc.c, which records edges in AFL++'s coverage map;
# -fsanitize-coverage=trace-cmp feeds AFL++'s CmpLog hooks (afl-fuzz -c 0);
# AddressSanitizer and UndefinedBehaviorSanitizer turn memory errors and
# undefined behaviour into crashes. Each target is then also built with
# AFL++'s libFuzzer driver, so that afl-fuzz runs it in persistent mode.
# (AFL++'s own GCC plugin, afl-g++-fast, refuses Debian 12's g++ as a
# different build; libFuzzer cannot take g++'s edge coverage, and clang 14
# cannot compile the C++23 library code.)

add_library(vessard_fuzz_corpus_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/fuzz/corpus_main.cpp)

if(VESSARD_BUILD_FUZZ)
  find_file(VESSARD_AFL_RUNTIME afl-compiler-rt.o PATHS /usr/lib/afl /usr/local/lib/afl NO_DEFAULT_PATH)
  find_file(VESSARD_AFL_DRIVER libAFLDriver.a PATHS /usr/lib/afl /usr/local/lib/afl NO_DEFAULT_PATH)
  if(NOT VESSARD_AFL_RUNTIME OR NOT VESSARD_AFL_DRIVER)
    message(FATAL_ERROR "VESSARD_BUILD_FUZZ needs AFL++ (Debian package afl++): "
                        "afl-compiler-rt.o and libAFLDriver.a not found")
  endif()
  # The edge recorder and the targets created before the flags below stay
  # uninstrumented; everything created after them is instrumented.
  add_library(vessard_afl_coverage STATIC ${PROJECT_SOURCE_DIR}/tests/support/fuzz/afl_trace_pc.c)
  target_link_libraries(vessard_afl_coverage PUBLIC ${VESSARD_AFL_RUNTIME})
  add_compile_options(-fsanitize-coverage=trace-pc,trace-cmp -fsanitize=address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
  link_libraries(vessard_afl_coverage)
  add_custom_target(fuzz_targets)
endif()

# vessard_fuzz_target(NAME SOURCE file LIBS libs... [CORPUS dir])
# The corpus run is the test NAME.corpus (executable NAME_corpus); the AFL++
# target NAME exists in the fuzz build only.
function(vessard_fuzz_target name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(F_CORPUS)
    add_executable(${name}_corpus ${F_SOURCE})
    target_include_directories(${name}_corpus PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name}_corpus PRIVATE ${F_LIBS} vessard_fuzz_corpus_main)
    add_test(NAME ${name}.corpus COMMAND ${name}_corpus ${F_CORPUS})
    set_tests_properties(${name}.corpus PROPERTIES TIMEOUT 300)
  endif()
  if(VESSARD_BUILD_FUZZ)
    add_executable(${name} ${F_SOURCE})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${F_LIBS} ${VESSARD_AFL_DRIVER})
    add_dependencies(fuzz_targets ${name})
  endif()
endfunction()
