/*
 * Keeps one process-wide table of the session that serves each device id, so that two nodes cannot
 * hold the same device at once. Claims, releases and lookups share one lock. The table holds weak
 * pointers: a claim does not keep its session alive, and it lapses when that session ends.
 */
#include <map>
#include <mutex>

#include "common/Core/Logging.h"
#include "common/Session/SessionImpl.h"

namespace tarvo {
namespace {

struct DeviceOwners {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<Session::Info>> owners;
};

DeviceOwners& Owners() {
  // Sessions may still release devices while the process ends.
  static auto* owners = new DeviceOwners();
  return *owners;
}

}  // namespace

bool SessionImpl::SetDeviceOwner(const std::string& device_id, const std::shared_ptr<Session::Info>& claimant) {
  TARVO_LOGGER(logger);
  DeviceOwners& registry = Owners();
  std::lock_guard<std::mutex> hold(registry.lock);
  const std::string claimant_node = claimant->GetNodeId();
  // An unknown id gets an empty entry here, whose lock() gives null just as an ended owner's does,
  // so both lead to a fresh claim.
  std::weak_ptr<Session::Info>& entry = registry.owners[device_id];
  const std::shared_ptr<Session::Info> owner = entry.lock();
  if (!owner) {
    logger.Debug("Device '%s' is claimed by Node #%s", device_id.c_str(), claimant_node.c_str());
    entry = claimant;
    return true;
  }
  const std::string owner_node = owner->GetNodeId();
  // The entry is left as it is, so the claim lasts as long as the first session of that node.
  if (owner_node == claimant_node) {
    logger.Debug("Device '%s' re-claimed by Node #%s", device_id.c_str(), claimant_node.c_str());
    return true;
  }
  logger.Info("Device '%s' is wanted by node #%s but it's already owned by node #%s", device_id.c_str(),
              claimant_node.c_str(), owner_node.c_str());
  return false;
}

// Erases the entry whoever holds it; the caller decides whether the device was its own.
void SessionImpl::ClearDeviceOwner(const std::string& device_id) {
  TARVO_LOGGER(logger);
  DeviceOwners& registry = Owners();
  {
    std::lock_guard<std::mutex> hold(registry.lock);
    registry.owners.erase(device_id);
  }
  logger.Debug("Device '%s' was released", device_id.c_str());
}

std::shared_ptr<Session::Info> SessionImpl::GetDeviceOwner(const std::string& device_id) {
  DeviceOwners& registry = Owners();
  std::lock_guard<std::mutex> hold(registry.lock);
  const auto found = registry.owners.find(device_id);
  return found == registry.owners.end() ? nullptr : found->second.lock();
}

std::shared_ptr<Session::Info> SessionImpl::SharedInfo() {
  // Every delegate carries the getters; any one of them stands for the session.
  return std::static_pointer_cast<Session::Control::Delegate>(shared_from_this());
}

}  // namespace tarvo
