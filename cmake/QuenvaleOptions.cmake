# Build options shared by every target: warnings, sanitizers, fuzzers.
option(QV_WERROR "Treat warnings as errors" OFF)
option(QV_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QV_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
option(QV_BENCH "Build the benchmarks under bench/" ON)

add_library(qv_warnings INTERFACE)
target_compile_options(qv_warnings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                       -Wno-missing-field-initializers)
if(QV_WERROR)
  target_compile_options(qv_warnings INTERFACE -Werror)
endif()

if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# qv_fuzz_instrument(TARGET): in the fuzz build, a library the fuzzers exercise reports its
# coverage to libFuzzer (without it only the fuzz target's own file gives feedback).
function(qv_fuzz_instrument name)
  if(QV_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# qv_module(NAME SOURCES... DEPS...): one library per module, linked as modules depend.
function(qv_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE qv_warnings ${ARG_PRIVATE_DEPS})
  qv_fuzz_instrument(${name})
endfunction()

# qv_test(NAME SOURCES... DEPS...): a GoogleTest binary registered with CTest.
function(qv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qv_warnings GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
                       PROPERTIES ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# qv_fuzzer(NAME SOURCES... DEPS... CORPUS dir SECONDS n [COVERAGE_FLOOR edges
# COVERAGE_RUNS n]): a libFuzzer target run by CTest. With a floor, a second test runs it for
# a fixed number of inputs from a fixed seed and checks libFuzzer's coverage figure.
function(qv_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS;COVERAGE_FLOOR;COVERAGE_RUNS" "SOURCES;DEPS"
                        ${ARGN})
  if(NOT QV_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qv_warnings)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 60)
  endif()
  set(work ${PROJECT_BINARY_DIR}/fuzz-corpus/${name})
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -E env
                   bash -c "mkdir -p '${work}' && exec \"$0\" -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 '${work}' '${ARG_CORPUS}'"
                   $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  if(ARG_COVERAGE_FLOOR)
    if(NOT ARG_COVERAGE_RUNS)
      set(ARG_COVERAGE_RUNS 5000)
    endif()
    add_test(NAME ${name}_coverage
             COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/fuzz_coverage.sh $<TARGET_FILE:${name}>
                     ${PROJECT_BINARY_DIR}/fuzz-coverage/${name} ${ARG_CORPUS}
                     ${ARG_COVERAGE_RUNS} ${ARG_COVERAGE_FLOOR})
    set_tests_properties(${name}_coverage PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()

find_package(fmt REQUIRED)
