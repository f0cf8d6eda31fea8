#include "common/Core/Logging.h"
#include "common/Core/Settings/User.h"
#include "common/Session/SessionImpl.h"
#include "tolmusb/win/BaseDevice.h"

namespace tarvo {
namespace {

constexpr int kKnownDongleProtocol = 4;

// Added and removed ids between two device maps; a device whose id is in
// both counts as neither.
void Compare(const Session::Devices& before, const Session::Devices& after, Session::Devices& added,
             std::set<std::string>& removed) {
  for (const auto& [id, device] : after) {
    if (!before.count(id)) added[id] = device;
  }
  for (const auto& [id, device] : before) {
    if (!after.count(id)) removed.insert(id);
  }
}

}  // namespace

void SessionImpl::ApplyDevices(const Devices& devices) {
  TARVO_LOGGER(logger);
  logger.Info("Updating list of devices...");
  const std::string own_node = GetNodeId();
  Devices current;
  for (const auto& [id, device] : devices) {
    user_->SetDeviceLocked(id, true, true);  // a device seen for the first time starts locked
    auto port = std::dynamic_pointer_cast<COM::Device>(device);
    // A virtual port this node made for a remote port is offered only while
    // this node serves it.
    if (port && port->IsVirtual() && device_connections_->FindConnectionsByDevice(own_node, id).empty()) continue;
    current[id] = device;
  }
  Devices added;
  std::set<std::string> removed;
  {
    std::lock_guard<std::mutex> hold(devices_lock_);
    Compare(devices_, current, added, removed);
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

Json::Value SessionImpl::MakeDevlistInfo(const Devices& added, const std::set<std::string>& removed,
                                         bool for_clients) {
  TARVO_LOGGER(logger);
  Json::Value list(Json::objectValue);
  const std::string own_node = GetNodeId();
  for (const auto& [id, device] : added) {
    const std::shared_ptr<Session::Info> owner = GetDeviceOwner(id);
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
    entry["st"] = !locked ? "onl" : user_->IsDeviceShared(id) ? "shr" : "lok";
    Json::Value& info = entry["info"] = Json::Value(Json::objectValue);
    const std::string description = user_->GetDeviceDescription(id);
    if (auto usb = std::dynamic_pointer_cast<USB::Device>(device)) {
      info["name"] = usb->GetDisplayName();
      info["nick"] = description;
      info["kind"] = "usb";
      Json::Value& descriptor = info["usb"];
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
      if (port->IsVirtual() && !device_connections_->FindConnectionsByDevice(own_node, id).empty()) continue;
      info["name"] = port->GetPortName();
      info["nick"] = description.empty() ? port->GetFriendlyName() : description;
      info["kind"] = "ser";
      if (for_clients) info["com"]["original_name"] = port->GetEnumeratedName();
    }
    info["timeout"] = user_->GetDisconnectTimeout(id);
    if (protocol_ >= kKnownDongleProtocol) info["mkn"] = device->IsKnownDongle();
    if (for_clients) {
      entry["conn"] = DeviceConnectionRecords(own_node, id);
      const Json::Value invites = DeviceInvitations(id);
      if (!invites.empty()) entry["invites"] = invites;
    }
    list[id] = entry;
  }
  for (const std::string& id : removed) list[id]["st"] = "del";
  return list;
}

Json::Value SessionImpl::DeviceConnectionRecords(const std::string& own_node, const std::string& device_id) {
  Json::Value records(Json::objectValue);
  bool known = false;
  {
    std::lock_guard<std::mutex> hold(nodes_lock_);
    known = nodes_manager_->GetConnectionInfo(own_node, device_id, records);
  }
  if (!known) {
    records = Json::Value(Json::objectValue);
    for (const std::string& connection_id : device_connections_->FindConnectionsByDevice(own_node, device_id)) {
      Json::Value record(Json::objectValue);
      if (device_connections_->GetConnectionInfo(connection_id, record)) records[connection_id] = record;
    }
  }
  // Before sign-in only the connections that live on through the lost link
  // are shown.
  const bool signed_in = IsActivated();
  Json::Value array(Json::arrayValue);
  for (const std::string& connection_id : records.getMemberNames()) {  // in text order
    if (!signed_in && !(device_connections_->IsConnectionOpen(connection_id) &&
                        device_connections_->IsKeepingDevice(connection_id))) {
      continue;
    }
    array.append(records[connection_id]);
  }
  return array;
}

Json::Value SessionImpl::DeviceInvitations(const std::string& device_id) {
  Json::Value invites(Json::arrayValue);
  {
    std::lock_guard<std::mutex> hold(invitations_lock_);
    const auto device = invitations_.find(device_id);
    if (device != invitations_.end()) {
      for (const auto& [addressee, invitation] : device->second) {
        Json::Value entry(Json::objectValue);
        entry["invid"] = invitation.id;
        entry["to"] = addressee;
        entry["st"] = invitation.status;
        invites.append(entry);
      }
    }
  }
  // Deleted ones stay listed until the user removes them.
  for (const auto& [addressee, stored] : user_->GetDeletedInvites(device_id)) {
    Json::Value entry(Json::objectValue);
    entry["invid"] = stored["invid"];
    entry["to"] = addressee;
    entry["st"] = stored["st"];
    invites.append(entry);
  }
  return invites;
}

void SessionImpl::SendDevicesDiff(const Devices& added, const std::set<std::string>& removed) {
  TARVO_LOGGER(logger);
  const Json::Value list = MakeDevlistInfo(added, removed);
  logger.Debug("Sending 'list_dev' to Master with %d devices.", static_cast<int>(list.size()));
  Json::Value node(Json::objectValue);
  if (!list.empty()) node["devs"] = list;
  SendNodeDifference(node);
  control_->NotifyListDevs(GetNodeId());
}

}  // namespace tarvo
