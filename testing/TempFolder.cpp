/*
 * Makes uniquely named folders with mkdtemp, and can redirect TMPDIR so that later ones land
 * inside a folder of its own.
 */
#include "testing/TempFolder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace velmora::test {

TempFolder::TempFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder " + pattern);
  }
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::Write(const std::string& name, const std::string& content) const {
  const std::filesystem::path file = *this / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file.string();
}

// folder_ is made before this body runs, so it still lies under the previous TMPDIR.
TempFoldersInside::TempFoldersInside() {
  if (const char* previous = std::getenv("TMPDIR")) previous_ = previous;
  setenv("TMPDIR", folder_.path().c_str(), 1);
}

TempFoldersInside::~TempFoldersInside() {
  if (previous_) {
    setenv("TMPDIR", previous_->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace velmora::test
