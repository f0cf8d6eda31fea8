# Unity builds: the sources of a library or test program are compiled in
# batches, one translation unit a batch, so the headers they share are
# parsed, and the inline and template code they share is generated, once a
# batch instead of once a source. On a sanitized build that is most of a
# source's time. Names a source keeps to itself (anonymous namespaces,
# `static`) must therefore differ between the sources of one target.
# Off with -DVELMORA_UNITY=OFF (then every source is checked on its own).
option(VELMORA_UNITY "Compile the sources of each library and test program in batches" ON)
set(VELMORA_UNITY_BATCH 16 CACHE STRING "Sources compiled together in one unity batch")

function(velmora_unity target)
  if(VELMORA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMORA_UNITY_BATCH})
    # GCC holds a class that uses a type of an anonymous namespace to be
    # a header's fault unless it stands in the main file; in a batch every
    # source is an included file.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# velmora_no_unity(<target>)
# For a target whose sources cannot share one translation unit.
function(velmora_no_unity target)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endif()
endfunction()
