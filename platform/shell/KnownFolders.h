#pragma once

#include <string>

// The known folders of the simulated machine, under its machine root, with
// the roles Windows gives them.
namespace platform::shell {

enum class KnownFolder {
  kCommonAppData,  // "ProgramData": data every user and the services share
  kLocalAppData,   // "Users/<login name>/AppData/Local": the current user's own data
};

enum class FolderCreation { kIfMissing, kNever };

// The folder's path, like SHGetFolderPathW (with CSIDL_FLAG_CREATE when
// `creation` is kIfMissing). False, `path` unchanged, when the folder is
// missing and could not be or was not to be created.
bool GetFolderPath(KnownFolder folder, FolderCreation creation, std::string& path);

// The login name of the user running the process ("uid<n>" when the system
// has no name for it). Names the user's profile folder and registry hive.
std::string CurrentUserName();

}  // namespace platform::shell
