#include "common/PeerLink/Reports.h"

#include "common/Core/WorkLoop.h"

namespace tarvo::PeerLink {

void Reports::Attach(Delegate* delegate) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  delegate_ = delegate;
  ++generation_;
}

void Reports::Detach() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  delegate_ = nullptr;
  ++generation_;
}

bool Reports::IsAttached() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return delegate_ != nullptr;
}

void Reports::Post(Call call) {
  std::shared_ptr<Core::WorkLoop> loop;
  uint64_t generation = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!delegate_) return;
    loop = delegate_->GetWorkLoop();
    generation = generation_;
  }
  if (!loop) return;
  loop->Post([self = shared_from_this(), generation, call = std::move(call)] {
    std::lock_guard<std::recursive_mutex> hold(self->lock_);
    if (self->delegate_ && self->generation_ == generation) call(*self->delegate_);
  });
}

void Reports::Direct(const Call& call) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (delegate_) call(*delegate_);
}

std::string Reports::NodeId() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return delegate_ ? delegate_->GetNodeId() : std::string();
}

}  // namespace tarvo::PeerLink
