/*
 * Passes device notices from pushing threads to waiting ones, oldest first, each notice going to a
 * single caller of Next.
 */
#include "platform/win32/DeviceNotices.h"

namespace platform::win32 {

void PushedNotices::Push(DeviceNotice notice) {
  std::lock_guard<std::mutex> lock(mutex_);
  notices_.push_back(std::move(notice));
  arrived_.notify_all();
}

std::optional<DeviceNotice> PushedNotices::Next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A notice already queued is returned even with a zero timeout.
  if (!arrived_.wait_for(lock, timeout, [this] { return !notices_.empty(); })) return std::nullopt;
  DeviceNotice notice = std::move(notices_.front());
  notices_.pop_front();
  return notice;
}

}  // namespace platform::win32
