/*
 * Looks up and edits the tables a User holds in memory; changes reach the registry only through
 * Save. Pending connections are keyed by node and then by device id without serial number, so
 * another unit of the same device finds the same record. Invitations are keyed by device and
 * recipient, but are removed or flagged by an id inside them, which takes a search. Node names
 * carry a version number that Save compares with, to tell whether any change is still unsaved.
 */
#include "common/Core/Settings/StoredJson.h"
#include "common/Core/Settings/User.h"
#include "tolmusb/deviceid/ComDeviceId.h"
#include "tolmusb/deviceid/UsbDeviceId.h"

// The keyed tables of the user record. Each operation holds its table's lock
// for its whole length and hands out copies only.
namespace tarvo::Settings {
namespace {

constexpr char kInviteId[] = "invid";
constexpr char kInviteState[] = "st";
constexpr char kDeleted[] = "deleted";
constexpr char kRetries[] = "retries";

// An unknown device counts as not set. find leaves the table unchanged, where operator[] would add
// an entry.
bool IsFlagSet(const User::DeviceFlags& flags, const std::string& device_id) {
  const auto found = flags.find(device_id);
  return found != flags.end() && found->second;
}

// A value without a state text, even one that is not an object, counts as active.
bool IsDeleted(const Json::Value& invite) { return TextMember(invite, kInviteState) == kDeleted; }

// The first invitation, in order of device and recipient, whose id is
// `invite_id`, handed to `visit` with its device's recipients.
template <typename Visit>
void WithInvite(User::RecordTable& invites, const std::string& invite_id, Visit visit) {
  for (auto& [device_id, recipients] : invites) {
    for (auto it = recipients.begin(); it != recipients.end(); ++it) {
      // A missing id reads as "", so an empty `invite_id` matches the first invitation object that
      // has none.
      if (it->second.isObject() && TextMember(it->second, kInviteId) == invite_id) {
        visit(recipients, it);
        // `visit` may have erased the entry, which makes `it` invalid, so the loops must not go
        // on.
        return;
      }
    }
  }
}

// The stored connection record of (node, device), or null.
template <typename Table>
auto FindPending(Table& table, const std::string& device_id, const std::string& node_id)
    -> decltype(&table.begin()->second.begin()->second) {
  // The pointer returned leads into the table, so callers use it only while they hold
  // pending_lock_. Its constness follows the table's, which lets one body serve readers and
  // writers.
  const auto node = table.find(node_id);
  if (node == table.end()) return nullptr;
  const auto record = node->second.find(USB::DeviceIdWithoutSerial(device_id));
  return record == node->second.end() ? nullptr : &record->second;
}

}  // namespace

bool User::IsDeviceLocked(const std::string& device_id) const {
  const std::lock_guard<std::mutex> hold(locked_lock_);
  return IsFlagSet(locked_devices_, device_id);
}

void User::SetDeviceLocked(const std::string& device_id, bool locked, bool keep_existing) {
  const std::lock_guard<std::mutex> hold(locked_lock_);
  if (keep_existing) {
    // emplace does nothing when the device has an entry, even a false one: after a stored false, a
    // call with true and keep_existing leaves the device unlocked.
    locked_devices_.emplace(device_id, locked);
  } else {
    // Unlocking stores false and does not erase the entry, so a later keep_existing call still
    // finds a decision to respect.
    locked_devices_[device_id] = locked;
  }
}

bool User::IsDeviceShared(const std::string& device_id) const {
  const std::lock_guard<std::mutex> hold(shared_lock_);
  return IsFlagSet(shared_devices_, device_id);
}

void User::SetDeviceShared(const std::string& device_id, bool shared) {
  const std::lock_guard<std::mutex> hold(shared_lock_);
  shared_devices_[device_id] = shared;
}

std::string User::GetDeviceDescription(const std::string& device_id) {
  const std::lock_guard<std::mutex> hold(descriptions_lock_);
  // operator[] adds an empty entry for an unknown device, so this getter cannot be const.
  // BuildTables keeps such entries out of the record.
  return device_descriptions_[device_id];
}

void User::SetDeviceDescription(const std::string& device_id, const std::string& description) {
  const std::lock_guard<std::mutex> hold(descriptions_lock_);
  device_descriptions_[device_id] = description;
}

int32_t User::GetDisconnectTimeout(const std::string& device_id) const {
  const std::lock_guard<std::mutex> hold(timeouts_lock_);
  const auto found = disconnect_timeouts_.find(device_id);
  // An unknown device and a stored 0 give the same answer.
  return found == disconnect_timeouts_.end() ? 0 : found->second;
}

void User::SetDisconnectTimeout(const std::string& device_id, int32_t timeout) {
  const std::lock_guard<std::mutex> hold(timeouts_lock_);
  disconnect_timeouts_[device_id] = timeout;
}

void User::AddPendingConnection(const Json::Value& request, const std::string& device_id,
                                const std::string& server_node_id, const std::string& compression,
                                const std::string& relay_id, bool keep_device) {
  // The record is built before the lock is taken, so the lock covers only the move into the table.
  Json::Value record(Json::objectValue);
  record["info"] = request.isObject() ? request["info"] : Json::Value();
  record["devid"] = device_id;
  record["nid_server"] = server_node_id;
  record["zip"] = compression;
  record["redid"] = relay_id;
  record[kRetries] = 0;
  if (keep_device) record["keepdev"] = true;
  const std::lock_guard<std::mutex> hold(pending_lock_);
  // Replaces a record of the same node and reduced id as a whole, so its retries start at 0 again.
  // The full id, serial included, survives only in "devid".
  pending_connections_[server_node_id][USB::DeviceIdWithoutSerial(device_id)] = std::move(record);
}

bool User::GetPendingConnection(const std::string& device_id, const std::string& node_id,
                                Json::Value& record) const {
  // Reset before the search, so on a miss the caller gets an empty object and not its old
  // contents.
  record = Json::Value(Json::objectValue);
  const std::lock_guard<std::mutex> hold(pending_lock_);
  const Json::Value* stored = FindPending(pending_connections_, device_id, node_id);
  if (stored == nullptr) return false;
  record = *stored;
  return true;
}

// The keys of the result are reduced ids.
User::Records User::GetPendingConnections(const std::string& node_id) const {
  const std::lock_guard<std::mutex> hold(pending_lock_);
  const auto node = pending_connections_.find(node_id);
  return node == pending_connections_.end() ? Records() : node->second;
}

// Changes two members in place. The retry count and the rest of the record stay, which adding the
// connection again would not preserve.
bool User::UpdatePendingConnection(const std::string& device_id, const std::string& node_id,
                                   const std::string& compression, const std::string& relay_id) {
  const std::lock_guard<std::mutex> hold(pending_lock_);
  Json::Value* stored = FindPending(pending_connections_, device_id, node_id);
  if (stored == nullptr) return false;
  (*stored)["zip"] = compression;
  (*stored)["redid"] = relay_id;
  return true;
}

int32_t User::IncrementPendingRetries(const std::string& device_id, const std::string& node_id) {
  const std::lock_guard<std::mutex> hold(pending_lock_);
  Json::Value* stored = FindPending(pending_connections_, device_id, node_id);
  if (stored == nullptr) return 0;
  // IntOf gives 0 for a missing or textual count, so a stored "2" becomes 1 here and not 3. Since
  // adding a record starts it at 0, its first increment returns 1, and 0 is left to mean that
  // there is no such record.
  const int32_t retries = IntOf((*stored)[kRetries]) + 1;
  (*stored)[kRetries] = retries;
  return retries;
}

void User::RemovePendingConnection(const std::string& device_id, const std::string& node_id) {
  const std::lock_guard<std::mutex> hold(pending_lock_);
  const auto node = pending_connections_.find(node_id);
  if (node != pending_connections_.end()) node->second.erase(USB::DeviceIdWithoutSerial(device_id));
}

std::string User::GetComportVirtualName(const std::string& device_id, const std::string& node_id) const {
  const std::lock_guard<std::mutex> hold(comport_lock_);
  if (const auto node = comport_virtual_names_.find(node_id); node != comport_virtual_names_.end()) {
    if (const auto name = node->second.find(device_id); name != node->second.end()) return name->second;
  }
  // Without a stored name, "COM/COM7" gives "COM7". An id that names no COM port gives "".
  std::string port_name;
  COM::ParseDeviceId(device_id, port_name);
  return port_name;
}

void User::SetComportVirtualName(const std::string& device_id, const std::string& node_id,
                                 const std::string& name) {
  const std::lock_guard<std::mutex> hold(comport_lock_);
  // This adds the node even when a name is only being removed. Such an empty node is written as an
  // empty object and skipped at the next load.
  Names& names = comport_virtual_names_[node_id];
  if (name.empty()) {
    names.erase(device_id);
  } else {
    names[device_id] = name;
  }
}

void User::SetInvite(const std::string& device_id, const std::string& recipient, const Json::Value& invite) {
  const std::lock_guard<std::mutex> hold(invites_lock_);
  // Stored as given, whatever its kind; the searches and filters cope with values that are not
  // objects.
  invites_[device_id][recipient] = invite;
}

void User::RemoveInvite(const std::string& invite_id) {
  const std::lock_guard<std::mutex> hold(invites_lock_);
  // Only the recipient's entry goes. The device stays as a key, possibly with no recipients.
  WithInvite(invites_, invite_id, [](Records& recipients, Records::iterator found) { recipients.erase(found); });
}

// The invitation is kept, and still saved, but moves from the result of GetActiveInvites to that
// of GetDeletedInvites.
void User::FlagInviteDeleted(const std::string& invite_id) {
  const std::lock_guard<std::mutex> hold(invites_lock_);
  WithInvite(invites_, invite_id,
             [](Records&, Records::iterator found) { found->second[kInviteState] = kDeleted; });
}

User::RecordTable User::GetActiveInvites() const {
  const std::lock_guard<std::mutex> hold(invites_lock_);
  RecordTable active;
  for (const auto& [device_id, recipients] : invites_) {
    for (const auto& [recipient, invite] : recipients) {
      // The device's entry in `active` is made by its first active invitation, so no device
      // appears with an empty list.
      if (!IsDeleted(invite)) active[device_id][recipient] = invite;
    }
  }
  return active;
}

User::Records User::GetDeletedInvites(const std::string& device_id) const {
  const std::lock_guard<std::mutex> hold(invites_lock_);
  Records deleted;
  if (const auto device = invites_.find(device_id); device != invites_.end()) {
    for (const auto& [recipient, invite] : device->second) {
      if (IsDeleted(invite)) deleted[recipient] = invite;
    }
  }
  return deleted;
}

bool User::UpdateNodeName(const std::string& node_id, const std::string& name) {
  const std::lock_guard<std::mutex> hold(node_names_lock_);
  const auto found = node_names_.find(node_id);
  // Writing the same name again must not raise the version, or NodeNamesChanged would report a
  // change that is none.
  if (found != node_names_.end() && found->second == name) return false;
  node_names_[node_id] = name;
  ++node_names_version_;
  return true;
}

bool User::NodeNamesChanged() const {
  const std::lock_guard<std::mutex> hold(node_names_lock_);
  // The two are equal once Save has marked the version it stored.
  return node_names_version_ != saved_node_names_version_;
}

}  // namespace tarvo::Settings
