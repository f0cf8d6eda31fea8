#include "common/Core/WorkLoop.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/Semaphore.h"
#include "common/Core/Tools.h"
#include "platform/sync/BriefSpin.h"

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

// The workers whose loop's last reference went with the worker itself, so
// that no thread could join them then (a transport's loop that stopped on its
// own failure above all). Another thread joins them: the next loop that is
// made, and the process at exit, so that none outlives a test or the program
// with its per-thread state.
class OrphanWorkers {
 public:
  // Never destroyed: a worker may orphan itself while the process exits,
  // after the exit's join, and must find the list still there (a destroyed
  // one would take the thread into freed room, or end the process for a
  // thread it could no longer join). The exit joins what is listed then.
  static OrphanWorkers& Get() {
    static OrphanWorkers* const orphans = [] {
      std::atexit([] {
        // A worker joined here may orphan another one while it ends, after
        // the list was taken: join until none is left.
        while (Get().JoinAll(true)) {
        }
      });
      return new OrphanWorkers;
    }();
    return *orphans;
  }

  void Adopt(std::thread thread) {
    std::lock_guard hold(lock_);
    threads_.push_back(std::move(thread));
  }
  // An adopted worker is past its loop's destruction, so each join is brief;
  // true when there was any. The process exits from a worker only once its
  // loop can no longer be joined by anyone, so that one is let go.
  bool JoinAll(bool at_exit = false) {
    std::vector<std::thread> threads;
    {
      std::lock_guard hold(lock_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) {
      if (thread.get_id() != std::this_thread::get_id()) {
        thread.join();
      } else if (at_exit) {
        thread.detach();
      } else {
        Adopt(std::move(thread));  // made by that very worker: the next one joins it
      }
    }
    return !threads.empty();
  }

 private:
  std::mutex lock_;  // guards threads_
  std::vector<std::thread> threads_;
};

// The outcome a PostAndWait caller waits for, on that caller's stack.
class Waiter {
 public:
  // Notified under the lock: the caller may return, and this object go, as
  // soon as it sees the outcome.
  void SetDone(bool ran) {
    std::lock_guard lock(mutex_);
    ran_ = ran;
    done_ = true;
    condition_.notify_one();
  }
  bool Wait() {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [this] { return done_; });
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool done_ = false;
  bool ran_ = false;
};

// An operation to run as soon as possible; `waiter` is set for PostAndWait.
struct ReadyOperation {
  WorkLoop::Function function;
  Waiter* waiter;
};

struct DelayedOperation {
  WorkLoop::Handle handle;
  uint64_t due;  // monotonic milliseconds
  mutable WorkLoop::Function function;
};

// By due time, then in posting order.
struct DueOrder {
  bool operator()(const DelayedOperation& a, const DelayedOperation& b) const {
    if (a.due != b.due) return a.due < b.due;
    return a.handle < b.handle;
  }
};

}  // namespace

// Operations to run now wait in a first-in first-out queue, which costs no
// ordering, no handle and no lookup entry; only delayed ones are kept sorted
// by due time and found by handle for Cancel. Now-operations always run
// before delayed ones that have fallen due.
struct WorkLoop::Data {
  explicit Data(const char* loop_ident) : ident(loop_ident) {}

  std::atomic<uint8_t> counter{0};
  std::atomic<bool> active{false};
  const std::string ident;

  // Held only to queue, take or drop operations; never while one runs.
  mutable std::mutex queue_mutex;
  std::deque<ReadyOperation> ready;
  std::set<DelayedOperation, DueOrder> delayed;
  std::unordered_map<Handle, uint64_t> due_by_handle;
  int running_workers = 0;
  // Workers waiting on `wake`: a post notifies only when one is.
  int idle_workers = 0;
  // A loop of one worker takes every ready operation at once and runs them
  // without taking the lock again: with the poster on another processor,
  // taking the lock for each operation moved its cache line back and forth
  // twice per operation. `taken` counts those not yet run, and a CancelAll
  // moves `cancels` on, which makes the worker drop the rest of what it took.
  bool lone_worker = false;
  std::atomic<size_t> taken{0};
  std::atomic<uint64_t> cancels{0};
  // Counts every post, so a worker waiting without the lock sees one come.
  std::atomic<uint64_t> posts{0};
  std::condition_variable wake;

  mutable std::shared_mutex threads_lock;
  std::vector<std::thread> threads;

  Semaphore start;

  // Returns false (and drops `function`) when the loop is not active.
  bool EnqueueReady(Function function, Waiter* waiter) {
    if (!active) return false;
    bool notify;
    {
      std::lock_guard lock(queue_mutex);
      // Checked again under the lock: Terminate clears `active` under it, so
      // nothing is queued after the workers' final cancel.
      if (!active) return false;
      ready.push_back(ReadyOperation{std::move(function), waiter});
      posts.fetch_add(1, std::memory_order_relaxed);
      notify = idle_workers > 0;
    }
    if (notify) wake.notify_one();
    return true;
  }

  Handle EnqueueDelayed(Function function, uint64_t due) {
    if (!active) return 0;
    Handle handle;
    bool notify;
    {
      std::lock_guard lock(queue_mutex);
      if (!active) return 0;
      handle = NewHandle();
      delayed.insert(DelayedOperation{handle, due, std::move(function)});
      due_by_handle.emplace(handle, due);
      posts.fetch_add(1, std::memory_order_relaxed);
      notify = idle_workers > 0;
    }
    // A waiting worker may sleep until a later due time: it looks again.
    if (notify) wake.notify_all();
    return handle;
  }

  // Without the lock: returns once a post came after `seen` posts, the loop
  // stopped, or a short while passed. A loop that is handed one operation
  // after another looks for the next before it sleeps: waking a sleeping
  // thread costs its poster a system call and often its processor, more
  // than a small operation itself.
  void LookForPost(uint64_t seen) const {
    platform::sync::LookFor([&] { return posts.load(std::memory_order_relaxed) != seen || !active; },
                            platform::sync::BriefSpin::kLooking);
  }

  // Under `queue_mutex`: takes the next operation that is due (a lone worker
  // takes every ready one into `batch`, the first of them into `next`). When
  // none is, `wait_ms` is the time until the first one falls due (0: nothing
  // queued, wait for a post).
  bool TakeNext(Function& next, Waiter*& waiter, std::deque<ReadyOperation>& batch, uint64_t& batch_cancels,
                uint64_t& wait_ms) {
    wait_ms = 0;
    waiter = nullptr;
    if (!ready.empty()) {
      std::deque<ReadyOperation>* source = &ready;
      if (lone_worker) {
        batch.swap(ready);
        batch_cancels = cancels.load();
        taken.store(batch.size() - 1);
        source = &batch;
      }
      TakeFront(*source, next, waiter);
      return true;
    }
    if (delayed.empty()) return false;
    const auto first = delayed.begin();
    const uint64_t now = Tools::SteadyClockNow();
    if (first->due > now) {
      wait_ms = first->due - now;
      return false;
    }
    next = std::move(first->function);
    due_by_handle.erase(first->handle);
    delayed.erase(first);
    return true;
  }

  static void TakeFront(std::deque<ReadyOperation>& operations, Function& next, Waiter*& waiter) {
    next = std::move(operations.front().function);
    waiter = operations.front().waiter;
    operations.pop_front();
  }

  // Drops operations that will not run; each is dropped before its waiter
  // hears of it, as a run operation is.
  static void Drop(std::deque<ReadyOperation>& operations) {
    std::vector<Waiter*> cancelled_waiters;
    for (const ReadyOperation& operation : operations) {
      if (operation.waiter) cancelled_waiters.push_back(operation.waiter);
    }
    operations.clear();
    for (Waiter* waiter : cancelled_waiters) waiter->SetDone(false);
  }

  size_t CancelAll() {
    size_t count;
    std::deque<ReadyOperation> dropped_ready;
    std::set<DelayedOperation, DueOrder> dropped_delayed;
    {
      std::lock_guard lock(queue_mutex);
      cancels.fetch_add(1);
      count = ready.size() + delayed.size() + taken.load();
      dropped_ready.swap(ready);
      dropped_delayed.swap(delayed);
      due_by_handle.clear();
    }
    dropped_delayed.clear();
    wake.notify_all();
    Drop(dropped_ready);
    return count;
  }
};

WorkLoop::WorkLoop(const char* ident) : data_(std::make_unique<Data>(ident)) {}

WorkLoop::~WorkLoop() {
  assert(false == data_->active);
  for (std::thread& thread : data_->threads) {
    // The last reference may be dropped by a worker of this very loop.
    if (thread.get_id() == std::this_thread::get_id()) {
      OrphanWorkers::Get().Adopt(std::move(thread));
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

std::shared_ptr<WorkLoop> WorkLoop::Create(const char* ident) {
  assert(ident && std::strlen(ident) > 0);
  OrphanWorkers::Get().JoinAll();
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
  loop->data_->lone_worker = true;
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
  data_->lone_worker = threads == 1;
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
  // Asked of the worker itself rather than of the list of threads: Terminate
  // takes the threads out of the list before it joins them, and what they
  // still run then is on the loop all the same.
  return current_loop == data_.get();
}

void WorkLoop::Terminate(bool cancel) {
  const size_t cancelled = cancel ? CancelAll() : 0;
  bool workers_running;
  {
    std::lock_guard lock(data_->queue_mutex);
    data_->active = false;
    workers_running = data_->running_workers > 0;
  }
  data_->wake.notify_all();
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

bool WorkLoop::Post(Function function) { return data_->EnqueueReady(std::move(function), nullptr); }

WorkLoop::Handle WorkLoop::PostDelayed(uint64_t milliseconds, Function function) {
  return data_->EnqueueDelayed(std::move(function), Tools::SteadyClockNow() + milliseconds);
}

bool WorkLoop::PostAndWait(Function function) {
  assert(!IsCurrentThread() && current_loop != data_.get());
  Waiter waiter;
  if (!data_->EnqueueReady(std::move(function), &waiter)) return false;
  return waiter.Wait();
}

void WorkLoop::Cancel(Handle& handle) {
  if (!data_->active || handle == 0) return;
  const Handle cancelled = handle;
  // Only delayed operations have handles their posters hold.
  std::set<DelayedOperation, DueOrder>::node_type dropped;
  {
    std::lock_guard lock(data_->queue_mutex);
    handle = 0;
    if (const auto found = data_->due_by_handle.find(cancelled); found != data_->due_by_handle.end()) {
      dropped = data_->delayed.extract(DelayedOperation{cancelled, found->second, nullptr});
      data_->due_by_handle.erase(found);
    }
  }
}

size_t WorkLoop::CancelAll() { return data_->CancelAll(); }

size_t WorkLoop::GetQueueSize() const {
  std::lock_guard lock(data_->queue_mutex);
  return data_->ready.size() + data_->delayed.size() + data_->taken.load();
}

const std::string& WorkLoop::ident() const { return data_->ident; }

void WorkLoop::Worker(std::shared_ptr<WorkLoop> loop) {
  Data& data = *loop->data_;
  Tools::SetThreadName(data.ident);
  TARVO_LOGGER(logger);
  logger.Trace("Thread started");
  {
    std::lock_guard lock(data.queue_mutex);
    ++data.running_workers;
  }
  current_loop = &data;

  bool reported_termination = false;
  bool reported_start = false;
  // True while operations come close together: the last one came within
  // kStream of this worker running out of work.
  constexpr auto kStream = platform::sync::BriefSpin::kStreaming;
  bool streaming = false;
  std::deque<ReadyOperation> batch;
  uint64_t batch_cancels = 0;
  for (;;) {
    if (!data.active && !reported_termination) {
      reported_termination = true;
      if (const size_t queued = loop->GetQueueSize(); queued > 0) {
        logger.Debug("We're terminated. There are %lu more enqueued operations.", queued);
      } else {
        logger.Debug("We're terminated. No more operations to execute.");
      }
    }
    Function function;
    Waiter* waiter = nullptr;
    uint64_t wait_ms = 0;
    if (!batch.empty()) {
      if (data.cancels.load() != batch_cancels) {
        Data::Drop(batch);
        data.taken.store(0);
        continue;
      }
      Data::TakeFront(batch, function, waiter);
      data.taken.fetch_sub(1);
    } else {
      std::unique_lock lock(data.queue_mutex);
      if (!data.TakeNext(function, waiter, batch, batch_cancels, wait_ms)) {
        if (!data.active) break;
        if (!reported_start) {
          reported_start = true;
          data.start.Post();
        }
        if (streaming) {
          const uint64_t seen = data.posts.load(std::memory_order_relaxed);
          lock.unlock();
          data.LookForPost(seen);
          lock.lock();
          // Looked at again under the lock: a post after the looking ended
          // found no idle worker to notify.
          if (data.posts.load(std::memory_order_relaxed) != seen || !data.active) continue;
        }
        const auto idle_since = std::chrono::steady_clock::now();
        // Checked and waited for under one lock, so no post slips between.
        ++data.idle_workers;
        if (wait_ms > 0) {
          data.wake.wait_for(lock, std::chrono::milliseconds(wait_ms));
        } else {
          data.wake.wait(lock);
        }
        --data.idle_workers;
        streaming = std::chrono::steady_clock::now() - idle_since < kStream;
        continue;
      }
    }
    uint8_t counter = data.counter.load();
    uint8_t next;
    do {
      next = counter == 255 ? 1 : counter + 1;
    } while (!data.counter.compare_exchange_weak(counter, next));
    function();
    function = nullptr;
    if (waiter) waiter->SetDone(true);
  }

  if (const size_t cancelled = data.CancelAll(); cancelled > 0) {
    logger.Debug("There are %lu delayed operations were canceled.", cancelled);
  }
  {
    std::lock_guard lock(data.queue_mutex);
    --data.running_workers;
  }
  current_loop = nullptr;
  OPENSSL_thread_stop();
  logger.Trace("Thread stopped");
}

}  // namespace tarvo::Core
