// An INF file as the setup programs read it from a driver package: parsed,
// its setup class and models read, and a driver chosen for the ids its own
// models name (so that matching and the install section's services are
// reached), then for an id no model serves.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/setupapi/InfFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using platform::setupapi::InfFile;
  const std::optional<InfFile> file = InfFile::Parse(std::string(reinterpret_cast<const char*>(data), size));
  if (!file) return 0;
  file->ClassGuid();
  std::vector<std::string> named;
  for (const InfFile::Model& model : file->Models()) {
    if (!model.ids.empty()) named.push_back(model.ids.back());
  }
  file->Choose(named, {});
  file->Choose({"USB\\VID_0000&PID_0000"}, named);
  return 0;
}
