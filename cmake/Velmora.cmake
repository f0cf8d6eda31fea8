# Shared build rules: one static library per folder, tests beside the code.

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenSSL 3 REQUIRED)
include(GoogleTest)
enable_testing()

set(VELMORA_WARNINGS -Wall -Wextra)
if(VELMORA_WERROR)
  list(APPEND VELMORA_WARNINGS -Werror)
endif()

if(VELMORA_SANITIZE)
  set(VELMORA_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${VELMORA_SANITIZER_FLAGS})
  add_link_options(${VELMORA_SANITIZER_FLAGS})
  # GCC's flow analysis under the sanitizers reports uninitialised reads
  # inside libstdc++ (std::function, std::regex) that cannot happen.
  list(APPEND VELMORA_WARNINGS -Wno-maybe-uninitialized)
  # A sanitizer report fails the test that caused it, also when ctest is run
  # by hand. A test may give its own ASAN_OPTIONS in ENV; it comes later and wins.
  set(VELMORA_ASAN_OPTIONS "detect_leaks=1:abort_on_error=1:strict_string_checks=1")
  # Leaks that outside libraries make are listed in one file for every
  # test, and for the programs a test starts, which inherit it.
  set(VELMORA_TEST_ENVIRONMENT
      "ASAN_OPTIONS=${VELMORA_ASAN_OPTIONS}"
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/lsan-suppressions.txt"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  # What a program hosting the kernel stand-in runs with: its guarded probes
  # take SIGSEGV themselves, which AddressSanitizer must let them.
  set(VELMORA_KERNEL_HOST_ASAN
      "ASAN_OPTIONS=${VELMORA_ASAN_OPTIONS}:handle_segv=0:allow_user_segv_handler=1")
  # The tests' own code (test sources and the testing libraries) is built
  # unoptimised and without the undefined-behaviour checks, which takes it
  # a half of the time: the checks that matter are the product's, which
  # keeps them. AddressSanitizer stays, so a test reading what the product
  # freed is still caught.
  set(VELMORA_TEST_CODE_FLAGS -O0 -fno-sanitize=undefined)
  # A product source that a test compiles in itself gets the product's
  # level and checks back (the dynamic type checks stay off: the one such
  # source belongs to a driver image, built without type information).
  string(TOUPPER "${CMAKE_BUILD_TYPE}" velmora_build_type)
  string(REGEX MATCH "-O[0-9a-z]*" velmora_product_level "${CMAKE_CXX_FLAGS_${velmora_build_type}}")
  set(VELMORA_PRODUCT_CODE_FLAGS ${velmora_product_level} -fsanitize=undefined -fno-sanitize=vptr)
endif()

# What a test that starts the toolkit adds, in ENV.
set(VELMORA_TOOLKIT_TEST_ENVIRONMENT)
if(VELMORA_SANITIZE)
  # Without the strict string checks: GTK's style parser hands long strings
  # to the string search calls over and over, and the strict check measures
  # each one in full, which took most of a window test's time.
  set(VELMORA_TOOLKIT_TEST_ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
endif()

# A faster linker where Debian has one (scripts/deps/build.txt): GNU ld
# spends seconds on each sanitized test program, mold a fraction of that.
find_program(VELMORA_MOLD mold)
find_program(VELMORA_LLD ld.lld)
if(VELMORA_MOLD)
  add_link_options(-fuse-ld=mold)
elseif(VELMORA_LLD)
  add_link_options(-fuse-ld=lld)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/VelmoraPch.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/VelmoraUnity.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/VelmoraFuzz.cmake)

# Adds every folder under `dir` that has its own CMakeLists.txt (looking
# through folders that have none),
# in name order, skipping build output and hidden folders.
function(velmora_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(child MATCHES "^(build|\\.)" )
      continue()
    endif()
    if(NOT IS_DIRECTORY ${dir}/${child})
      continue()
    endif()
    # A folder that only groups others (tolmusb/win) needs no CMakeLists.txt of its own.
    if(EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    else()
      velmora_add_subdirectories(${dir}/${child})
    endif()
  endforeach()
endfunction()

# velmora_compile_in_paths(<target> <MACRO>=<built target> ...)
# Each built target's file path compiled into <target> as the string
# <MACRO>, the built target made first. Nothing when <target> is not built.
function(velmora_compile_in_paths target)
  if(NOT TARGET ${target})
    return()
  endif()
  foreach(pair ${ARGN})
    string(REPLACE "=" ";" parts ${pair})
    list(GET parts 0 macro)
    list(GET parts 1 built)
    target_compile_definitions(${target} PRIVATE ${macro}="$<TARGET_FILE:${built}>")
    add_dependencies(${target} ${built})
  endforeach()
endfunction()

# velmora_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose headers are included from the source root
# ("common/Core/Logging.h").
# One version for the tree: every program carries it in its version
# resource (what the program reads of itself) and in its file's version
# record (what the installer and the update check read). The setup tool keeps
# its own version, as the drivers it installs do.
set(VELMORA_FILE_VERSION "3.6.12192")
set(VELMORA_PRODUCT_VERSION "3.6")
set(VELMORA_SETUP_FILE_VERSION "2.6.2")

# velmora_version_resource(<target> [VERSION <file version> <product version>])
function(velmora_version_resource target)
  cmake_parse_arguments(ARG "" "" "VERSION" ${ARGN})
  set(file_version ${VELMORA_FILE_VERSION})
  set(product_version ${VELMORA_PRODUCT_VERSION})
  if(ARG_VERSION)
    list(GET ARG_VERSION 0 file_version)
    list(GET ARG_VERSION 1 product_version)
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT [==[
// Written by the build: the version of @target@.
#include "platform/resources/FileVersion.h"
#include "platform/resources/VersionResource.h"

VELMORA_VERSION_RESOURCE(u"@file_version@", u"@product_version@");
VELMORA_FILE_VERSION_RECORD("@file_version@");
]==] @ONLY)
  target_sources(${target} PRIVATE ${source})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE platform_resources)
endfunction()

function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
  if(name MATCHES "_testing$")
    target_compile_options(${name} PRIVATE ${VELMORA_TEST_CODE_FLAGS})
  endif()
  velmora_unity(${name})
endfunction()

# velmora_test(<name> SOURCES ... [DEPS ...] [ENV ...] [LABELS ...]
#              [FIXTURES name] [PROGRAMS MACRO=target ...])
# A GoogleTest program, linked with the shared testing library; each test
# case becomes its own ctest entry so that ctest can run them in parallel.
# Each PROGRAMS entry is a program or module the test runs or loads: it is
# built first and its path is the macro. FIXTURES names a ctest fixture
# whose cleanup test runs after these tests, whatever their outcome.
function(velmora_test name)
  if(NOT VELMORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;FIXTURES" "SOURCES;DEPS;ENV;LABELS;PROGRAMS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  # Every test may use the shared testing library (testing/).
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velmora_testing GTest::gtest GTest::gmock GTest::gtest_main
                                        Threads::Threads)
  target_compile_options(${name} PRIVATE ${VELMORA_TEST_CODE_FLAGS})
  # A product source compiled in a test keeps the product's checks (and
  # leaves the test's batch, as a source with flags of its own does).
  if(VELMORA_TEST_CODE_FLAGS)
    foreach(source IN LISTS ARG_SOURCES)
      if(NOT source MATCHES "(_test\\.cpp|^testing/.*)$")
        set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS ${VELMORA_PRODUCT_CODE_FLAGS})
      endif()
    endforeach()
  endif()
  velmora_use_pch(${name} velmora_test_pch)
  velmora_unity(${name})
  velmora_compile_in_paths(${name} ${ARG_PROGRAMS})
  # The test cases are listed right after the link, beside the rest of the
  # build, rather than one program after another when ctest starts (a minute
  # on a small machine). A sanitized program on a busy machine may take some
  # seconds to list them.
  gtest_discover_tests(${name}
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  # The discovery's PROPERTIES lose list values (all but the first of several
  # environment entries) and empty ones, so these are set by a script of our
  # own that ctest runs after the discovery, on the list of tests it found.
  set(environment ${VELMORA_TEST_ENVIRONMENT} ${ARG_ENV})
  set(properties "")
  if(environment)
    string(APPEND properties " ENVIRONMENT [==[${environment}]==]")
  endif()
  if(ARG_FIXTURES)
    string(APPEND properties " FIXTURES_REQUIRED ${ARG_FIXTURES}")
  endif()
  if(properties)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(WRITE ${script}
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES${properties})\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# velmora_kernel_host(<target>)
# A program that hosts the kernel stand-in (ksim): the driver images it loads
# resolve their kernel calls against it, so it exports its symbols and takes
# in the whole kernel, what it calls itself or not. Nothing when the target
# is not built.
function(velmora_kernel_host target)
  if(NOT TARGET ${target})
    return()
  endif()
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  target_link_options(${target} PRIVATE
    -Wl,--whole-archive $<TARGET_FILE:ksim> -Wl,--no-whole-archive)
endfunction()

# velmora_loads_driver_images(<target> <test> <DEFINE>=<image target> ...)
# A program (a benchmark or a fuzz target, whose ctest entry is <test>) that
# loads driver images into its own kernel stand-in: each image's path is
# compiled in as <DEFINE> and built first, the images resolve their kernel
# calls against the program, the sanitizers skip the type checks of classes
# that come from the images (they carry no type information to check), and
# its test runs with the kernel host's sanitizer settings. Nothing when the
# target is not built.
function(velmora_loads_driver_images target test)
  if(NOT TARGET ${target})
    return()
  endif()
  velmora_compile_in_paths(${target} ${ARGN})
  velmora_kernel_host(${target})
  if(VELMORA_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
  if(TEST ${test})
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${VELMORA_TEST_ENVIRONMENT};${VELMORA_KERNEL_HOST_ASAN}")
  endif()
endfunction()

# velmora_bench(<name> SOURCES ... [DEPS ...])
# A benchmark program; scripts/bench runs them from an optimised build. The
# sanitized test build only checks that it still starts ("--smoke").
function(velmora_bench name)
  if(NOT VELMORA_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY VELMORA_BENCHMARKS ${PROJECT_BINARY_DIR}/bench/${name})
  if(VELMORA_TESTS)
    velmora_program_test(${name}.smoke TIMEOUT 300 LABEL bench COMMAND ${name} --smoke)
  endif()
endfunction()

# velmora_machines_bench(<name> TIMEOUT <seconds> COST <seconds>)
# A benchmark written in Python on the machine tests' rig (<name>.py beside
# the folder's CMakeLists.txt), started through a wrapper that names the
# trees; its smoke run needs root (the rig's network namespaces) and skips
# with 77 without it.
function(velmora_machines_bench name)
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "" ${ARGN})
  if(NOT VELMORA_BENCH)
    return()
  endif()
  set(wrapper ${PROJECT_BINARY_DIR}/bench/${name})
  file(GENERATE OUTPUT ${wrapper}
       CONTENT "#!/bin/sh\nexec /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/${name}.py ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set_property(GLOBAL APPEND PROPERTY VELMORA_BENCHMARKS ${wrapper})
  if(VELMORA_TESTS)
    velmora_program_test(${name}.smoke TIMEOUT ${ARG_TIMEOUT} LABEL bench root COST ${ARG_COST}
                         COMMAND ${wrapper} --smoke)
    set_tests_properties(${name}.smoke PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endfunction()

# velmora_program_test(<test> TIMEOUT <seconds> LABEL <label>... [COST <seconds>]
#                      [ENV ...] COMMAND ...)
# A test that runs a program of the build other than a GoogleTest one, with
# the sanitizer options every test has and ENV after them. COST is about
# its seconds on a small machine: ctest starts the costliest tests first,
# also on a fresh build that has no times of its own yet, so a long one does
# not start last and run alone at the end.
function(velmora_program_test test)
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "LABEL;COMMAND;ENV" ${ARGN})
  add_test(NAME ${test} COMMAND ${ARG_COMMAND})
  set_tests_properties(${test} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABEL}")
  set(environment ${VELMORA_TEST_ENVIRONMENT} ${ARG_ENV})
  if(environment)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${environment}")
  endif()
  if(ARG_COST)
    set_tests_properties(${test} PROPERTIES COST ${ARG_COST})
  endif()
endfunction()

# velmora_machines_test(<test> SCRIPT <file> TIMEOUT <seconds> COST <seconds>
#                       [ARGS ...] [ENV ...])
# A Python test (<file> beside the folder's CMakeLists.txt) that runs the
# real programs on simulated machines in a network namespace of its own:
# it needs root and skips with 77 without it.
function(velmora_machines_test test)
  cmake_parse_arguments(ARG "" "SCRIPT;TIMEOUT;COST" "ARGS;ENV" ${ARGN})
  if(NOT VELMORA_TESTS)
    return()
  endif()
  velmora_program_test(${test} TIMEOUT ${ARG_TIMEOUT} LABEL root COST ${ARG_COST} ENV ${ARG_ENV}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SCRIPT} ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
            ${ARG_ARGS})
  set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# Writes the list of benchmark programs (one path a line) that scripts/bench
# runs: every benchmark of this configuration and nothing else.
function(velmora_write_benchmark_list)
  get_property(benchmarks GLOBAL PROPERTY VELMORA_BENCHMARKS)
  list(JOIN benchmarks "\n" text)
  file(WRITE ${PROJECT_BINARY_DIR}/benchmarks.txt "${text}\n")
endfunction()
