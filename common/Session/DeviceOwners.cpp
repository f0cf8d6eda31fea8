/*
 * Maps each claimed device id to the session that serves it, in one table shared by all callers
 * and guarded by one mutex. Sessions are held weakly, so an entry does not keep its session alive.
 * A claim is decided by node id, not by session object, and lasts until it is cleared or its
 * session is destroyed.
 */
#include "common/Session/DeviceOwners.h"

#include <map>
#include <mutex>

#include "common/Core/Logging.h"
#include "common/Session/SessionImpl.h"

namespace tarvo {
namespace {

struct DeviceOwnerRegistry {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<SessionImpl>> owners;
};

DeviceOwnerRegistry& Registry() {
  static DeviceOwnerRegistry registry;
  return registry;
}

}  // namespace

bool DeviceOwners::SetDeviceOwner(const std::string& device_id, const std::shared_ptr<SessionImpl>& session) {
  TARVO_LOGGER(logger);
  DeviceOwnerRegistry& registry = Registry();
  std::lock_guard<std::mutex> hold(registry.lock);
  const std::string claimant = session->GetNodeId();
  // Indexing adds an empty entry for an unknown device, so a first claim and an expired owner both
  // lock to null and take the same branch below.
  std::weak_ptr<SessionImpl>& entry = registry.owners[device_id];
  const std::shared_ptr<SessionImpl> owner = entry.lock();
  if (!owner) {
    logger.Debug("Device '%s' is claimed by Node #%s", device_id.c_str(), claimant.c_str());
    entry = session;
    return true;
  }
  const std::string owner_node = owner->GetNodeId();
  if (owner_node == claimant) {
    logger.Debug("Device '%s' re-claimed by Node #%s", device_id.c_str(), claimant.c_str());
    // The entry still points at the first session, which GetDeviceOwner goes on returning.
    return true;
  }
  logger.Info("Device '%s' is wanted by node #%s but it's already owned by node #%s", device_id.c_str(),
              claimant.c_str(), owner_node.c_str());
  return false;
}

void DeviceOwners::ClearDeviceOwner(const std::string& device_id) {
  TARVO_LOGGER(logger);
  DeviceOwnerRegistry& registry = Registry();
  {
    std::lock_guard<std::mutex> hold(registry.lock);
    registry.owners.erase(device_id);
  }
  logger.Debug("Device '%s' was released", device_id.c_str());
}

std::shared_ptr<SessionImpl> DeviceOwners::GetDeviceOwner(const std::string& device_id) {
  DeviceOwnerRegistry& registry = Registry();
  std::lock_guard<std::mutex> hold(registry.lock);
  const auto found = registry.owners.find(device_id);
  return found == registry.owners.end() ? nullptr : found->second.lock();
}

}  // namespace tarvo
