#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvo::Core {

// A named loop with its own threads and a queue of operations that run as
// soon as possible (due 0) or at a due time of the monotonic clock.
// Components own a loop each and talk by posting to each other's loops.
// Any thread may post, cancel or terminate.
struct WorkLoop : std::enable_shared_from_this<WorkLoop> {
  using Function = std::function<void()>;
  using Handle = uint64_t;

  // A new loop that is not active: posting fails until Launch.
  static std::shared_ptr<WorkLoop> Create(const char* ident);
  // The process-wide loop "main", active from its creation; its worker runs
  // on the thread that calls RunMain.
  static std::shared_ptr<WorkLoop> Main();
  // Runs the main loop on the calling thread until it is terminated; returns
  // the exit code set by QuitMain (0 otherwise).
  static int RunMain();
  // Stores the exit code and terminates the main loop (without cancelling)
  // from inside the loop. Any thread.
  static void QuitMain(int code);
  // The operation counter (1..255) of the loop running the calling thread;
  // 0 on other threads and before the loop's first operation.
  static uint8_t GetCurrentOpCounter();

  ~WorkLoop();
  WorkLoop(const WorkLoop&) = delete;
  WorkLoop& operator=(const WorkLoop&) = delete;

  // Starts `threads` workers unless the loop is active already, and returns
  // once a worker has found nothing due for the first time.
  void Launch(int threads = 1);
  bool IsActive() const;
  // True on one of the threads started by Launch.
  bool IsCurrentThread() const;
  // Makes the loop inactive and, from outside the loop, joins its threads.
  // With `cancel` every queued operation is dropped first; without it, what
  // is already due still runs and later operations are cancelled.
  void Terminate(bool cancel);

  // False (the function is dropped) when the loop is not active.
  bool Post(Function function);
  // The operation's handle, 0 when the loop is not active.
  Handle PostDelayed(uint64_t milliseconds, Function function);
  // Blocks until the operation has run (true) or was cancelled (false). It
  // never returns while the operation is still queued or running. Must not
  // be called on one of the loop's own threads.
  bool PostAndWait(Function function);
  // Removes the queued operation, if still queued, and sets `handle` to 0.
  void Cancel(Handle& handle);
  // Drops every queued operation; returns how many were dropped.
  size_t CancelAll();
  size_t GetQueueSize() const;

  const std::string& ident() const;

  struct Data;

 private:
  explicit WorkLoop(const char* ident);
  static void Worker(std::shared_ptr<WorkLoop> loop);

  std::unique_ptr<Data> data_;
};

}  // namespace tarvo::Core
