#pragma once

#include <optional>
#include <string>

namespace velmora::test {

// A new empty folder under the system's temporary folder, removed with all
// it holds when the object goes. Throws std::system_error when the folder
// cannot be made, so a test never works on an empty or null path.
class TempFolder {
 public:
  // `prefix` starts the folder's name ("velmora-settings" gives
  // "/tmp/velmora-settings-k3Xa9q").
  explicit TempFolder(const std::string& prefix = "velmora");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to the file `name` in the folder (making the folders
  // on its way); returns the file's path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// While it lives, the process's temporary folders (TMPDIR) are made inside a
// folder of its own, removed with it. A death test's child runs the test's
// set-up again and ends without running destructors: started meanwhile, it
// makes its folders there, not beside the parent's in /tmp for good.
class TempFoldersInside {
 public:
  TempFoldersInside();
  ~TempFoldersInside();
  TempFoldersInside(const TempFoldersInside&) = delete;
  TempFoldersInside& operator=(const TempFoldersInside&) = delete;

 private:
  TempFolder folder_{"velmora-inside"};
  std::optional<std::string> previous_;
};

}  // namespace velmora::test
