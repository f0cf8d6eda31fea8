#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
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
  ChangeNotificationImpl(Hive hive, std::vector<std::u16string> parts, bool watch_subtree, NotifyFilter filter)
      : hive_(hive), parts_(std::move(parts)), watch_subtree_(watch_subtree), filter_(filter) {}

  ~ChangeNotificationImpl() override {
    if (inotify_fd_ >= 0) close(inotify_fd_);
    if (cancel_fd_ >= 0) close(cancel_fd_);
  }

  Status Start() {
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    cancel_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_fd_ < 0 || cancel_fd_ < 0) return ERROR_INVALID_PARAMETER;
    // A hive file is replaced by rename, so the folder is what can be watched.
    const std::string folder = internal::RegistryFolder();
    if (inotify_add_watch(inotify_fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR) < 0) {
      return ERROR_FILE_NOT_FOUND;
    }
    // Taken after the watch is in place, so no change can fall between.
    return TakeFingerprint(armed_fingerprint_) ? ERROR_SUCCESS : ERROR_BADDB;
  }

  WaitResult Wait(int timeout_ms) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
      if (cancelled_) return WaitResult::kCancelled;
      if (signalled_) return WaitResult::kSignalled;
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

  // Drains the folder's events; looks at the hive again when its file was
  // replaced. False when the folder itself went away.
  bool CheckEvents() {
    const std::string file_name = internal::HiveFileName(hive_);
    bool hive_replaced = false;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t length = read(inotify_fd_, buffer, sizeof buffer);
      if (length <= 0) break;
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        if (event->mask & (IN_IGNORED | IN_Q_OVERFLOW)) {
          if (event->mask & IN_IGNORED) return false;
          hive_replaced = true;
        } else if (event->len && file_name == event->name) {
          hive_replaced = true;
        }
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (!hive_replaced) return true;
    std::u16string now;
    // An unreadable hive is a change too: whatever the key held is gone.
    if (!TakeFingerprint(now) || now != armed_fingerprint_) signalled_ = true;
    return true;
  }

  const Hive hive_;
  const std::vector<std::u16string> parts_;
  const bool watch_subtree_;
  const NotifyFilter filter_;
  int inotify_fd_ = -1;
  int cancel_fd_ = -1;
  std::u16string armed_fingerprint_;
  std::atomic<bool> cancelled_{false};
  bool signalled_ = false;
};

}  // namespace

Status ChangeNotification::Arm(const Key& key, bool watch_subtree, NotifyFilter filter,
                               std::unique_ptr<ChangeNotification>& notification) {
  if (!key.IsOpen()) return ERROR_INVALID_HANDLE;
  if (!(key.access() & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
  std::vector<std::u16string> parts;
  internal::SplitPath(key.stored_path(), parts);
  auto armed = std::make_unique<ChangeNotificationImpl>(key.hive(), std::move(parts), watch_subtree, filter);
  if (const Status status = armed->Start(); status != ERROR_SUCCESS) return status;
  notification = std::move(armed);
  return ERROR_SUCCESS;
}

}  // namespace platform::registry
