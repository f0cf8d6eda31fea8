/*
 * Fans notices out to one queue per subscriber, each read in order of arrival through Next.
 * DeviceNotices holds only weak references, so a subscription ends when the last pointer from
 * Subscribe is dropped.
 */
#include "platform/kernel/DeviceNotices.h"

#include <cstring>

namespace ksim {

DeviceNoticeQueue::DeviceNoticeQueue(const Guid* interface_class) : all_(!interface_class) {
  if (interface_class) interface_class_ = *interface_class;
}

bool DeviceNoticeQueue::Wants(const DeviceNotice& notice) const {
  if (all_) return true;
  // Tree changes carry no class, so they are ruled out by event before the classes are compared.
  return notice.event != DeviceNotice::kDevNodesChanged &&
         memcmp(&notice.interface_class, &interface_class_, sizeof(Guid)) == 0;
}

void DeviceNoticeQueue::Push(const DeviceNotice& notice) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.push_back(notice);
  }
  arrived_.notify_all();
}

std::optional<DeviceNotice> DeviceNoticeQueue::Next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before waiting, so a notice pushed earlier returns at once, and a
  // spurious wakeup goes on waiting.
  if (!arrived_.wait_for(lock, timeout, [this] { return !notices_.empty(); })) return {};
  DeviceNotice notice = notices_.front();
  notices_.pop_front();
  return notice;
}

std::shared_ptr<DeviceNoticeQueue> DeviceNotices::Subscribe(const Guid* interface_class) {
  auto queue = std::make_shared<DeviceNoticeQueue>(interface_class);
  std::lock_guard<std::mutex> lock(mutex_);
  queues_.push_back(queue);
  return queue;
}

void DeviceNotices::Post(const DeviceNotice& notice) {
  std::vector<std::shared_ptr<DeviceNoticeQueue>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = queues_.begin(); it != queues_.end();) {
      // The locked pointer keeps the queue alive until its push, even if the subscriber lets go
      // meanwhile. Expired entries are removed only here.
      if (auto queue = it->lock()) {
        if (queue->Wants(notice)) targets.push_back(std::move(queue));
        ++it;
      } else {
        it = queues_.erase(it);
      }
    }
  }
  for (auto& queue : targets) queue->Push(notice);
}

}  // namespace ksim
