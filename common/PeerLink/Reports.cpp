/*
 * Hands reports to a delegate that may be detached at any time. Each Attach or Detach raises
 * generation_, and a queued report is delivered only if the number it was posted with still holds.
 * Where both locks are needed, delivery_lock_ is taken before state_lock_.
 */
#include "common/PeerLink/Reports.h"

#include "common/Core/WorkLoop.h"

namespace tarvo::PeerLink {

void Reports::Attach(Delegate* delegate) {
  std::lock_guard<std::recursive_mutex> delivering(delivery_lock_);
  std::lock_guard<std::mutex> hold(state_lock_);
  delegate_ = delegate;
  ++generation_;
}

void Reports::Detach() {
  std::lock_guard<std::recursive_mutex> delivering(delivery_lock_);
  std::lock_guard<std::mutex> hold(state_lock_);
  delegate_ = nullptr;
  ++generation_;
}

Reports::Delegate* Reports::Current(uint64_t generation) {
  std::lock_guard<std::mutex> hold(state_lock_);
  return generation_ == generation ? delegate_ : nullptr;
}

void Reports::Post(Call call) {
  std::shared_ptr<Core::WorkLoop> loop;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    if (!delegate_) return;
    loop = delegate_->GetWorkLoop();
    generation = generation_;
  }
  if (!loop) return;
  // A report posted under generation 1 finds generation 2 after a Detach and is dropped. The call
  // runs without state_lock_, so it may use NodeId or Post.
  loop->Post([self = shared_from_this(), generation, call = std::move(call)] {
    std::lock_guard<std::recursive_mutex> delivering(self->delivery_lock_);
    if (Delegate* delegate = self->Current(generation)) call(*delegate);
  });
}

void Reports::Direct(const Call& call) {
  std::lock_guard<std::recursive_mutex> delivering(delivery_lock_);
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    generation = generation_;
  }
  if (Delegate* delegate = Current(generation)) call(*delegate);
}

std::string Reports::NodeId() {
  std::lock_guard<std::mutex> hold(state_lock_);
  // Called under state_lock_, so GetNodeId must not come back into this object.
  return delegate_ ? delegate_->GetNodeId() : std::string();
}

}  // namespace tarvo::PeerLink
