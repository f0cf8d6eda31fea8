#include "common/Core/WorkLoop.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/Semaphore.h"
#include "common/Core/Tools.h"

namespace tarvo::Core {
namespace {

// One counter for every loop of the process, so handles are unique.
std::atomic<WorkLoop::Handle> next_handle{0};

WorkLoop::Handle NewHandle() {
  WorkLoop::Handle handle;
  do {
    handle = ++next_handle;
  } while (handle == 0);
  return handle;
}

thread_local WorkLoop::Data* current_loop = nullptr;

// Held only for a tree insert, lookup or erase; never while an operation runs.
class SpinLock {
 public:
  void lock() {
    while (flag_.test_and_set(std::memory_order_acquire)) {
      while (flag_.test(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_;
};

struct Operation {
  WorkLoop::Handle handle;
  uint64_t due;  // monotonic milliseconds; 0 runs as soon as possible
  mutable WorkLoop::Function function;
};

// Due 0 first, then by due time, then in posting order.
struct OperationOrder {
  bool operator()(const Operation& a, const Operation& b) const {
    if ((a.due == 0) != (b.due == 0)) return a.due == 0;
    if (a.due != b.due) return a.due < b.due;
    return a.handle < b.handle;
  }
};

}  // namespace

struct WorkLoop::Data {
  explicit Data(const char* loop_ident) : ident(loop_ident) {}

  std::atomic<uint8_t> counter{0};
  std::atomic<bool> active{false};
  const std::string ident;

  mutable SpinLock queue_lock;
  std::set<Operation, OperationOrder> queue;
  std::unordered_map<Handle, uint64_t> due_by_handle;
  std::unordered_set<Handle> waitables;
  int running_workers = 0;

  mutable std::shared_mutex threads_lock;
  std::vector<std::thread> threads;

  Semaphore start;
  Semaphore wake;

  std::mutex waiters_mutex;
  std::condition_variable waiters;
  std::unordered_map<Handle, bool> results;

  Handle Enqueue(Function function, uint64_t due, bool waitable) {
    if (!active) return 0;
    Handle handle;
    {
      std::lock_guard lock(queue_lock);
      // Checked again under the lock: Terminate clears `active` under it, so
      // nothing is queued after the workers' final cancel.
      if (!active) return 0;
      handle = NewHandle();
      queue.insert(Operation{handle, due, std::move(function)});
      due_by_handle.emplace(handle, due);
      if (waitable) waitables.insert(handle);
    }
    wake.Post();
    return handle;
  }

  bool WaitDone(Handle handle) {
    std::unique_lock lock(waiters_mutex);
    waiters.wait(lock, [&] { return results.count(handle) != 0; });
    const bool ran = results[handle];
    results.erase(handle);
    return ran;
  }

  void SetDone(const std::vector<Handle>& handles, bool ran) {
    if (handles.empty()) return;
    {
      std::lock_guard lock(waiters_mutex);
      for (Handle handle : handles) results[handle] = ran;
    }
    waiters.notify_all();
  }

  // Takes the next operation that is due. When none is, `wait_ms` is the
  // time until the first one falls due (0: nothing queued, wait for a post).
  bool TakeNext(Operation& taken, bool& waitable, uint64_t& wait_ms) {
    std::lock_guard lock(queue_lock);
    wait_ms = 0;
    if (queue.empty()) return false;
    const auto first = queue.begin();
    if (first->due != 0) {
      const uint64_t now = Tools::SteadyClockNow();
      if (first->due > now) {
        wait_ms = first->due - now;
        return false;
      }
    }
    taken = std::move(queue.extract(first).value());
    due_by_handle.erase(taken.handle);
    waitable = waitables.erase(taken.handle) != 0;
    return true;
  }

  size_t CancelAll() {
    size_t count;
    std::vector<Handle> cancelled_waiters;
    {
      std::lock_guard lock(queue_lock);
      count = queue.size();
      queue.clear();
      due_by_handle.clear();
      cancelled_waiters.assign(waitables.begin(), waitables.end());
      waitables.clear();
    }
    wake.Post();
    SetDone(cancelled_waiters, false);
    return count;
  }
};

WorkLoop::WorkLoop(const char* ident) : data_(std::make_unique<Data>(ident)) {}

WorkLoop::~WorkLoop() {
  assert(false == data_->active);
  for (std::thread& thread : data_->threads) {
    // The last reference may be dropped by a worker of this very loop.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

std::shared_ptr<WorkLoop> WorkLoop::Create(const char* ident) {
  assert(ident && std::strlen(ident) > 0);
  return std::shared_ptr<WorkLoop>(new WorkLoop(ident));
}

namespace {
std::atomic<int> main_exit_code{0};
}  // namespace

std::shared_ptr<WorkLoop> WorkLoop::Main() {
  // Kept until the process ends: never destroyed, so never destroyed active.
  static auto* main_loop = new std::shared_ptr<WorkLoop>([] {
    main_exit_code = 0;
    std::shared_ptr<WorkLoop> loop(new WorkLoop("main"));
    loop->data_->active = true;
    return loop;
  }());
  return *main_loop;
}

int WorkLoop::RunMain() {
  std::shared_ptr<WorkLoop> loop = Main();
  main_exit_code = 0;
  loop->data_->active = true;
  Worker(loop);
  return main_exit_code;
}

void WorkLoop::QuitMain(int code) {
  Main()->Post([code] {
    main_exit_code = code;
    Main()->Terminate(false);
  });
}

uint8_t WorkLoop::GetCurrentOpCounter() {
  return current_loop ? current_loop->counter.load() : 0;
}

void WorkLoop::Launch(int threads) {
  assert(threads >= 1);
  if (data_->active) return;
  data_->active = true;
  {
    std::unique_lock lock(data_->threads_lock);
    for (int i = 0; i < threads; ++i) {
      data_->threads.emplace_back(&WorkLoop::Worker, shared_from_this());
    }
  }
  data_->start.Wait();
}

bool WorkLoop::IsActive() const { return data_->active; }

bool WorkLoop::IsCurrentThread() const {
  std::shared_lock lock(data_->threads_lock);
  const auto self = std::this_thread::get_id();
  return std::any_of(data_->threads.begin(), data_->threads.end(),
                     [&](const std::thread& thread) { return thread.get_id() == self; });
}

void WorkLoop::Terminate(bool cancel) {
  const size_t cancelled = cancel ? CancelAll() : 0;
  bool workers_running;
  {
    std::lock_guard lock(data_->queue_lock);
    data_->active = false;
    workers_running = data_->running_workers > 0;
  }
  data_->wake.Post();
  // With no worker left to drain the queue (the main loop before RunMain),
  // cancel here so that no waiter blocks for ever.
  if (!workers_running) CancelAll();

  if (!IsCurrentThread()) {
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(data_->threads_lock);
      threads.swap(data_->threads);
    }
    for (std::thread& thread : threads) thread.join();
  }
  if (cancelled > 0) {
    TARVO_LOGGER(logger);
    logger.Debug("There are %lu operations were canceled just before terminating.", cancelled);
  }
}

bool WorkLoop::Post(Function function) { return data_->Enqueue(std::move(function), 0, false) != 0; }

WorkLoop::Handle WorkLoop::PostDelayed(uint64_t milliseconds, Function function) {
  return data_->Enqueue(std::move(function), Tools::SteadyClockNow() + milliseconds, false);
}

bool WorkLoop::PostAndWait(Function function) {
  assert(!IsCurrentThread() && current_loop != data_.get());
  const Handle handle = data_->Enqueue(std::move(function), 0, true);
  if (handle == 0) return false;
  return data_->WaitDone(handle);
}

void WorkLoop::Cancel(Handle& handle) {
  if (!data_->active || handle == 0) return;
  const Handle cancelled = handle;
  bool waitable;
  {
    std::lock_guard lock(data_->queue_lock);
    handle = 0;
    if (const auto found = data_->due_by_handle.find(cancelled); found != data_->due_by_handle.end()) {
      data_->queue.erase(Operation{cancelled, found->second, nullptr});
      data_->due_by_handle.erase(found);
    }
    waitable = data_->waitables.erase(cancelled) != 0;
  }
  data_->wake.Post();
  if (waitable) data_->SetDone({cancelled}, false);
}

size_t WorkLoop::CancelAll() { return data_->CancelAll(); }

size_t WorkLoop::GetQueueSize() const {
  std::lock_guard lock(data_->queue_lock);
  return data_->queue.size();
}

const std::string& WorkLoop::ident() const { return data_->ident; }

void WorkLoop::Worker(std::shared_ptr<WorkLoop> loop) {
  Data& data = *loop->data_;
  Tools::SetThreadName(data.ident);
  TARVO_LOGGER(logger);
  logger.Trace("Thread started");
  {
    std::lock_guard lock(data.queue_lock);
    ++data.running_workers;
  }
  current_loop = &data;

  bool reported_termination = false;
  for (;;) {
    if (!data.active && !reported_termination) {
      reported_termination = true;
      if (const size_t queued = loop->GetQueueSize(); queued > 0) {
        logger.Debug("We're terminated. There are %lu more enqueued operations.", queued);
      } else {
        logger.Debug("We're terminated. No more operations to execute.");
      }
    }
    Operation operation;
    bool waitable = false;
    uint64_t wait_ms = 0;
    if (data.TakeNext(operation, waitable, wait_ms)) {
      uint8_t counter = data.counter.load();
      uint8_t next;
      do {
        next = counter == 255 ? 1 : counter + 1;
      } while (!data.counter.compare_exchange_weak(counter, next));
      operation.function();
      operation.function = nullptr;
      if (waitable) data.SetDone({operation.handle}, true);
      continue;
    }
    if (!data.active) break;
    data.start.Post();
    if (wait_ms > 0) {
      data.wake.TimedWait(wait_ms);
    } else {
      data.wake.Wait();
    }
  }

  if (const size_t cancelled = data.CancelAll(); cancelled > 0) {
    logger.Debug("There are %lu delayed operations were canceled.", cancelled);
  }
  {
    std::lock_guard lock(data.queue_lock);
    --data.running_workers;
  }
  current_loop = nullptr;
  OPENSSL_thread_stop();
  logger.Trace("Thread stopped");
}

}  // namespace tarvo::Core
