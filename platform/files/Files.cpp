#include "platform/files/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/machine/MachineRoot.h"
#include "platform/registry/Registry.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;
namespace registry = platform::registry;

constexpr char16_t kSessionManager[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kPendingValue[] = u"PendingFileRenameOperations";
constexpr char16_t kObjectPrefix[] = u"\\??\\";
constexpr DWORD ERROR_SHARING_VIOLATION = 32;

// True while a loaded image (FileInUse) holds the file.
bool InUse(const std::string& local) {
  int fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return busy;
}

DWORD ErrorOf(const std::error_code& error) {
  if (error == std::errc::no_such_file_or_directory) return ERROR_FILE_NOT_FOUND;
  if (error == std::errc::permission_denied) return ERROR_ACCESS_DENIED;
  return ERROR_CANTWRITE;
}

// The folders of the machine's Windows folder exist on every installed
// system; a fresh machine root makes them when first written.
void MakeSystemFolders(const std::string& local) {
  const std::string windows = MachineRoot() + "/Windows/";
  if (local.compare(0, windows.size(), windows) != 0) return;
  std::error_code ignored;
  fs::create_directories(fs::path(local).parent_path(), ignored);
}

// The restart list's multi-string, empty strings included (a deletion's
// new name is one).
std::vector<std::u16string> ReadList() {
  registry::Key key;
  registry::ValueInfo value;
  std::vector<std::u16string> texts;
  if (registry::Key::Open(registry::Hive::kLocalMachine, kSessionManager, registry::KEY_READ, key) != 0 ||
      key.GetValue(kPendingValue, value) != 0 || value.type != registry::REG_MULTI_SZ) {
    return texts;
  }
  std::u16string current;
  for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
    if (c != 0) {
      current += c;
      continue;
    }
    texts.push_back(current);
    current.clear();
  }
  // The list ends with the empty string of its final NUL.
  if (texts.size() % 2 == 1 && texts.back().empty()) texts.pop_back();
  return texts;
}

DWORD WriteList(const std::vector<std::u16string>& texts) {
  registry::Key key;
  if (registry::Key::Create(registry::Hive::kLocalMachine, kSessionManager, registry::KEY_ALL_ACCESS, key) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  if (texts.empty()) {
    key.DeleteValue(kPendingValue);
    return ERROR_SUCCESS;
  }
  // Empty strings inside the list (a deletion's new name) are kept.
  return key.SetMultiString(kPendingValue, texts) == 0 ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

std::u16string WithoutObjectPrefix(const std::u16string& text) {
  const std::u16string_view prefix = kObjectPrefix;
  return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

}  // namespace

bool FileExists(std::u16string_view path) {
  std::error_code ignored;
  return fs::is_regular_file(LocalPath(path), ignored);
}

DWORD CopyFile(std::u16string_view source, std::u16string_view destination, bool fail_if_exists) {
  const std::string from = LocalPath(source);
  const std::string to = LocalPath(destination);
  std::error_code error;
  if (!fs::is_regular_file(from, error)) return ERROR_FILE_NOT_FOUND;
  if (fs::exists(to, error)) {
    if (fail_if_exists) return ERROR_FILE_EXISTS;
    if (InUse(to)) return ERROR_SHARING_VIOLATION;
  }
  MakeSystemFolders(to);
  // A copy that fails half-way leaves the old destination whole.
  const std::string fresh = to + ".copying";
  fs::copy_file(from, fresh, fs::copy_options::overwrite_existing, error);
  if (!error) fs::rename(fresh, to, error);
  if (error) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return ErrorOf(error);
  }
  return ERROR_SUCCESS;
}

DWORD DeleteFile(std::u16string_view path) {
  const std::string local = LocalPath(path);
  std::error_code error;
  if (!fs::is_regular_file(local, error)) return ERROR_FILE_NOT_FOUND;
  if (InUse(local)) return ERROR_ACCESS_DENIED;
  fs::remove(local, error);
  return error ? ErrorOf(error) : ERROR_SUCCESS;
}

DWORD MoveFileEx(std::u16string_view source, std::u16string_view destination, DWORD flags) {
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    std::vector<std::u16string> list = ReadList();
    list.push_back(kObjectPrefix + std::u16string(source));
    list.push_back(destination.empty() ? std::u16string() : kObjectPrefix + std::u16string(destination));
    return WriteList(list);
  }
  if (destination.empty()) return ERROR_INVALID_PARAMETER;
  const std::string from = LocalPath(source);
  const std::string to = LocalPath(destination);
  std::error_code error;
  if (!fs::exists(from, error)) return ERROR_FILE_NOT_FOUND;
  if (fs::exists(to, error)) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return ERROR_FILE_EXISTS;
    if (InUse(to)) return ERROR_ACCESS_DENIED;
  }
  MakeSystemFolders(to);
  // A renamed file keeps its lock: a loaded image may be moved aside.
  fs::rename(from, to, error);
  return error ? ErrorOf(error) : ERROR_SUCCESS;
}

std::vector<std::pair<std::u16string, std::u16string>> PendingOperations() {
  const std::vector<std::u16string> list = ReadList();
  std::vector<std::pair<std::u16string, std::u16string>> pairs;
  for (size_t i = 0; i + 1 < list.size(); i += 2) {
    pairs.emplace_back(WithoutObjectPrefix(list[i]), WithoutObjectPrefix(list[i + 1]));
  }
  return pairs;
}

void RunPendingOperations() {
  std::vector<std::u16string> left;
  for (const auto& [path, renamed] : PendingOperations()) {
    const DWORD result = renamed.empty() ? DeleteFile(path) : MoveFileEx(path, renamed, MOVEFILE_REPLACE_EXISTING);
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
      left.push_back(kObjectPrefix + path);
      left.push_back(renamed.empty() ? renamed : kObjectPrefix + renamed);
    }
  }
  WriteList(left);
}

FileInUse::FileInUse(const std::string& local_path) {
  fd_ = open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ >= 0 && flock(fd_, LOCK_SH) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

FileInUse::~FileInUse() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace platform::files
