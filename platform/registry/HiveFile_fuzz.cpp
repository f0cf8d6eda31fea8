// A hive file as the registry reads it from the machine root. What it
// accepts must come out of its own writer unchanged and be read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry/HiveTree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace internal = platform::registry::internal;
  internal::HiveTree tree;
  if (!internal::ParseHive(std::string_view(reinterpret_cast<const char*>(data), size), tree)) return 0;
  const std::string written = internal::SerializeHive(tree);
  internal::HiveTree again;
  if (!internal::ParseHive(written, again)) std::abort();
  if (internal::SerializeHive(again) != written) std::abort();
  return 0;
}
