// The registry tool's command lines, run on a registry of their own: lines of
// the input are commands run in turn on a registry that starts empty, NUL
// bytes separate a command's arguments (the program's name is put first).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/RegTool.h"
#include "testing/fuzz/FuzzSupport.h"

namespace {

namespace fs = std::filesystem;

// A machine root in memory: the tool writes its hive on every change.
const fs::path& MachineRoot() {
  static const fs::path root = [] {
    const std::string& folder = velmora::fuzz::ScratchFolder();
    setenv("VELMORA_MACHINE", folder.c_str(), 1);
    return fs::path(folder);
  }();
  return root;
}

constexpr size_t kMaxCommands = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::error_code ignored;
  fs::remove_all(MachineRoot() / "registry", ignored);
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t begin = 0;
  for (size_t count = 0; count < kMaxCommands && begin <= input.size(); ++count) {
    size_t end = input.find('\n', begin);
    if (end == std::string::npos) end = input.size();
    std::vector<std::string> words{"velmora-reg"};
    for (size_t at = begin; at <= end;) {
      const size_t next = std::min(input.find('\0', at), end);
      words.push_back(input.substr(at, next - at));
      at = next + 1;
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    platform::registry::RunRegTool(static_cast<int>(words.size()), argv.data());
    begin = end + 1;
  }
  return 0;
}
