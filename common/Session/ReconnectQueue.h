#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/Core/Clock.h"
#include "common/Core/WorkLoop.h"

namespace tarvo::SessionParts {

// The session's part of automatic reconnection that keeps time: the loop on
// which the attempts run one at a time ("defered:" and the user's name), and
// the devices held back per node until the node can be reached or its
// deferral ends. What an attempt does stays with the session.
class ReconnectQueue {
 public:
  // `loop_name` names the loop; the delays wait on `clock`.
  ReconnectQueue(std::string loop_name, std::shared_ptr<Core::Clock> clock);
  // Terminates the loop.
  ~ReconnectQueue();
  ReconnectQueue(const ReconnectQueue&) = delete;
  ReconnectQueue& operator=(const ReconnectQueue&) = delete;

  // Starts the loop; a second call only logs. Any thread.
  void Launch();
  // Stops the loop, dropping what is queued on it and the held devices; a
  // waiting attempt is woken first (IsStopping). Any thread but the loop.
  void Terminate();
  // True from the start of Terminate until the next Launch. Any thread.
  bool IsStopping() const;
  // Between Launch and Terminate. Any thread.
  bool IsLaunched();

  // Queue `step` on the loop now or after `delay_ms`; false when the loop is
  // not launched. Any thread.
  bool Post(Core::WorkLoop::Function step);
  bool PostDelayed(uint64_t delay_ms, Core::WorkLoop::Function step);

  // Fails the loop check (LoopCheck.h) off the loop; nothing once the loop
  // is gone.
  void CheckOnLoop();

  // Loop only. Holds `device_id` back with the devices of `node_id` and
  // starts the node's deferral again: `on_due` runs on the loop once
  // `deferral_ms` passed without another Hold or a Release of the node.
  void Hold(const std::string& node_id, const std::string& device_id, uint64_t deferral_ms,
            Core::WorkLoop::Function on_due);
  // Loop only. The devices held back for `node_id`, which are forgotten with
  // the node's deferral.
  std::set<std::string> Release(const std::string& node_id);

 private:
  struct HeldDevices {
    Core::WorkLoop::Handle timer = 0;
    std::set<std::string> device_ids;
  };

  std::shared_ptr<Core::WorkLoop> Loop();

  const std::string loop_name_;
  const std::shared_ptr<Core::Clock> clock_;
  std::mutex loop_lock_;  // guards loop_
  std::shared_ptr<Core::WorkLoop> loop_;
  std::atomic<bool> stopping_ = false;
  // Touched only on the loop.
  std::map<std::string, HeldDevices> held_;
};

}  // namespace tarvo::SessionParts
