/*
 * Add gathers bytes in a State shared with the timer, and OnTimer hands all of them to the send
 * callback as one packet. The handle in State doubles as a flag: it is nonzero while a timer
 * waits, and Add starts another only when it is 0. The send runs with the lock held, which is what
 * lets Stop wait for it. Nothing clears `stopped`, so a stopped scheduler stays so.
 */
#include "tolmusb/win/com/PacketScheduler.h"

#include <mutex>

#include "common/Core/Clock.h"
#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/WorkLoop.h"

namespace tarvo {
namespace {

constexpr int kDefaultIntervalMs = 1100;

// A local static is initialised once even when two threads arrive together, so one loop is
// launched for the process.
std::shared_ptr<Core::WorkLoop> TimerLoop() {
  static const std::shared_ptr<Core::WorkLoop> loop = [] {
    std::shared_ptr<Core::WorkLoop> made = Core::WorkLoop::Create("com:timers");
    made->Launch();
    return made;
  }();
  return loop;
}

}  // namespace

struct CPacketScheduler::State {
  Send send;
  std::shared_ptr<Core::Clock> clock;
  std::recursive_mutex lock;  // guards everything below
  std::vector<uint8_t> collected;
  int flags = 0;
  int interval_ms = kDefaultIntervalMs;
  bool stopped = false;
  int additions = 0;
  Core::WorkLoop::Handle timer = 0;
};

CPacketScheduler::CPacketScheduler(Send send, std::shared_ptr<Core::Clock> clock) : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
  state_->clock = std::move(clock);
}

CPacketScheduler::~CPacketScheduler() { Stop(); }

void CPacketScheduler::Add(const uint8_t* data, size_t count, int flags) {
  TARVO_LOGGER(logger);
  std::lock_guard<std::recursive_mutex> hold(state_->lock);
  if (state_->stopped) return;
  ++state_->additions;
  state_->flags = flags;
  state_->collected.insert(state_->collected.end(), data, data + count);
  // Whenever no timer waits, not only on an empty collection: bytes left
  // when a new interval dropped the timer would otherwise wait for ever.
  if (state_->timer != 0) return;
  // A strong reference would let a waiting timer keep the State and its callback alive after the
  // scheduler is gone.
  std::weak_ptr<State> weak = state_;
  state_->timer = state_->clock->PostDelayed(TimerLoop(), static_cast<uint64_t>(state_->interval_ms),
                                             [weak] { OnTimer(weak); });
  if (state_->timer != 0) logger.Trace("LaunchTimer %d", state_->additions);
}

void CPacketScheduler::OnTimer(const std::weak_ptr<State>& weak) {
  TARVO_CHECK_ON_LOOP(TimerLoop());
  std::shared_ptr<State> state = weak.lock();
  if (!state) return;
  std::lock_guard<std::recursive_mutex> hold(state->lock);
  // Cleared before the checks below: if Take has emptied the collection, the next Add must still
  // be able to start a timer.
  state->timer = 0;
  if (state->stopped || state->collected.empty()) return;
  state->send(state->collected.data(), state->collected.size(), state->flags);
  state->collected.clear();
}

void CPacketScheduler::SetInterval(int milliseconds) {
  std::lock_guard<std::recursive_mutex> hold(state_->lock);
  // Setting the same interval again leaves a waiting timer to run on undisturbed.
  if (milliseconds == state_->interval_ms) return;
  // Add relies on the handle being 0 after a cancel; otherwise it would take the timer for a
  // waiting one.
  if (state_->timer != 0) state_->clock->Cancel(TimerLoop(), state_->timer);
  state_->interval_ms = milliseconds;
}

void CPacketScheduler::Take(std::vector<uint8_t>* output) {
  std::lock_guard<std::recursive_mutex> hold(state_->lock);
  // The timer is left alone: bytes added before it fires leave with it, sooner than a full
  // interval.
  if (output != nullptr) output->insert(output->end(), state_->collected.begin(), state_->collected.end());
  state_->collected.clear();
}

void CPacketScheduler::Stop() {
  {
    std::lock_guard<std::recursive_mutex> hold(state_->lock);
    if (state_->stopped) return;
    state_->stopped = true;
    if (state_->timer != 0) state_->clock->Cancel(TimerLoop(), state_->timer);
  }
  // A timer that fired already holds the lock while it sends: taking it
  // once more waits that send out.
  std::lock_guard<std::recursive_mutex> hold(state_->lock);
}

bool CPacketScheduler::TimerPending() {
  std::lock_guard<std::recursive_mutex> hold(state_->lock);
  return state_->timer != 0;
}

}  // namespace tarvo
