/*
 * Tracks this node's devices and reports what changed. Apply filters the incoming list, compares
 * it with devices_, replaces that and passes the difference to SendDiff, or leaves it for
 * SendPending after sign-in. Both send through MakeDevlistInfo, which builds the JSON with the
 * user's settings for each device. lock_ covers only devices_ and is released before the delegate
 * is called to report.
 */
#include "common/Session/LocalDevices.h"

#include <utility>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Settings/User.h"
#include "tolmusb/win/devices/BaseDevice.h"

namespace tarvo::SessionParts {
namespace {

// Gates the "mkn" member: with protocol 3 it is left out, with 4 it is sent.
constexpr int kKnownDongleProtocol = 4;

// Added and removed ids between two device maps; a device whose id is in
// both counts as neither.
void Compare(const Session::Devices& before, const Session::Devices& after, Session::Devices& added,
             std::set<std::string>& removed) {
  // Only ids are compared: {a, b} before and {b, c} after give c as added and a as removed.
  for (const auto& [id, device] : after) {
    if (!before.count(id)) added[id] = device;
  }
  for (const auto& [id, device] : before) {
    if (!after.count(id)) removed.insert(id);
  }
}

}  // namespace

LocalDevices::LocalDevices(std::shared_ptr<Settings::User> user, Delegate& delegate)
    : user_(std::move(user)), delegate_(delegate) {}

void LocalDevices::Apply(const Session::Devices& devices) {
  TARVO_CHECK_ON_LOOP(delegate_.GetWorkLoop());
  TARVO_LOGGER(logger);
  logger.Info("Updating list of devices...");
  Session::Devices current;
  for (const auto& [id, device] : devices) {
    user_->SetDeviceLocked(id, true, true);  // a device seen for the first time starts locked
    auto port = std::dynamic_pointer_cast<COM::Device>(device);
    // A virtual port this node made for a remote port is offered only while
    // this node serves it.
    if (port && port->IsAlsoVirtual() && !delegate_.DevicesServedHere(id)) continue;
    // A port skipped above is missing from current, so if devices_ still held it, it now counts as
    // removed.
    current[id] = device;
  }
  Session::Devices added;
  std::set<std::string> removed;
  {
    // Comparing and replacing happen under one lock, and the block ends before anything is sent.
    // The mutex is not recursive, so a delegate calling All() while reporting would otherwise lock
    // up.
    std::lock_guard<std::mutex> hold(lock_);
    Compare(devices_, current, added, removed);
    devices_ = current;
  }
  if (added.empty() && removed.empty()) {
    logger.Info("Devices list is not changed.");
  } else {
    logger.Info("Notifying Master Server about new devices...");
    // devices_ is already up to date here, so when this returns false SendPending can later send
    // the whole list.
    if (pending_.SendNowOrRemember(delegate_)) SendDiff(added, removed);
  }
  logger.Info("Complete updating devices list.");
}

Session::Devices LocalDevices::All() {
  std::lock_guard<std::mutex> hold(lock_);
  return devices_;
}

Session::Devices LocalDevices::Find(const std::string& device_id) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = devices_.find(device_id);
  // Copies the one entry, so the result stays valid after a later Apply.
  return found == devices_.end() ? Session::Devices() : Session::Devices{*found};
}

Json::Value LocalDevices::MakeDevlistInfo(const Session::Devices& added, const std::set<std::string>& removed,
                                          bool for_clients) {
  TARVO_LOGGER(logger);
  Json::Value list(Json::objectValue);
  for (const auto& [id, device] : added) {
    if (delegate_.DevicesServedElsewhere(id)) {
      logger.Debug("Skipping device owned by another session '%s'", id.c_str());
      continue;
    }
    const bool locked = user_->IsDeviceLocked(id);
    if (locked && !for_clients) {
      logger.Debug("Skipping locked device '%s'", id.c_str());
      continue;
    }
    Json::Value entry(Json::objectValue);
    // An unlocked device is "onl"; a locked one is "shr" if shared and "lok" if not. Locked
    // devices were skipped above for the account server, so its form gets only "onl" from this
    // line.
    entry["st"] = !locked ? "onl" : user_->IsDeviceShared(id) ? "shr" : "lok";
    Json::Value& info = entry["info"] = Json::Value(Json::objectValue);
    const std::string description = user_->GetDeviceDescription(id);
    if (auto usb = std::dynamic_pointer_cast<USB::Device>(device)) {
      info["name"] = usb->GetDisplayName();
      info["nick"] = description;
      info["kind"] = "usb";
      Json::Value& descriptor = info["usb"];
      // append turns the missing member into an array, so the order of the three calls matters:
      // class 3, subclass 1, protocol 2 gives [3,1,2].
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
      if (port->IsAlsoVirtual() && delegate_.DevicesServedHere(id)) continue;
      info["name"] = port->GetPortName();
      // The user's own description wins; the port's friendly name fills in when there is none.
      info["nick"] = description.empty() ? port->GetFriendlyName() : description;
      info["kind"] = "ser";
      if (for_clients) info["com"]["original_name"] = port->GetOriginalName();
    }
    info["timeout"] = user_->GetDisconnectTimeout(id);
    if (delegate_.DevicesProtocol() >= kKnownDongleProtocol) info["mkn"] = device->IsKnownDongle();
    if (for_clients) delegate_.DevicesAddClientMembers(id, entry);
    // Stored last, so a device skipped by any continue above leaves no partial entry.
    list[id] = entry;
  }
  // Compare puts no id in both sets, so after a difference each of these entries holds "st" alone.
  for (const std::string& id : removed) list[id]["st"] = "del";
  return list;
}

void LocalDevices::SendDiff(const Session::Devices& added, const std::set<std::string>& removed) {
  TARVO_LOGGER(logger);
  const Json::Value list = MakeDevlistInfo(added, removed);
  logger.Debug("Sending 'list_dev' to Master with %d devices.", static_cast<int>(list.size()));
  Json::Value node(Json::objectValue);
  // If every added device is locked and none was removed, "devs" is left out. The report and the
  // clients' refresh still follow, since the clients' form does include locked devices.
  if (!list.empty()) node["devs"] = list;
  delegate_.NodeReportDifference(node);
  delegate_.DevicesListChanged();
}

void LocalDevices::ClearPending() { pending_.Clear(); }

void LocalDevices::SendPending() {
  TARVO_LOGGER(logger);
  if (!pending_.Take()) return;
  logger.Info("Fixing devices list");
  // Sends the current list, not the difference that was held back, so several changes during
  // sign-in become one report without "del" entries.
  SendDiff(All(), {});
}

}  // namespace tarvo::SessionParts
