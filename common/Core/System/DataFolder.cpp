#include "common/Core/System/DataFolder.h"

#include "common/Core/Config/Config.h"
#include "common/Core/Tools.h"
#include "platform/machine/MachineRoot.h"
#include "platform/shell/KnownFolders.h"

namespace tarvo::Core::Tools {

namespace {

constexpr char kHomePathSetting[] = "system_home_path";

}  // namespace

std::string GetSystemHomePath(bool common) {
  if (common) {
    const std::string stored = Config::GetUtf8(kHomePathSetting, "");
    if (!stored.empty()) return stored;
  }
  std::string folder;
  using platform::shell::KnownFolder;
  const KnownFolder known = common ? KnownFolder::kCommonAppData : KnownFolder::kLocalAppData;
  if (!platform::shell::GetFolderPath(known, platform::shell::FolderCreation::kIfMissing, folder)) return {};
  // A failed write is logged by Config; the shell is asked again next time.
  if (common) Config::SetUtf8(kHomePathSetting, folder);
  return folder;
}

std::string GetDataFolder(bool common) {
  std::string home = GetSystemHomePath(common);
  // A relative "Nembris/Velmora" would land in whatever the current folder
  // happens to be; the machine's shared data folder is the safe place.
  if (home.empty()) home = platform::MachinePath("ProgramData");
  const std::string folder = home + "/Nembris/Velmora";
  CreateDirectories(folder, common);
  return folder;
}

}  // namespace tarvo::Core::Tools
