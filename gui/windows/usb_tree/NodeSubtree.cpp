/*
 * Builds one node with its device records from a JSON computer object and answers questions about
 * the devices of a built node. Both builders take the same path: NewSubtree reads the node's
 * identity, NewRecord makes a record for each usable element, the builder adds the connections and
 * the flags drawn from them, and AddDevice stores the result. The node's id, e-mail and online
 * state must be set before the first NewRecord, which copies them into the record. Members of a
 * wrong type read as empty, 0 or false, so one odd member does not stop the rest from being read.
 */
#include "gui/windows/usb_tree/NodeSubtree.h"

#include <cassert>
#include <limits>

#include "common/Core/Tools.h"
#include "common/JSON/Helpers.h"
#include "gui/windows/i18n/StringIds.h"

namespace tarvo::gui {

// For an id that was added twice this finds the later record; the earlier one is reachable only
// through devices.
DeviceInfoPtr CNodeSubtree::GetDevice(const std::u16string& full_id) const {
  const auto found = deviceMap.find(full_id);
  return found == deviceMap.end() ? nullptr : found->second;
}

// The key is read from the record now, so its fullId must be final. The assert is gone in builds
// with NDEBUG, where an empty record would be dereferenced below.
void CNodeSubtree::AddDevice(const DeviceInfoPtr& record) {
  assert(record);
  devices.push_back(record);
  deviceMap[record->GetId()] = record;
}

void CNodeSubtree::ReplaceDevice(const std::u16string& full_id, const DeviceInfoPtr& record) {
  // Must be read before the map entry is overwritten, since the slot in the sequence is found by
  // comparing pointers with the old record. Of two records with equal ids only the mapped one is
  // replaced.
  const DeviceInfoPtr old = GetDevice(full_id);
  for (DeviceInfoPtr& device : devices) {
    if (device == old) device = record;
  }
  deviceMap[full_id] = record;
}

bool CNodeSubtree::HasActiveDevice() const {
  for (const DeviceInfoPtr& info : devices) {
    const auto device = ToBaseDeviceInfo(info);
    // Both tests are needed: the builders set inUse from the connections without looking at the
    // device's own status, so an offline device can still carry the flag.
    if (device && device->status != "offline" && device->inUse) return true;
  }
  return false;
}

bool CNodeSubtree::AnyDeviceUsedBy(const std::u16string& node_id) const {
  for (const DeviceInfoPtr& info : devices) {
    if (IsUsedByNode(ToBaseDeviceInfo(info).get(), node_id)) return true;
  }
  return false;
}

// Appends in the node's order and keeps what is already in out, so one list can gather the devices
// of several nodes.
void CNodeSubtree::CollectDevicesUsedBy(const std::u16string& node_id, DeviceInfoList& out) const {
  for (const DeviceInfoPtr& info : devices) {
    if (IsUsedByNode(ToBaseDeviceInfo(info).get(), node_id)) out.push_back(info);
  }
}

void CNodeSubtree::CountDevices(const std::u16string& local_node_id, int& usb, int& com, int& used_by_local) const {
  for (const DeviceInfoPtr& info : devices) {
    const auto device = ToBaseDeviceInfo(info);
    if (!device) continue;
    if (device->GetDeviceType() == 0) ++usb;
    if (device->GetDeviceType() == 1) ++com;
    // Overlaps with the counts by type: a USB device used by the local node adds 1 to usb and 1 to
    // used_by_local.
    if (IsUsedByNode(device.get(), local_node_id)) ++used_by_local;
  }
}

std::u16string CNodeSubtreeLocal::GetDisplayName() const {
  // Only the shown text is replaced; name stays empty and GetName still returns it so.
  return name.empty() ? TranslateId(IDS_MY_COMPUTER_TITLE) : name;
}

namespace {

std::string Text(const Json::Value& object, const char* key) { return JSON::MemberText(object, key); }
std::u16string Wide(const Json::Value& object, const char* key) {
  return Core::Tools::Utf8StringToUtf16(Text(object, key));
}

// Lets lookups be chained over absent objects: without "usb_info" the inner call gives null and
// Number then gives 0. The null value is static because a reference to it is returned.
const Json::Value& Member(const Json::Value& object, const char* key) {
  static const Json::Value kNull;
  return object.isObject() ? object[key] : kNull;
}

// Tells an absent member from one that is false or 0, which Flag and Number cannot do.
bool Has(const Json::Value& object, const char* key) { return object.isObject() && object.isMember(key); }

// A non-negative integer that fits 32 bits, else 0.
uint32_t Number(const Json::Value& object, const char* key) {
  const Json::Value& value = Member(object, key);
  // Checked before asUInt, which throws for a value out of range: -1 and 4294967296 both give 0.
  if (!value.isIntegral() || !value.isUInt()) return 0;
  return value.asUInt();
}

// Accepts true, the exact text "true" and numbers other than 0. The text "1" reads as false.
bool Flag(const Json::Value& object, const char* key) {
  const Json::Value& value = Member(object, key);
  if (value.isBool()) return value.asBool();
  if (value.isString()) return value.asString() == "true";
  return value.isNumeric() && value.asDouble() != 0;
}

// Unlike Number this keeps negative values; what does not fit 32 signed bits gives 0.
int32_t SignedNumber(const Json::Value& object, const char* key) {
  const Json::Value& value = Member(object, key);
  return value.isIntegral() && value.isInt() ? value.asInt() : 0;
}

// Creates the concrete class, so that Clone and GetDisplayName act for the right sort of node. The
// kind is left unset for the builder to fill in.
template <class Subtree>
std::shared_ptr<Subtree> NewSubtree(const Json::Value& computer) {
  auto subtree = std::make_shared<Subtree>();
  subtree->id = Wide(computer, "id_comp");
  subtree->name = Wide(computer, "comp_name");
  subtree->email = Wide(computer, "email");
  return subtree;
}

IBaseDeviceInfo::ConnectionInfo ReadConnection(const Json::Value& object) {
  IBaseDeviceInfo::ConnectionInfo connection;
  const std::string compress = Text(object, "compress");
  // An unknown word reads the same as no compression.
  connection.compression = compress == "zlib" ? 1 : compress == "lz4" ? 2 : 0;
  connection.clientNodeId = Wide(object, "id_comp_client");
  connection.clientEmail = Wide(object, "email_client");
  connection.status = Text(object, "status");
  connection.redirectorId = Text(object, "id_redirector");
  connection.isUdp = Text(object, "is_udp") == "true";
  return connection;
}

// A new record of the element's kind, or none for a virtual device or an
// unknown kind.
std::shared_ptr<IBaseDeviceInfo> NewRecord(const Json::Value& element, const CNodeSubtree& node, bool local) {
  if (Text(element, "status") == "virtual") return nullptr;
  const std::string kind = Text(element, "kind");
  std::shared_ptr<IBaseDeviceInfo> record;
  if (kind == "usbdevice") {
    auto usb = std::make_shared<CUsbInfo>();
    const Json::Value& info = Member(element, "usb_info");
    // The casts keep the low bits only: a class of 264 would be stored as 8.
    usb->usbClass = static_cast<uint8_t>(Number(info, "class"));
    usb->usbSubClass = static_cast<uint8_t>(Number(info, "sub_class"));
    usb->usbProtocol = static_cast<uint8_t>(Number(info, "protocol"));
    if (local) {
      usb->vendorId = static_cast<uint16_t>(Number(info, "id_vendor"));
      usb->productId = static_cast<uint16_t>(Number(info, "id_product"));
      usb->revision = static_cast<uint16_t>(Number(info, "id_revision"));
    }
    record = usb;
  } else if (kind == "comport") {
    auto com = std::make_shared<CComInfo>();
    // Left empty for a local port, which makes GetPortName fall back to name.
    if (!local) com->originalName = Wide(Member(element, "com_info"), "original_name");
    record = com;
  } else {
    return nullptr;
  }
  record->isLocal = local;
  // A node reported without an e-mail belongs to the user's own account.
  record->isOwnAccount = local || node.email.empty();
  record->nodeOnline = local || node.online;
  record->name = Wide(element, "name");
  record->deviceId = Wide(element, "id_device");
  record->nodeId = node.id;
  // With an empty node id this gives "|d", which SplitDeviceId refuses.
  record->fullId = MakeDeviceId(node.id, record->deviceId);
  record->description = Wide(element, "description");
  record->status = Text(element, "status");
  if (Has(element, "timeout")) record->timeout = SignedNumber(element, "timeout");
  if (Has(element, "multiconnect")) record->multiconnect = Flag(element, "multiconnect");
  const Json::Value& invites = Member(element, "invites");
  if (invites.isObject() || invites.isArray()) {
    // Iterating over an object gives its values without their names, so the key is taken from
    // "id_invite" for objects and arrays alike. A repeated id keeps the last entry.
    for (const Json::Value& invite : invites) {
      record->invites[Text(invite, "id_invite")] = {Text(invite, "email"), Text(invite, "status")};
    }
  }
  return record;
}

// Gives the loops something they can always iterate over: a null value has no elements.
const Json::Value& Connections(const Json::Value& element) {
  static const Json::Value kNone;
  const Json::Value& connections = Member(element, "connect_info");
  return connections.isObject() || connections.isArray() ? connections : kNone;
}

const Json::Value& Devices(const Json::Value& computer) {
  static const Json::Value kNone;
  const Json::Value& devices = Member(computer, "devices");
  return devices.isObject() || devices.isArray() ? devices : kNone;
}

}  // namespace

NodeSubtreePtr BuildLocalSubtree(const Json::Value& computer) {
  auto subtree = NewSubtree<CNodeSubtreeLocal>(computer);
  subtree->kind = INodeSubtree::kLocal;
  if (Text(computer, "external_ip") == "confirmed") subtree->externalIpConfirmed = 1;
  for (const Json::Value& element : Devices(computer)) {
    const auto record = NewRecord(element, *subtree, true);
    if (!record) continue;
    // "locked" decides whenever it is present, even against "access". With neither, the text is
    // empty, not "allow", and access stays 0.
    if (Has(element, "locked")) {
      record->access = !Flag(element, "locked");
    } else {
      record->access = Text(element, "access") == "allow";
    }
    if (Has(element, "shared")) record->shared = Flag(element, "shared");
    for (const Json::Value& object : Connections(element)) {
      const auto connection = ReadConnection(object);
      record->connections[Text(object, "id_connection")] = connection;
      // One active connection from any client is enough, and later ones do not reset the flag.
      if (connection.IsActive()) record->inUse = 1;
    }
    // Added last, once all its fields are set, because the record is shared by pointer from here
    // on.
    subtree->AddDevice(record);
  }
  return subtree;
}

NodeSubtreePtr BuildRemoteSubtree(const Json::Value& computer, const std::u16string& local_node_id) {
  auto subtree = NewSubtree<CNodeSubtreeRemote>(computer);
  const std::string status = Text(computer, "status");
  subtree->online = status == "online";
  // "deleted" is tested first, so a deleted node gets that kind with or without an e-mail.
  subtree->kind = status == "deleted"     ? INodeSubtree::kDeleted
                  : subtree->email.empty() ? INodeSubtree::kOwnAccount
                                           : INodeSubtree::kOtherAccount;
  if (subtree->online && Text(computer, "external_ip") == "confirmed") subtree->externalIpConfirmed = 1;
  // Access can be judged only against a known local node, and not in a report about that node
  // itself; otherwise it stays 0.
  const bool judges_access = !local_node_id.empty() && local_node_id != subtree->id;
  for (const Json::Value& element : Devices(computer)) {
    const auto record = NewRecord(element, *subtree, false);
    if (!record) continue;
    for (const Json::Value& object : Connections(element)) {
      const auto connection = ReadConnection(object);
      record->connections[Text(object, "id_connection")] = connection;
      if (judges_access && !connection.clientNodeId.empty()) {
        // Overwritten by each connection that names a client, so the last one decides. For a
        // remote device 1 means another node holds it, whereas BuildLocalSubtree uses 1 for access
        // allowed.
        record->access = connection.clientNodeId != local_node_id;
      }
      // Narrower than for local devices: a device that only node X is sharing gets access 1 but
      // inUse 0.
      if (connection.IsActive() && connection.clientNodeId == local_node_id) record->inUse = 1;
    }
    subtree->AddDevice(record);
  }
  return subtree;
}

}  // namespace tarvo::gui
