/*
 * Reads and replaces the hive files below the machine root. A read loads the whole file and parses
 * it into a tree. An update makes the folder, takes the hive's lock, clears leftovers, loads the
 * tree, lets the caller change it and replaces the file, all before the lock's descriptor closes
 * on return.
 */
#include "platform/registry/HiveFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/wholefile/WholeFile.h"
#include "platform/machine/MachineRoot.h"
#include "platform/shell/KnownFolders.h"

namespace platform::registry::internal {
namespace {

// Closes a descriptor when leaving the scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor number twice, and by then it could belong to another
  // file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Permission errors and a read-only file system count as denied access, everything else, such as a
// full disk, as a failed write.
Status WriteFailure(int error) {
  return error == EACCES || error == EPERM || error == EROFS ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
}

// mkdir -p; true when the folder exists afterwards.
bool MakeFolders(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  const size_t slash = path.find_last_of('/');
  // Parents come first: for "/a/b/c" it recurses to "/a/b" and then "/a". A slash at position 0
  // ends the recursion at the root.
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
  // Another process may create the folder between the stat and the mkdir, so EEXIST is no failure.
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Temporary files left by a writer that died before its rename. Only called
// under the writers' lock, so no live writer owns one.
void RemoveStaleTemporaries(const std::string& folder, const std::string& file_name) {
  DIR* directory = opendir(folder.c_str());
  if (!directory) return;
  const std::string prefix = file_name + std::string(wholefile::kTemporaryMark);
  while (const dirent* entry = readdir(directory)) {
    if (std::string_view(entry->d_name).starts_with(prefix)) unlinkat(dirfd(directory), entry->d_name, 0);
  }
  closedir(directory);
}

}  // namespace

std::string RegistryFolder() { return MachinePath("registry"); }

std::string HiveFileName(Hive hive) {
  return hive == Hive::kLocalMachine ? "machine.hive" : "user-" + shell::CurrentUserName() + ".hive";
}

Status LoadHive(Hive hive, HiveTree& tree) {
  const std::string path = RegistryFolder() + "/" + HiveFileName(hive);
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    tree = HiveTree();
    // A missing file or folder means an empty hive; other errors must not look like one, or the
    // next update would replace real data with an almost empty tree.
    return errno == ENOENT || errno == ENOTDIR ? ERROR_SUCCESS : ERROR_BADDB;
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t result = read(file.get(), buffer, sizeof buffer);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) return ERROR_BADDB;
    if (result == 0) break;
    text.append(buffer, static_cast<size_t>(result));
  }
  return ParseHive(text, tree) ? ERROR_SUCCESS : ERROR_BADDB;
}

Status UpdateHive(Hive hive, const HiveChange& change) {
  const std::string folder = RegistryFolder();
  if (!MakeFolders(folder)) return WriteFailure(errno);
  const std::string file_name = HiveFileName(hive);
  const std::string lock_path = folder + "/" + file_name + ".lock";
  // The lock has a file of its own because the hive file is swapped by rename: a lock on the old
  // inode would not hold back a writer that opens the new one.
  FileDescriptor lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lock.get() < 0) return WriteFailure(errno);
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return ERROR_CANTWRITE;
  }
  // The lock goes with the descriptor, also when the process dies.
  RemoveStaleTemporaries(folder, file_name);

  HiveTree tree;
  // Loading under the lock keeps the changes of the writer before. An unparsable hive stops here
  // and is not overwritten.
  if (const Status status = LoadHive(hive, tree); status != ERROR_SUCCESS) return status;
  bool modified = false;
  // An unmodified tree is not written, so watchers of the folder see no replaced hive.
  if (const Status status = change(tree, modified); status != ERROR_SUCCESS || !modified) return status;
  const int error = wholefile::ReplaceWholeFile(folder + "/" + file_name, SerializeHive(tree));
  return error == 0 ? ERROR_SUCCESS : WriteFailure(error);
}

}  // namespace platform::registry::internal
