#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/Session/DeviceConnector.h"

namespace tarvo::PeerLink {

// The connector's way to its delegate. Reports are posted to the delegate's
// loop and dropped there when the delegate was detached in between, so that
// nothing reaches a delegate after the connector's Terminate, whichever
// thread a late link completes on.
class Reports : public std::enable_shared_from_this<Reports> {
 public:
  using Delegate = Session::DeviceConnector::Delegate;
  using Call = std::function<void(Delegate&)>;

  void Attach(Delegate* delegate);
  // Waits for a report being delivered on another thread.
  void Detach();

  // Queues `call` on the delegate's loop; dropped when detached.
  void Post(Call call);
  // Calls at once on this thread; nothing when detached.
  void Direct(const Call& call);
  // This node's id; empty when detached.
  std::string NodeId();

 private:
  // The delegate of `generation`, null when detached since.
  Delegate* Current(uint64_t generation);

  // Held while a report is delivered, so that Detach waits for it; the
  // delegate may call back into the connector (and so into Direct) on the
  // same thread. Links completing on other threads take only state_lock_,
  // never while a report is being delivered to them.
  std::recursive_mutex delivery_lock_;
  std::mutex state_lock_;
  Delegate* delegate_ = nullptr;
  // Tells reports queued before a Detach from those of a later Attach.
  uint64_t generation_ = 0;
};

}  // namespace tarvo::PeerLink
