#include "platform/shell/KnownFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/machine/MachineRoot.h"

namespace platform::shell {
namespace {

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir -p with the given mode for every folder it makes.
bool MakeFolders(const std::string& path, mode_t mode) {
  if (IsFolder(path)) return true;
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash), mode)) return false;
  if (mkdir(path.c_str(), mode) == 0) {
    chmod(path.c_str(), mode);  // not narrowed by the umask
    return true;
  }
  return errno == EEXIST && IsFolder(path);
}

}  // namespace

bool GetFolderPath(KnownFolder folder, FolderCreation creation, std::string& path) {
  const bool shared = folder == KnownFolder::kCommonAppData;
  const std::string found =
      shared ? MachinePath("ProgramData") : MachinePath("Users/" + CurrentUserName() + "/AppData/Local");
  // Shared data is readable by every user; a user's own data by that user.
  if (!IsFolder(found) && (creation == FolderCreation::kNever || !MakeFolders(found, shared ? 0755 : 0700))) {
    return false;
  }
  path = found;
  return true;
}

std::string CurrentUserName() {
  const uid_t uid = geteuid();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry {};
  passwd* result = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_name &&
      *result->pw_name) {
    return result->pw_name;
  }
  return "uid" + std::to_string(uid);
}

}  // namespace platform::shell
