# Helpers that every module's CMakeLists uses.

if(HALVIK_FUZZ)
  # The fuzz targets share the ASan+UBSan build with the unit tests: everything carries
  # libFuzzer's coverage and is optimised for the fuzz runs, except the test programs (below).
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HALVIK_FUZZ needs clang")
  endif()
  if(HALVIK_SANITIZE STREQUAL "")
    set(HALVIK_SANITIZE address)
  elseif(NOT HALVIK_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "HALVIK_FUZZ goes with HALVIK_SANITIZE=address")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link -O1)
endif()
if(HALVIK_SANITIZE STREQUAL "address")
  # Undefined behaviour is reported and the program goes on by default; test programs and fuzz
  # targets stop at the first report (halvik_test sets UBSAN_OPTIONS for the tests, and every
  # fuzz target links tests/fuzz/ubsan_halts.cpp).
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(HALVIK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT HALVIK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HALVIK_SANITIZE must be empty, address or thread")
endif()
# lld links the many test programs in a third of the time of the GNU linker. (Not the mingw-w64
# build: its static programs link no faster with lld.)
if(NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld HALVIK_HAVE_LLD)
  if(HALVIK_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
# Sanitizer builds make by default only the programs that their tiers run (tests, fuzz targets)
# and what those need.
if(HALVIK_SANITIZE STREQUAL "")
  set(HALVIK_ONLY_NEEDED "")
else()
  set(HALVIK_ONLY_NEEDED EXCLUDE_FROM_ALL)
endif()

# halvik_os_sources(<var> <sources...>): the sources without those of the other operating system
# (a file named *_linux.cpp builds for Linux only, *_windows.cpp for Windows only).
function(halvik_os_sources var)
  if(WIN32)
    list(FILTER ARGN EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER ARGN EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  set(${var} ${ARGN} PARENT_SCOPE)
endfunction()

# The product libraries compile in unity batches: a batch parses the headers that its files share
# once. A file that cannot share a batch (a name of its own that another file of the library also
# defines, macros that leak) is marked with halvik_unity_alone.
option(HALVIK_UNITY "compile the product libraries in unity batches" ON)
set(HALVIK_UNITY_BATCH 8 CACHE STRING "source files per unity batch")

# halvik_unity_alone(<files...>): files of the calling folder that compile on their own, outside
# the unity batches (mostly: each defines, in its anonymous namespace, a name that another file of
# the same library defines too).
function(halvik_unity_alone)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# halvik_library(<name> SOURCES ... [DEPS ...]) -> static library halvik_<name>, alias halvik::<name>.
function(halvik_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  halvik_os_sources(A_SOURCES ${A_SOURCES})
  add_library(halvik_${name} STATIC ${HALVIK_ONLY_NEEDED} ${A_SOURCES})
  add_library(halvik::${name} ALIAS halvik_${name})
  if(HALVIK_UNITY)
    set_target_properties(halvik_${name} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${HALVIK_UNITY_BATCH})
  endif()
  target_include_directories(halvik_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(halvik_${name} PUBLIC ${A_DEPS})
endfunction()

# halvik_executable(<name> SOURCES ... [DEPS ...])
function(halvik_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${HALVIK_ONLY_NEEDED} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# halvik_test_compile_options(<target>): the test programs compile unoptimised (in the fuzz
# build: not fuzzed either), for the least compile time; the product code they link keeps its
# optimisation. TSan keeps -O1 throughout, for its run time. All take -pthread, which some of
# their libraries ask for, so that the shared precompiled header (made with the same options)
# fits every one of them.
function(halvik_test_compile_options target)
  target_compile_options(${target} PRIVATE -pthread)
  if(HALVIK_FUZZ OR HALVIK_SANITIZE STREQUAL "")
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# halvik_test_pch(): the precompiled header that every test program reuses (GoogleTest and the
# heavy library and standard headers), compiled once with the test programs' options.
function(halvik_test_pch)
  add_library(halvik_test_pch OBJECT ${CMAKE_SOURCE_DIR}/tests/support/precompiled.cpp)
  target_link_libraries(halvik_test_pch PRIVATE halvik::testsupport GTest::gmock GTest::gtest)
  halvik_test_compile_options(halvik_test_pch)
  target_precompile_headers(halvik_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
    <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set>
    <span> <sstream> <string> <string_view> <thread> <utility> <vector>)
endfunction()

# halvik_test(<name> SOURCES ... [DEPS ...] [LABELS unit|integration|e2e tsan ...])
# Sanitizer builds keep only what they check: "address" the unit tests, "thread" those labelled tsan.
function(halvik_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(HALVIK_SANITIZE STREQUAL "thread" AND NOT "tsan" IN_LIST A_LABELS)
    return()
  endif()
  if(HALVIK_SANITIZE STREQUAL "address" AND NOT "unit" IN_LIST A_LABELS)
    return()
  endif()
  if(WIN32 AND name IN_LIST HALVIK_POSIX_ONLY_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} halvik::testsupport GTest::gmock GTest::gtest_main)
  halvik_test_compile_options(${name})
  if(TARGET halvik_test_pch)
    target_precompile_headers(${name} REUSE_FROM halvik_test_pch)
  endif()
  # One label naming every tier (e.g. "unit,tsan"): ctest -L takes a regular expression, and
  # a list would not survive test discovery.
  string(REPLACE ";" "," labels "${A_LABELS}")
  set(environment "")
  if(HALVIK_SANITIZE STREQUAL "address")
    set(environment ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  endif()
  if(CMAKE_CROSSCOMPILING)
    # One ctest test per program, run once under the emulator: starting Wine for every case
    # would cost more than the cases.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" ${environment})
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS "${labels}" ${environment} DISCOVERY_TIMEOUT 120)
  endif()
endfunction()

# halvik_fuzz(<name> SOURCES ... [DEPS ...]): a libFuzzer target, built only with HALVIK_FUZZ.
function(halvik_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT HALVIK_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/ubsan_halts.cpp)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY HALVIK_FUZZ_TARGETS ${name})
endfunction()

# halvik_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark program (release builds only).
function(halvik_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(HALVIK_FUZZ OR NOT HALVIK_SANITIZE STREQUAL "" OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# halvik_module(<name> [DEPS ...]): a library of every .cpp directly in the calling folder.
function(halvik_module name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)  # headers only (or not written yet)
    add_library(halvik_${name} INTERFACE)
    add_library(halvik::${name} ALIAS halvik_${name})
    target_include_directories(halvik_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(halvik_${name} INTERFACE ${A_DEPS})
    return()
  endif()
  halvik_library(${name} SOURCES ${sources} DEPS ${A_DEPS})
endfunction()

# halvik_test_dir(<prefix> [DEPS ...] [LABELS ...]): one test program per *_test.cpp in the
# calling folder, named <prefix>_<file>.
function(halvik_test_dir prefix)
  cmake_parse_arguments(A "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    halvik_test(${prefix}_${stem} SOURCES ${t} DEPS ${A_DEPS} LABELS ${A_LABELS})
  endforeach()
endfunction()

# halvik_add_children(): adds every sub-folder of the calling folder that has a CMakeLists.txt.
function(halvik_add_children)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
