#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/registry/HiveFile.h"
#include "platform/registry/Registry.h"

namespace platform::registry {
namespace {

using internal::HiveTree;
using internal::KeyNode;

// What the filter lets a waiter see of the key and, with a sub-tree, of the
// keys below it. Two equal fingerprints mean no change the filter covers.
void AppendFingerprint(const KeyNode& key, bool watch_subtree, NotifyFilter filter, std::u16string& out) {
  if (filter & REG_NOTIFY_CHANGE_LAST_SET) {
    const uint64_t stamp = key.stamp;
    out.append(reinterpret_cast<const char16_t*>(&stamp), sizeof stamp / sizeof(char16_t));
  }
  if (!(filter & REG_NOTIFY_CHANGE_NAME) && !watch_subtree) return;
  out += u'{';
  for (const auto& [folded, child] : key.children) {
    out += folded;
    out += u'/';
    if (watch_subtree) AppendFingerprint(*child, true, filter, out);
  }
  out += u'}';
}

class ChangeNotificationImpl : public ChangeNotification {
 public:
  ChangeNotificationImpl(int inotify_fd, int cancel_fd) : inotify_fd_(inotify_fd), cancel_fd_(cancel_fd) {}

  ~ChangeNotificationImpl() override {
    close(inotify_fd_);
    close(cancel_fd_);
  }

  Status Arm(const Key& key, bool watch_subtree, NotifyFilter filter) override {
    if (!key.IsOpen()) return ERROR_INVALID_HANDLE;
    if (!(key.access() & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
    if (watch_ >= 0) inotify_rm_watch(inotify_fd_, watch_);
    DrainEvents();
    watch_ = -1;
    signalled_ = false;
    hive_ = key.hive();
    internal::SplitPath(key.stored_path(), parts_);
    watch_subtree_ = watch_subtree;
    filter_ = filter;
    // A hive file is replaced by rename, so the folder is what can be watched.
    const std::string folder = internal::RegistryFolder();
    watch_ = inotify_add_watch(inotify_fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR);
    if (watch_ < 0) return ERROR_FILE_NOT_FOUND;
    // Taken after the watch is in place, so no change can fall between.
    if (!TakeFingerprint(armed_fingerprint_)) {
      inotify_rm_watch(inotify_fd_, watch_);
      watch_ = -1;
      return ERROR_BADDB;
    }
    return ERROR_SUCCESS;
  }

  WaitResult Wait(int timeout_ms) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
      if (cancelled_) return WaitResult::kCancelled;
      if (signalled_) return WaitResult::kSignalled;
      if (watch_ < 0) return WaitResult::kFailed;
      int wait_ms = -1;
      if (timeout_ms >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return WaitResult::kTimedOut;
        wait_ms = static_cast<int>(left);
      }
      pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
      const int ready = poll(fds, 2, wait_ms);
      if (ready < 0 && errno != EINTR) return WaitResult::kFailed;
      if (ready <= 0) continue;
      if (fds[1].revents & POLLIN) cancelled_ = true;
      if ((fds[0].revents & POLLIN) && !CheckEvents()) return WaitResult::kFailed;
    }
  }

  void Cancel() override {
    const uint64_t one = 1;
    // A full counter already wakes every waiter, so a failed write is harmless.
    [[maybe_unused]] const ssize_t written = write(cancel_fd_, &one, sizeof one);
  }

 private:
  bool TakeFingerprint(std::u16string& fingerprint) const {
    HiveTree tree;
    if (internal::LoadHive(hive_, tree) != ERROR_SUCCESS) return false;
    fingerprint.clear();
    if (const KeyNode* key = tree.Find(parts_)) {
      fingerprint += u'+';
      AppendFingerprint(*key, watch_subtree_, filter_, fingerprint);
    }
    return true;
  }

  // Reads every queued event; true when one of them may have changed the
  // hive. `lost` tells whether the watched folder went away.
  bool DrainEvents(bool* lost = nullptr) {
    const std::string file_name = internal::HiveFileName(hive_);
    bool hive_replaced = false;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t length = read(inotify_fd_, buffer, sizeof buffer);
      if (length <= 0) return hive_replaced;
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        if ((event->mask & IN_IGNORED) && event->wd == watch_ && lost) *lost = true;
        if ((event->mask & IN_Q_OVERFLOW) || (event->len && file_name == event->name)) hive_replaced = true;
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  // Looks at the hive again when its file was replaced. False when the
  // folder itself went away.
  bool CheckEvents() {
    bool lost = false;
    const bool hive_replaced = DrainEvents(&lost);
    if (lost) {
      watch_ = -1;
      return false;
    }
    if (!hive_replaced) return true;
    std::u16string now;
    // An unreadable hive is a change too: whatever the key held is gone.
    if (!TakeFingerprint(now) || now != armed_fingerprint_) signalled_ = true;
    return true;
  }

  const int inotify_fd_;
  const int cancel_fd_;
  int watch_ = -1;
  Hive hive_ = Hive::kLocalMachine;
  std::vector<std::u16string> parts_;
  bool watch_subtree_ = false;
  NotifyFilter filter_ = 0;
  std::u16string armed_fingerprint_;
  bool cancelled_ = false;
  bool signalled_ = false;
};

}  // namespace

std::unique_ptr<ChangeNotification> ChangeNotification::Create() {
  const int inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const int cancel_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotify_fd < 0 || cancel_fd < 0) {
    if (inotify_fd >= 0) close(inotify_fd);
    if (cancel_fd >= 0) close(cancel_fd);
    return nullptr;
  }
  return std::make_unique<ChangeNotificationImpl>(inotify_fd, cancel_fd);
}

}  // namespace platform::registry
