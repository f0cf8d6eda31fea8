# Fuzz targets: each parser of outside input has a libFuzzer entry point
# (LLVMFuzzerTestOneInput) beside its code and a seed corpus in
# corpus/<target>/ there.
#
# - The test build (any compiler) links each target with a small replay
#   driver and runs its corpus as one test, under the test build's
#   sanitizers: every input a finding left behind keeps failing until fixed.
# - A clang build with -DVELMORA_FUZZ=ON (scripts/fuzz, build/fuzz) links
#   them with libFuzzer instead, everything instrumented for coverage and
#   checked by AddressSanitizer and UndefinedBehaviorSanitizer.
option(VELMORA_FUZZ "Build the libFuzzer targets (clang only) with coverage and the sanitizers" OFF)

if(VELMORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELMORA_FUZZ needs clang (CXX=clang++), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  set(VELMORA_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                         -fno-omit-frame-pointer)
  add_compile_options(${VELMORA_FUZZ_FLAGS})
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzzers)
endif()

# velmora_fuzz(<name> SOURCES ... [DEPS ...])
# A fuzz target whose seed corpus is corpus/<name>/ beside its sources.
function(velmora_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(VELMORA_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    add_dependencies(fuzzers ${name})
    set_property(GLOBAL APPEND PROPERTY VELMORA_FUZZERS "${name} ${PROJECT_BINARY_DIR}/fuzz/${name} ${corpus}")
  elseif(VELMORA_TESTS)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} velmora_fuzz_replay Threads::Threads)
    velmora_program_test(${name}.corpus TIMEOUT 120 LABEL fuzz COMMAND ${name} ${corpus})
  endif()
endfunction()

# Writes the fuzz targets of a VELMORA_FUZZ build, one a line: name, program,
# seed corpus (what scripts/fuzz runs).
function(velmora_write_fuzzer_list)
  if(NOT VELMORA_FUZZ)
    return()
  endif()
  get_property(fuzzers GLOBAL PROPERTY VELMORA_FUZZERS)
  list(JOIN fuzzers "\n" text)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzzers.txt "${text}\n")
endfunction()
