/*
 * Holds countdown rules under one mutex; a call that fits a rule lowers it, and the call that
 * brings it to zero fails and uses the rule up.
 */
#include "platform/kernel/FaultInjector.h"

namespace ksim {

void FaultInjector::Inject(Fault fault, int nth, uint32_t tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(Rule{fault, tag, nth});
}

bool FaultInjector::ShouldFail(Fault fault, uint32_t tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool fail = false;
  for (auto it = rules_.begin(); it != rules_.end();) {
    // With nth 3, left falls 2, 1, 0; the scan runs on after a hit, so other rules count this call
    // too.
    if (it->fault == fault && (it->tag == 0 || it->tag == tag) && --it->left == 0) {
      fail = true;
      it = rules_.erase(it);
    } else {
      ++it;
    }
  }
  return fail;
}

void FaultInjector::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
}

}  // namespace ksim
