/*
 * Timed reactions to a shared device or a quiet link. A detach starts the attach time-out on the
 * options' clock; an attach within it cancels that timer and wakes the waiter, while expiry
 * terminates the transport. On the side that does not share, a received RESET holds the reads and
 * then restarts the translator on the loop. The idle timer is separate, runs on the loop itself
 * and ends in a report to the delegate. Both timer ids are guarded by idle_lock_.
 */
#include "tolmusb/win/transport/TolmUSBTransport.h"

#include "common/Core/LoopCheck.h"
#include "tolmusb/win/devices/BaseDevice.h"
#include "tolmusb/win/translators/NetTranslator.h"

// The transport's timers: the shared device gone and back (the attach
// time-out and the RESET that restarts the translator) and the idle time-out.
namespace tarvo::USB {

// The completion runs only if the attach time-out expires, after Terminate has returned; the two
// early returns neither start a timer nor keep it.
void TolmUSBTransport::OnDeviceDetached(std::function<void()> completion) {
  logger_.Info("Device '%s' was detached.", device_id_.c_str());
  if (claim_pending_) {
    logger_.Info("Device was detached while waiting for device to claim.");
    return;
  }
  if (reset_pending_) {
    logger_.Warning("Device was detached. RESET packet is scheduled already.");
    return;
  }
  logger_.Info("Device was detached. Scheduling sending RESET packet on next device appear.");
  // A new absence: only the device's next return may wake the worker.
  device_waiter_.Reset();
  reset_pending_ = true;
  logger_.Info("Setting up device attach timeout.");
  std::lock_guard lock(idle_lock_);
  // The weak pointer lets the transport go away while the timer is still pending.
  attach_timer_ = options_.clock->PostDelayed(loop_, options_.attach_timeout_ms, [weak = weak_from_this(), completion] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->idle_lock_);
      self->attach_timer_ = 0;
    }
    self->logger_.Info("Terminating device '%s' due to timeout...", self->device_id_.c_str());
    self->Terminate();
    if (completion) completion();
    self->logger_.Info("Terminated device '%s' due to timeout.", self->device_id_.c_str());
  });
}

void TolmUSBTransport::OnDeviceAttached(bool&) {
  // A device event may arrive after the end has begun; it must then change nothing.
  if (!sharing_ || terminating_) return;
  logger_.Info("Device '%s' was attached.", device_id_.c_str());
  {
    std::lock_guard lock(idle_lock_);
    if (attach_timer_ != 0) {
      options_.clock->Cancel(loop_, attach_timer_);
      logger_.Info("Canceled device attach timeout.");
    }
  }
  device_waiter_.Signal();
  reset_pending_ = false;
}

void TolmUSBTransport::OnReset() {
  logger_.Info("Got RESET packet");
  if (sharing_) {
    ForceDisconnect();
    return;
  }
  {
    // The reads stop here until the restart's start takes them up again.
    std::lock_guard lock(reconnect_lock_);
    reads_held_ = true;
  }
  PostToLoop([](TolmUSBTransport& self) { self.RestartTranslator(); });
}

void TolmUSBTransport::RestartTranslator() {
  TARVO_CHECK_ON_LOOP(loop_);
  auto translator = GetTranslator();
  if (!translator || terminating_) return;
  ++generation_;
  translator_restarting_ = true;
  translator->Shutdown();
  translator_restarting_ = false;
  translator->Startup();
  StartDataFlow();
}

void TolmUSBTransport::RestartIdleTimer() {
  {
    std::lock_guard lock(idle_lock_);
    loop_->Cancel(idle_timer_);
    // Widened before multiplying: 5,000,000 s makes 5,000,000,000 ms, more than 32 bits hold.
    idle_timer_ = loop_->PostDelayed(uint64_t{idle_seconds_} * 1000, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->OnInactivity();
    });
  }
  activity_ = true;
}

void TolmUSBTransport::CancelIdleTimer() {
  std::lock_guard lock(idle_lock_);
  loop_->Cancel(idle_timer_);
}

void TolmUSBTransport::OnInactivity() {
  TARVO_CHECK_ON_LOOP(loop_);
  logger_.Info("Terminating connection due to inactivity...");
  if (const auto delegate = delegate_.lock()) delegate->UTInactivityTimeout(id_);
  logger_.Info("Terminated connection due to timeout.");
}

void TolmUSBTransport::GetStatus(bool& activity, uint32_t& idle_seconds) {
  // Reading also clears the flag, so the answer covers the time since the previous call, whoever
  // made it.
  activity = activity_.exchange(false);
  idle_seconds = idle_seconds_;
}

}  // namespace tarvo::USB
