#pragma once

#include <cstddef>
#include <string_view>

// Member names of decoded bodies, kept once for the whole process. A decoded
// object's members point at the kept name (jsoncpp's static-string form)
// instead of each owning a copy: a member then costs its map node only, where
// a copied name cost two allocations, a free and a copy more, about half of
// what decoding a large body took. A body of device records names the same
// few members thousands of times.
namespace tarvo::JSON::KeptNames {

// Names come from peers, so what is kept is bounded: past these bounds a
// name is not kept and its member owns a copy, as it did before.
constexpr size_t kMaxNames = 4096;
constexpr size_t kMaxLength = 32;

// The kept, terminated copy of `name`, which lives to the end of the process;
// null when `name` is longer than kMaxLength, holds a zero byte (the kept
// form is measured by its terminator) or is new once kMaxNames are kept.
// Any thread.
const char* Keep(std::string_view name);

}  // namespace tarvo::JSON::KeptNames
