/*
 * Turns the set of devices found on this computer into reports for the master and the desktop
 * clients. ApplyDevices filters the new set, compares it with the stored one and passes the
 * difference to SendDevicesDiff, which has MakeDevlistInfo write the JSON. When the session is not
 * ready to report, ShouldReport leaves a mark for later instead.
 */
#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Settings/User.h"
#include "common/Session/SessionImpl.h"
#include "tolmusb/win/devices/BaseDevice.h"

namespace tarvo {
namespace {

// The lowest protocol version for which an entry carries the "mkn" member.
constexpr int kKnownDongleProtocol = 4;

// Added and removed ids between two device maps; a device whose id is in
// both counts as neither.
void Compare(const Session::Devices& before, const Session::Devices& after, Session::Devices& added,
             std::set<std::string>& removed) {
  // With A and B before and B and C after, C is added and A is removed. Only ids are compared, so
  // a new object under an old id is no change.
  for (const auto& [id, device] : after) {
    if (!before.count(id)) added[id] = device;
  }
  for (const auto& [id, device] : before) {
    if (!after.count(id)) removed.insert(id);
  }
}

}  // namespace

// Must run on the session's loop, which the check enforces.
void SessionImpl::ApplyDevices(const Devices& devices) {
  TARVO_CHECK_ON_LOOP(work_loop_);
  TARVO_LOGGER(logger);
  logger.Info("Updating list of devices...");
  const std::string own_node = GetNodeId();
  Devices current;
  for (const auto& [id, device] : devices) {
    user_->SetDeviceLocked(id, true, true);  // a device seen for the first time starts locked
    auto port = std::dynamic_pointer_cast<COM::Device>(device);
    // A virtual port this node made for a remote port is offered only while
    // this node serves it.
    if (port && port->IsAlsoVirtual() && device_connections_->FindConnectionsByDevice(own_node, id).empty()) continue;
    current[id] = device;
  }
  Devices added;
  std::set<std::string> removed;
  {
    // The lock covers the comparison together with the replacement, so no other holder sees or
    // changes the set in between. It is released before anything is sent.
    std::lock_guard<std::mutex> hold(devices_lock_);
    Compare(devices_, current, added, removed);
    // Stored even if nothing can be reported now, so the next call compares with this set and does
    // not find the same change again.
    devices_ = current;
  }
  if (added.empty() && removed.empty()) {
    logger.Info("Devices list is not changed.");
  } else {
    logger.Info("Notifying Master Server about new devices...");
    if (ShouldReport(pending_device_report_)) SendDevicesDiff(added, removed);
  }
  logger.Info("Complete updating devices list.");
}

// Builds an object keyed by device id. The server's form leaves out locked devices; the clients'
// form keeps them with their state and adds the members that only clients get. Both leave out
// devices another node's session owns.
Json::Value SessionImpl::MakeDevlistInfo(const Devices& added, const std::set<std::string>& removed,
                                         bool for_clients) {
  TARVO_LOGGER(logger);
  Json::Value list(Json::objectValue);
  const std::string own_node = GetNodeId();
  for (const auto& [id, device] : added) {
    const std::shared_ptr<SessionImpl> owner = GetDeviceOwner(id);
    if (owner && owner->GetNodeId() != own_node) {
      logger.Debug("Skipping device owned by another session '%s'", id.c_str());
      continue;
    }
    const bool locked = user_->IsDeviceLocked(id);
    if (locked && !for_clients) {
      logger.Debug("Skipping locked device '%s'", id.c_str());
      continue;
    }
    Json::Value entry(Json::objectValue);
    // An unlocked device is "onl". A locked one is "shr" if shared and "lok" if not, and those two
    // states appear in the clients' form alone.
    entry["st"] = !locked ? "onl" : user_->IsDeviceShared(id) ? "shr" : "lok";
    Json::Value& info = entry["info"] = Json::Value(Json::objectValue);
    const std::string description = user_->GetDeviceDescription(id);
    if (auto usb = std::dynamic_pointer_cast<USB::Device>(device)) {
      info["name"] = usb->GetDisplayName();
      info["nick"] = description;
      info["kind"] = "usb";
      Json::Value& descriptor = info["usb"];
      // The array holds class, subclass and protocol, in this order.
      descriptor["cls"].append(usb->GetClass());
      descriptor["cls"].append(usb->GetSubClass());
      descriptor["cls"].append(usb->GetProtocol());
      descriptor["vid"] = usb->GetVendorId();
      descriptor["pid"] = usb->GetProductId();
      descriptor["rev"] = usb->GetRevision();
      descriptor["loc"] = usb->GetLocation();
    } else if (auto port = std::dynamic_pointer_cast<COM::Device>(device)) {
      // A virtual port this node serves is the far end of a connection,
      // not a port of its own to offer.
      if (port->IsAlsoVirtual() && !device_connections_->FindConnectionsByDevice(own_node, id).empty()) continue;
      info["name"] = port->GetPortName();
      info["nick"] = description.empty() ? port->GetFriendlyName() : description;
      info["kind"] = "ser";
      if (for_clients) info["com"]["original_name"] = port->GetOriginalName();
    }
    info["timeout"] = user_->GetDisconnectTimeout(id);
    if (protocol_ >= kKnownDongleProtocol) info["mkn"] = device->IsKnownDongle();
    if (for_clients) AddClientDeviceMembers(id, entry);
    list[id] = entry;
  }
  // A removed id gets an entry with the state alone, and no owner or lock check applies to it.
  for (const std::string& id : removed) list[id]["st"] = "del";
  return list;
}

// The clients are told in any case, also when filtering left the list empty.
void SessionImpl::SendDevicesDiff(const Devices& added, const std::set<std::string>& removed) {
  TARVO_LOGGER(logger);
  const Json::Value list = MakeDevlistInfo(added, removed);
  logger.Debug("Sending 'list_dev' to Master with %d devices.", static_cast<int>(list.size()));
  Json::Value node(Json::objectValue);
  // If all changes were filtered out, the node goes out without a "devs" member.
  if (!list.empty()) node["devs"] = list;
  SendNodeDifference(node);
  control_->NotifyListDevs(GetNodeId());
}

// Activated: report now. Linked to the master but not activated: set the caller's flag, so the
// change can be made up for after sign-in. No link: neither.
bool SessionImpl::ShouldReport(bool& pending) {
  if (IsActivated()) return true;
  if (MasterConnection()) {
    std::lock_guard<std::mutex> hold(state_lock_);
    pending = true;
  }
  return false;
}

}  // namespace tarvo
