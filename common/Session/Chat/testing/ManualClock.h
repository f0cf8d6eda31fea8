#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "common/Session/Chat/ChatClock.h"

namespace tarvo::chat::Testing {

// A clock that only moves when the test says so. Delayed operations wait in
// it and run on the test's thread, in due order, as Advance passes their
// time; the loop they were meant for must only be active.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t start_seconds = 1700000000) : now_ms_(start_seconds * 1000) {}

  int64_t Now() override;
  Core::WorkLoop::Handle PostDelayed(Core::WorkLoop& loop, uint64_t milliseconds,
                                     Core::WorkLoop::Function function) override;
  void Cancel(Core::WorkLoop& loop, Core::WorkLoop::Handle& handle) override;

  // Moves the time on by `milliseconds`, running what falls due on the way
  // (what those operations post runs too when due within the step).
  void Advance(uint64_t milliseconds);
  // The delays still waiting, in milliseconds from now, soonest first.
  std::multimap<uint64_t, Core::WorkLoop::Handle> Pending();

 private:
  struct Entry {
    int64_t due_ms;
    Core::WorkLoop::Function function;
  };

  std::mutex lock_;
  int64_t now_ms_;
  Core::WorkLoop::Handle next_handle_ = 1;
  std::map<Core::WorkLoop::Handle, Entry> entries_;
};

}  // namespace tarvo::chat::Testing
