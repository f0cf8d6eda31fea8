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
endif()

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

# velmora_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose headers are included from the source root
# ("common/Core/Logging.h").
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# velmora_test(<name> SOURCES ... [DEPS ...] [ENV ...] [LABELS ...]
#              [PROGRAMS MACRO=target ...])
# A GoogleTest program; each test case becomes its own ctest entry so that
# ctest can run them in parallel. Each PROGRAMS entry is a program or module
# the test runs or loads: it is built first and its path is the macro.
function(velmora_test name)
  if(NOT VELMORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;ENV;LABELS;PROGRAMS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  foreach(program IN LISTS ARG_PROGRAMS)
    string(REPLACE "=" ";" parts ${program})
    list(GET parts 0 macro)
    list(GET parts 1 target)
    target_compile_definitions(${name} PRIVATE ${macro}="$<TARGET_FILE:${target}>")
    add_dependencies(${name} ${target})
  endforeach()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${ARG_ENV}" LABELS "${ARG_LABELS}")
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
  if(VELMORA_TESTS)
    add_test(NAME ${name}.smoke COMMAND ${name} --smoke)
    set_tests_properties(${name}.smoke PROPERTIES TIMEOUT 300 LABELS bench)
  endif()
endfunction()
