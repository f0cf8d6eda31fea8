/*
 * Builds and splits full device ids and turns general row pointers into their concrete types. The
 * conversions work in steps: IsSpecial parts devices from special rows, then the device type or
 * special type picks the class. A null or a row of another kind gives null, so callers can convert
 * first and test the result. The remaining functions answer questions about a device's invitations
 * and connections from its fields.
 */
#include "gui/windows/usb_tree/DeviceInfo.h"

namespace tarvo::gui {

bool IBaseDeviceInfo::ConnectionInfo::IsActive() const {
  return status == "sharing" || status == "done" || status == "reconnecting";
}

// The parts are not checked: an empty one gives an id that SplitDeviceId rejects.
std::u16string MakeDeviceId(const std::u16string& node_id, const std::u16string& device_id) {
  return node_id + u"|" + device_id;
}

// Splits at the first bar, so "R|a|b" gives "R" and "a|b". No bar or an empty part, as in "|x" or
// "x|", fails and empties both outputs. Either output may be null if not wanted.
bool SplitDeviceId(const std::u16string& full_id, std::u16string* node_id, std::u16string* device_id) {
  const size_t bar = full_id.find(u'|');
  const bool ok = bar != std::u16string::npos && bar != 0 && bar + 1 != full_id.size();
  if (node_id) *node_id = ok ? full_id.substr(0, bar) : std::u16string();
  if (device_id) *device_id = ok ? full_id.substr(bar + 1) : std::u16string();
  return ok;
}

std::shared_ptr<IBaseDeviceInfo> ToBaseDeviceInfo(const DeviceInfoPtr& info) {
  // The static cast does no check of its own and relies on IsSpecial telling the truth; the same
  // holds for the type tests below.
  return info && !info->IsSpecial() ? std::static_pointer_cast<IBaseDeviceInfo>(info) : nullptr;
}

std::shared_ptr<IUsbInfo> ToUsbInfo(const DeviceInfoPtr& info) {
  auto device = ToBaseDeviceInfo(info);
  return device && device->GetDeviceType() == 0 ? std::static_pointer_cast<IUsbInfo>(device) : nullptr;
}

std::shared_ptr<IComInfo> ToComInfo(const DeviceInfoPtr& info) {
  auto device = ToBaseDeviceInfo(info);
  return device && device->GetDeviceType() == 1 ? std::static_pointer_cast<IComInfo>(device) : nullptr;
}

std::shared_ptr<ISpecialInfo> ToSpecialInfo(const DeviceInfoPtr& info) {
  return info && info->IsSpecial() ? std::static_pointer_cast<ISpecialInfo>(info) : nullptr;
}

namespace {

// The type passed in must be the one that belongs to Row, as nothing else ties the two together.
template <class Row>
std::shared_ptr<Row> ToSpecial(const DeviceInfoPtr& info, int type) {
  auto special = ToSpecialInfo(info);
  return special && special->GetSpecialType() == type ? std::static_pointer_cast<Row>(special) : nullptr;
}

// Looks at the first invitation in the container's order and no further; a device of the own
// account gives false whatever it holds.
bool FirstInviteHasStatus(const IBaseDeviceInfo* device, const char* status) {
  if (!device || device->isOwnAccount || device->invites.empty()) return false;
  return device->invites.begin()->second.second == status;
}

}  // namespace

std::shared_ptr<CSpecialInfoHeader> ToSpecialInfoHeader(const DeviceInfoPtr& info) {
  return ToSpecial<CSpecialInfoHeader>(info, ISpecialInfo::kHeader);
}
std::shared_ptr<CSpecialInfoError> ToSpecialInfoError(const DeviceInfoPtr& info) {
  return ToSpecial<CSpecialInfoError>(info, ISpecialInfo::kError);
}
std::shared_ptr<CSpecialInfoInvites> ToSpecialInfoInvites(const DeviceInfoPtr& info) {
  return ToSpecial<CSpecialInfoInvites>(info, ISpecialInfo::kInvites);
}
std::shared_ptr<CSpecialInfoEmail> ToSpecialInfoEmail(const DeviceInfoPtr& info) {
  return ToSpecial<CSpecialInfoEmail>(info, ISpecialInfo::kEmail);
}
std::shared_ptr<CSpecialInfoActivity> ToSpecialInfoActivity(const DeviceInfoPtr& info) {
  return ToSpecial<CSpecialInfoActivity>(info, ISpecialInfo::kActivity);
}

std::u16string GetInvitesDeviceId(const DeviceInfoPtr& info) {
  auto invites = ToSpecialInfoInvites(info);
  return invites ? invites->deviceId : std::u16string();
}

bool IsInviteCreated(const IBaseDeviceInfo* device) { return FirstInviteHasStatus(device, "created"); }
bool IsInviteAccepted(const IBaseDeviceInfo* device) { return FirstInviteHasStatus(device, "accepted"); }

// A connection of that node alone is not enough: the device must also be in use and not offline.
bool IsUsedByNode(const IBaseDeviceInfo* device, const std::u16string& node_id) {
  if (!device || !device->inUse || device->status == "offline") return false;
  for (const auto& [id, connection] : device->connections) {
    if (connection.clientNodeId == node_id) return true;
  }
  return false;
}

}  // namespace tarvo::gui
