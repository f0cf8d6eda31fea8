# Precompiled headers for the tests: GoogleTest and the outside headers that
# most test sources reach (the standard library, jsoncpp, boost's error
# codes) are parsed once a build instead of once a test source, which saves
# a third to a half of a test source's time. An owner target builds them and
# every test program whose flags match reuses them. Libraries go without:
# loading the header set costs a small source more than parsing what it
# includes itself. Off with -DVELMORA_PCH=OFF.
option(VELMORA_PCH "Precompile the heavy outside headers of the tests" ON)

# gmock stays out: few test sources use it, and every megabyte of the set
# is loaded by every test source.
set(VELMORA_TEST_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <functional> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <thread> <unordered_map> <vector>
  # jsoncpp's headers are reached through its own include folder
  # (JsonCpp::JsonCpp), which a test without jsoncpp lacks.
  <jsoncpp/json/value.h>
  <boost/system/error_code.hpp>
  <gtest/gtest.h>)

# ccache reuses results compiled against a precompiled header only when told
# that the header's macros and time stamps need no checking, and keeps its
# fast path only when a just-built header is not taken for one being edited.
if(VELMORA_PCH)
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache$")
      set(CMAKE_${lang}_COMPILER_LAUNCHER
          env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
          ${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
endif()

# An object library that only builds the precompiled `HEADERS` with the
# flags of the targets that reuse it (the sanitizers and the standard come
# from the top level; `DEPS` bring the definitions, GTEST_HAS_PTHREAD;
# `OPTIONS` what the reusing targets add).
function(velmora_pch_owner name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS;OPTIONS" ${ARGN})
  if(NOT VELMORA_PCH)
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Builds the precompiled headers only.\n")
  add_library(${name} OBJECT ${source})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS} ${ARG_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# Makes `target` reuse the headers of `owner` once its folder's CMakeLists.txt
# is read to its end, where flags given after the target's creation are known.
function(velmora_use_pch target owner)
  if(TARGET ${owner})
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _velmora_reuse_pch [[${target}]] [[${owner}]])")
  endif()
endfunction()

# The compiler refuses a precompiled header built for other code generation:
# position-independent code, no RTTI, no exceptions. Such a target parses
# the headers itself; a refusal that slips through (a flag from a library
# the target uses) falls back to the headers' text without failing the build.
function(_velmora_reuse_pch target owner)
  get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(pic OR "${options}" MATCHES "-fno-rtti|-fno-exceptions|-fPIC|-fpic|-fPIE|-fpie")
    return()
  endif()
  set_target_properties(${target} PROPERTIES PCH_WARN_INVALID OFF)
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

if(VELMORA_TESTS)
  velmora_pch_owner(velmora_test_pch HEADERS ${VELMORA_TEST_PCH_HEADERS} DEPS GTest::gtest
                    OPTIONS ${VELMORA_TEST_CODE_FLAGS})
endif()
