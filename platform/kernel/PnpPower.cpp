// Rebalance and system power requests of the PnP manager: both go through
// the PnP thread and into the PnP log.

#include <future>

#include "platform/kernel/Io.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/PnpManager.h"

namespace ksim {

// Runs rebalance and system power requests as work posted to the PnP thread while the calling
// thread waits on a future. The posted lambdas hold the promise by reference, so each path through
// them has to set it before the caller's frame can go. A rebalance stops and restarts one device;
// a power request walks the device trees from the roots.
bool PnpManager::Rebalance(DeviceObject* pdo) {
  std::promise<bool> done;
  std::future<bool> result = done.get_future();
  Post([this, pdo, &done] {
    DevNode* node = NodeOf(pdo);
    if (!node || !node->started) {
      done.set_value(false);
      return;
    }
    if (!SendPnp(node, PnpMinor::kQueryStopDevice, 0, nullptr, "QUERY_STOP_DEVICE")) {
      SendPnp(node, PnpMinor::kCancelStopDevice, 0, nullptr, "CANCEL_STOP_DEVICE");
      done.set_value(false);
      return;
    }
    SendPnp(node, PnpMinor::kStopDevice, 0, nullptr, "STOP_DEVICE");
    // A failed restart leaves the node marked as not started, and PowerSubtree sends it nothing
    // while that holds.
    node->started = SendPnp(node, PnpMinor::kStartDevice, 0, nullptr, "START_DEVICE");
    done.set_value(node->started);
  });
  return result.get();
}

void PnpManager::SystemPower(uint8_t minor, uint32_t state) {
  std::promise<void> done;
  std::future<void> result = done.get_future();
  Post([this, minor, state, &done] {
    for (DevNode* root : roots_) PowerSubtree(root, minor, state);
    done.set_value();
  });
  result.get();
}

void PnpManager::PowerSubtree(DevNode* node, uint8_t minor, uint32_t state) {
  // A removed node cuts off its whole subtree; one that is merely not started still has its
  // children visited.
  if (node->removed) return;
  for (DevNode* child : node->children) PowerSubtree(child, minor, state);
  if (!node->started) return;
  Send(node, MajorFunction::kPower, minor, {0, PowerStateType::kSystem, state, 0}, nullptr,
       minor == PowerMinor::kQueryPower ? "QUERY_POWER" : "SET_POWER");
}

}  // namespace ksim
