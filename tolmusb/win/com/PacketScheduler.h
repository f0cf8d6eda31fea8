#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tarvo {
namespace Core {
class Clock;
struct WorkLoop;
}  // namespace Core

// Collects port data for a while and sends it as one packet when a one-shot
// timer fires: the timed mode of the packet transfer. The timers of every
// scheduler run on one process-wide loop ("com:timers"), through the clock
// the scheduler was given, so tests move time by hand. Any thread.
class CPacketScheduler {
 public:
  // (bytes, count, flags of the last addition); called on the timer loop.
  using Send = std::function<void(const uint8_t* data, size_t count, int flags)>;

  CPacketScheduler(Send send, std::shared_ptr<Core::Clock> clock);
  // Stops first.
  ~CPacketScheduler();
  CPacketScheduler(const CPacketScheduler&) = delete;
  CPacketScheduler& operator=(const CPacketScheduler&) = delete;

  // Appends the bytes and starts the timer unless one waits. Dropped once
  // stopped.
  void Add(const uint8_t* data, size_t count, int flags);
  // A new interval drops a waiting timer; what is collected leaves one
  // interval after the next addition.
  void SetInterval(int milliseconds);
  // Empties the collection, appending it to `output` when there is one.
  void Take(std::vector<uint8_t>* output);
  // Later additions are dropped; a timer not yet fired is removed and one
  // firing is waited out (unless called from it), so the send is never
  // called after Stop returns.
  void Stop();

  // For tests: whether a timer is waiting.
  bool TimerPending();

 private:
  // The tests' way to fire a timer from another thread.
  friend struct CPacketSchedulerTestPeer;

  struct State;
  // On the timer loop.
  static void OnTimer(const std::weak_ptr<State>& weak);

  std::shared_ptr<State> state_;
};

}  // namespace tarvo
