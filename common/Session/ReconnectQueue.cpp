/*
 * Runs steps on a loop of its own and holds back devices per node, with one timer for each node.
 * Hold adds a device and starts the timer anew, and Release hands the devices out and stops it.
 * The table has no lock: these two touch it only on the loop, and Terminate only after joining the
 * loop's threads.
 */
#include "common/Session/ReconnectQueue.h"

#include <utility>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"

namespace tarvo::SessionParts {

ReconnectQueue::ReconnectQueue(std::string loop_name, std::shared_ptr<Core::Clock> clock)
    : loop_name_(std::move(loop_name)), clock_(clock ? std::move(clock) : Core::Clock::System()) {}

ReconnectQueue::~ReconnectQueue() { Terminate(); }

// Hands out a shared pointer, so the loop outlives the caller's use of it even if Terminate takes
// it out of loop_ meanwhile.
std::shared_ptr<Core::WorkLoop> ReconnectQueue::Loop() {
  std::lock_guard<std::mutex> hold(loop_lock_);
  return loop_;
}

void ReconnectQueue::Launch() {
  TARVO_LOGGER(logger);
  std::lock_guard<std::mutex> hold(loop_lock_);
  if (loop_) {
    logger.Warning("Already launched.");
    return;
  }
  logger.Debug("Launching Defered WorkLoop...");
  stopping_ = false;
  loop_ = Core::WorkLoop::Create(loop_name_.c_str());
  loop_->Launch(1);
  logger.Debug("Defered WorkLoop launched.");
}

void ReconnectQueue::Terminate() {
  TARVO_LOGGER(logger);
  std::shared_ptr<Core::WorkLoop> loop;
  {
    std::lock_guard<std::mutex> hold(loop_lock_);
    // Taken out under the lock but joined without it: a step still running may call Loop(), and
    // would otherwise block the join.
    loop.swap(loop_);
  }
  if (!loop) return;
  logger.Debug("Terminating Defered WorkLoop...");
  // An attempt waiting for an answer that will never come must not hold the
  // join below for ever.
  stopping_ = true;
  loop->Terminate(true);
  // The loop's threads are joined: nothing else touches the table now.
  for (auto& [node_id, held] : held_) clock_->Cancel(loop, held.timer);
  held_.clear();
  logger.Debug("Defered WorkLoop terminated.");
}

bool ReconnectQueue::IsStopping() const { return stopping_; }

bool ReconnectQueue::IsLaunched() { return Loop() != nullptr; }

bool ReconnectQueue::Post(Core::WorkLoop::Function step) {
  const std::shared_ptr<Core::WorkLoop> loop = Loop();
  return loop && loop->Post(std::move(step));
}

bool ReconnectQueue::PostDelayed(uint64_t delay_ms, Core::WorkLoop::Function step) {
  const std::shared_ptr<Core::WorkLoop> loop = Loop();
  // The clock returns 0 when it did not accept the step.
  return loop && clock_->PostDelayed(loop, delay_ms, std::move(step)) != 0;
}

void ReconnectQueue::CheckOnLoop() {
  if (const std::shared_ptr<Core::WorkLoop> loop = Loop()) TARVO_CHECK_ON_LOOP(loop);
}

void ReconnectQueue::Hold(const std::string& node_id, const std::string& device_id, uint64_t deferral_ms,
                          Core::WorkLoop::Function on_due) {
  const std::shared_ptr<Core::WorkLoop> loop = Loop();
  if (!loop) return;
  TARVO_CHECK_ON_LOOP(loop);
  HeldDevices& held = held_[node_id];
  // The deferral counts from the latest device: with 500 ms, devices held at 0 and 300 are both
  // due at 800.
  if (held.timer != 0) clock_->Cancel(loop, held.timer);
  held.device_ids.insert(device_id);
  held.timer = clock_->PostDelayed(loop, deferral_ms, std::move(on_due));
}

std::set<std::string> ReconnectQueue::Release(const std::string& node_id) {
  const std::shared_ptr<Core::WorkLoop> loop = Loop();
  if (!loop) return {};
  TARVO_CHECK_ON_LOOP(loop);
  const auto found = held_.find(node_id);
  if (found == held_.end()) return {};
  // Moved out first, because erasing destroys the entry.
  HeldDevices held = std::move(found->second);
  held_.erase(found);
  if (held.timer != 0) clock_->Cancel(loop, held.timer);
  return std::move(held.device_ids);
}

}  // namespace tarvo::SessionParts
