#pragma once

// Threads started one per piece of work (a connection, a request), joined
// once they have ended: at the next start, or all at the end.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace ksim {

class Threads {
 public:
  ~Threads() { JoinAll(); }

  // Any thread. Joins the threads that have ended first.
  void Start(std::function<void()> work);
  // Waits for every thread started so far.
  void JoinAll();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Entry> Take(bool only_ended);

  std::mutex mutex_;
  std::list<Entry> threads_;
};

}  // namespace ksim
