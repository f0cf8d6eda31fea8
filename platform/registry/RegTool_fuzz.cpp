// The registry tool's command lines, run on a registry of their own: lines of
// the input are commands run in turn on a registry that starts empty, NUL
// bytes separate a command's arguments (the program name comes first).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/RegTool.h"

namespace {

namespace fs = std::filesystem;

// A machine root in memory (the tool writes its hive on every change),
// removed at exit.
const fs::path& MachineRoot() {
  static const fs::path root = [] {
    char pattern[] = "/dev/shm/velmora-regtool-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    setenv("VELMORA_MACHINE", pattern, 1);
    std::atexit([] { std::error_code ignored; fs::remove_all(MachineRoot(), ignored); });
    // What the tool prints is of no interest; its errors go to stderr.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    return fs::path(pattern);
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
