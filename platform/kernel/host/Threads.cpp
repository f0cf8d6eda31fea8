#include "platform/kernel/host/Threads.h"

namespace ksim {

std::list<Threads::Entry> Threads::Take(bool only_ended) {
  std::list<Entry> taken;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if (!only_ended || *it->done) taken.splice(taken.end(), threads_, it);
    it = next;
  }
  return taken;
}

void Threads::Start(std::function<void()> work) {
  for (Entry& entry : Take(true)) entry.thread.join();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(mutex_);
  threads_.push_back(Entry{std::thread([work = std::move(work), done] {
                             work();
                             *done = true;
                           }),
                           done});
}

void Threads::JoinAll() {
  for (Entry& entry : Take(false)) entry.thread.join();
}

}  // namespace ksim
