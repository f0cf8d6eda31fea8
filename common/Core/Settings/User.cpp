/*
 * Loads and saves one user's record inside the registry value "users", a JSON object that maps a
 * user name to an object with the current "email" and one record per e-mail address. The
 * constructor reads the record and spreads it over scalars and tables that have their own locks.
 * Save gathers them again, one lock at a time, and replaces the record under a lock that all users
 * share. The identity is sealed in the record and open in memory.
 */
#include "common/Core/Settings/User.h"

#include <utility>

#include "common/Core/Config/Config.h"
#include "common/Core/Logging.h"
#include "common/Core/Settings/StoredIdentity.h"
#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Settings/StoredJson.h"
#include "common/Core/Settings/UserCache.h"
#include "common/Core/System/SystemInfo.h"
#include "tolmusb/deviceid/UsbDeviceId.h"

namespace tarvo::Settings {
namespace {

constexpr char kUsersValue[] = "users";
constexpr char kEmptyUsers[] = "{}";
// The mappings text that means none: Load fills it in when nothing is stored, and BuildScalars
// leaves it out of the record.
constexpr char kNoMappings[] = "[]";

constexpr char kEmail[] = "email";
constexpr char kIdUser[] = "id_user";
constexpr char kHid[] = "hid";
constexpr char kNodeName[] = "nodename";
constexpr char kIdent[] = "ident";
constexpr char kP2PPort[] = "p2p_port";
constexpr char kActivity[] = "activity";
constexpr char kNodeId[] = "node_id";
constexpr char kMappingsDb[] = "mappings_db";
constexpr char kLockedDevices[] = "locked_devices";
constexpr char kSharedDevices[] = "shared_devices";
constexpr char kDeviceDescriptions[] = "device_descriptions";
constexpr char kDisconnectTimeouts[] = "disconnect_timeouts";
constexpr char kPendingConnections[] = "pending_connections";
constexpr char kComportVirtualNames[] = "comport_virtual_names";
constexpr char kInvites[] = "invites";
constexpr char kNodeNames[] = "node_names";

// The lock belongs to the user cache and not to one User, because the users share a single
// registry value: changing one record means rewriting the text that holds them all.
std::mutex& UsersLock() { return UserCache::Instance().users_lock(); }

// The return value is copied before `hold` is released, so a caller never sees a member half
// changed by a setter.
template <typename T>
T Copy(std::mutex& lock, const T& member) {
  const std::lock_guard<std::mutex> hold(lock);
  return member;
}

template <typename T>
void Assign(std::mutex& lock, T& member, const T& value) {
  const std::lock_guard<std::mutex> hold(lock);
  member = value;
}

// Each member of a stored object with at least one member, converted.
template <typename Table, typename Convert>
void LoadFlatTable(const Json::Value& stored, Table& table, Convert convert) {
  // A missing member, or one of another kind, leaves the table as it is.
  if (!IsFilledObject(stored)) return;
  for (auto it = stored.begin(); it != stored.end(); ++it) table[it.name()] = convert(*it);
}

// Hands `put` each inner member of the outer members that are objects with
// members.
template <typename Put>
void LoadNestedTable(const Json::Value& stored, Put put) {
  if (!IsFilledObject(stored)) return;
  for (auto outer = stored.begin(); outer != stored.end(); ++outer) {
    if (!IsFilledObject(*outer)) continue;
    for (auto inner = outer->begin(); inner != outer->end(); ++inner) put(outer.name(), inner.name(), *inner);
  }
}

template <typename Table, typename Convert>
void BuildFlatMember(const Table& table, const char* name, Json::Value& record, Convert convert) {
  // An empty table writes no member at all, which loads as an empty table again.
  if (table.empty()) return;
  Json::Value& member = record[name] = Json::Value(Json::objectValue);
  for (const auto& [key, value] : table) member[key] = convert(value);
}

template <typename Table>
void BuildNestedMember(const Table& table, const char* name, Json::Value& record) {
  if (table.empty()) return;
  Json::Value& member = record[name] = Json::Value(Json::objectValue);
  for (const auto& [outer, inner] : table) {
    // A node whose records were all removed is still written, as an empty
    // object; the next load drops it.
    Json::Value& written = member[outer] = Json::Value(Json::objectValue);
    for (const auto& [key, value] : inner) written[key] = value;
  }
}

}  // namespace

User::User(const std::string& user_name, const std::string& email) : user_name_(user_name) {
  // LoadRecord has released the users lock by the time Load takes this object's own locks, so the
  // two kinds are not nested here.
  Load(LoadRecord(user_name, email));
}

User::~User() = default;

std::shared_ptr<User> User::Get(const std::string& user_name, const std::string& email) {
  return UserCache::Instance().Get(user_name, email);
}

// Callers hold UsersLock(). An unreadable text gives false just as an empty one does, since both
// parse to an empty object.
bool User::LoadUsersValue(Json::Value& users) {
  users = ParseStoredObject(Core::Config::GetUtf8CStr(kUsersValue, kEmptyUsers));
  return !users.empty();
}

Json::Value User::LoadRecord(const std::string& user_name, const std::string& email) {
  const std::lock_guard<std::mutex> hold(UsersLock());
  Json::Value users;
  if (!LoadUsersValue(users)) return Json::Value(Json::objectValue);
  // The const lookup returns null for an unknown name; the non-const one would insert the name
  // into `users`.
  const Json::Value& user = std::as_const(users)[user_name];
  if (!user.isObject()) return Json::Value(Json::objectValue);
  // An empty e-mail selects the address saved last. With {"amy":{"email":"a@x","a@x":{...}}}, the
  // call ("amy", "") reads "a@x" and returns the record under that key. Without an "email" text
  // the key is "".
  const Json::Value& record = user[email.empty() ? TextOf(user[kEmail]) : email];
  return record.isObject() ? record : Json::Value(Json::objectValue);
}

bool User::StoreRecord(const std::string& user_name, const Json::Value& record) {
  const std::lock_guard<std::mutex> hold(UsersLock());
  Json::Value users;
  // The result does not matter here: the user's entry is created below even when the object is
  // empty.
  LoadUsersValue(users);
  Json::Value& user = users[user_name];
  // The lookup above has added null for a new user. That null, or a stored value of another kind,
  // becomes an object before members are set on it.
  if (!user.isObject()) user = Json::Value(Json::objectValue);
  const std::string email = TextMember(record, kEmail);
  user[kEmail] = email;
  // Records under the user's other addresses stay in place, so loading with an earlier address
  // still finds its settings.
  user[email] = record;
  return StoreText(kUsersValue, Core::JsonText::WriteCompact(users));
}

std::vector<std::string> User::ListUserNames() {
  const std::lock_guard<std::mutex> hold(UsersLock());
  Json::Value users;
  LoadUsersValue(users);
  return users.getMemberNames();
}

// Each block takes one lock and releases it before the next. The tables are added to and not
// cleared first, so entries from before a second call would survive; the constructor calls this on
// a fresh object.
void User::Load(const Json::Value& record) {
  {
    const std::lock_guard<std::mutex> hold(scalar_lock_);
    email_ = TextOf(record[kEmail]);
    id_user_ = TextOf(record[kIdUser]);
    hid_ = TextOf(record[kHid]);
    node_name_ = TextOf(record[kNodeName]);
    node_id_ = TextOf(record[kNodeId]);
    // Only the low 16 bits are kept: a stored 65616 (65536 + 80) loads as port 80.
    p2p_port_ = static_cast<uint16_t>(UnsignedOf(record[kP2PPort]) & 0xFFFF);
    activity_ = BoolOf(record[kActivity]);
    mappings_db_ = TextOf(record[kMappingsDb]);
    if (mappings_db_.empty()) mappings_db_ = kNoMappings;
    stored_ident_ = TextOf(record[kIdent]);
    // A stored identity that cannot be opened leaves ident_ empty and its
    // text in stored_ident_, for saving to write back unchanged.
    if (!stored_ident_.empty() && OpenIdentity(stored_ident_, ident_) && ident_ == stored_ident_) {
      // OpenIdentity hands a PEM text back unchanged, so equal texts mean it was stored unsealed.
      // An empty stored_ident_ beside a filled ident_ is what makes BuildScalars seal it.
      stored_ident_.clear();  // a plain identity of old: sealed at the next save
    }
  }
  {
    const std::lock_guard<std::mutex> hold(locked_lock_);
    LoadFlatTable(record[kLockedDevices], locked_devices_, BoolOf);
  }
  {
    const std::lock_guard<std::mutex> hold(shared_lock_);
    LoadFlatTable(record[kSharedDevices], shared_devices_, BoolOf);
  }
  {
    const std::lock_guard<std::mutex> hold(descriptions_lock_);
    LoadFlatTable(record[kDeviceDescriptions], device_descriptions_, TextOf);
  }
  {
    const std::lock_guard<std::mutex> hold(timeouts_lock_);
    LoadFlatTable(record[kDisconnectTimeouts], disconnect_timeouts_, IntOf);
  }
  {
    const std::lock_guard<std::mutex> hold(pending_lock_);
    // Keys are reduced on the way in, because the operations look records up by the reduced id. Of
    // two stored keys that differ only in the serial number, the later one overwrites the earlier.
    LoadNestedTable(record[kPendingConnections],
                    [this](const std::string& node, const std::string& device, const Json::Value& value) {
                      // The operations on a connection record expect an object.
                      if (value.isObject()) pending_connections_[node][USB::DeviceIdWithoutSerial(device)] = value;
                    });
  }
  {
    const std::lock_guard<std::mutex> hold(comport_lock_);
    LoadNestedTable(record[kComportVirtualNames],
                    [this](const std::string& node, const std::string& device, const Json::Value& value) {
                      // Unlike pending connections, this table keeps the full device id as its
                      // key.
                      comport_virtual_names_[node][device] = TextOf(value);
                    });
  }
  {
    const std::lock_guard<std::mutex> hold(invites_lock_);
    LoadNestedTable(record[kInvites],
                    [this](const std::string& device, const std::string& recipient, const Json::Value& value) {
                      // An invitation of another kind is dropped here, so it does not survive a
                      // save and reload.
                      if (value.isObject()) invites_[device][recipient] = value;
                    });
  }
  {
    // The table is filled directly and not through UpdateNodeName, so loaded names do not raise
    // the version and do not count as changed.
    const std::lock_guard<std::mutex> hold(node_names_lock_);
    LoadFlatTable(record[kNodeNames], node_names_, TextOf);
  }
}

// save_lock_ covers building and storing together; otherwise a record built earlier could be
// stored after a newer one. The record is not one snapshot, though: a setter that runs between two
// build steps may or may not be in it.
bool User::Save() {
  const std::lock_guard<std::mutex> saving(save_lock_);
  Json::Value record(Json::objectValue);
  // An identity that cannot be sealed stops the save before anything is written, so the record in
  // the registry stays as it was.
  if (!BuildScalars(record)) return false;
  BuildTables(record);
  // The version is read under the same lock as the names and marked only after the store succeeds.
  // If the names are at version 5 when copied and a change makes it 6 during the store, 5 is
  // marked and NodeNamesChanged still says true.
  const uint64_t node_names_version = BuildNodeNames(record);
  if (!StoreRecord(user_name_, record)) return false;
  MarkNodeNamesSaved(node_names_version);
  return true;
}

bool User::BuildScalars(Json::Value& record) {
  const std::lock_guard<std::mutex> hold(scalar_lock_);
  // Seals only when no sealed text is at hand. The result stays in stored_ident_, so later saves
  // write the same text without sealing again, until SetIdent clears it.
  if (!ident_.empty() && stored_ident_.empty() && !SealIdentity(ident_, stored_ident_)) return false;
  record[kEmail] = email_;
  record[kIdUser] = id_user_;
  if (!hid_.empty()) record[kHid] = hid_;
  if (!node_name_.empty()) record[kNodeName] = node_name_;
  if (!stored_ident_.empty()) record[kIdent] = stored_ident_;
  record[kP2PPort] = Json::UInt(p2p_port_);
  record[kActivity] = activity_;
  record[kNodeId] = node_id_;
  if (!mappings_db_.empty() && mappings_db_ != kNoMappings) record[kMappingsDb] = mappings_db_;
  return true;
}

void User::BuildTables(Json::Value& record) const {
  // One generic converter serves the flag, text and timeout tables, since JsonCpp has a
  // constructor for each of these kinds.
  const auto as_is = [](const auto& value) { return Json::Value(value); };
  {
    const std::lock_guard<std::mutex> hold(locked_lock_);
    BuildFlatMember(locked_devices_, kLockedDevices, record, as_is);
  }
  {
    const std::lock_guard<std::mutex> hold(shared_lock_);
    BuildFlatMember(shared_devices_, kSharedDevices, record, as_is);
  }
  {
    const std::lock_guard<std::mutex> hold(descriptions_lock_);
    // Asking for an unknown description leaves an empty entry in the table, so empty ones are
    // filtered out here. If none is left, BuildFlatMember writes no member.
    Names described;
    for (const auto& [device, description] : device_descriptions_) {
      if (!description.empty()) described[device] = description;
    }
    BuildFlatMember(described, kDeviceDescriptions, record, as_is);
  }
  {
    const std::lock_guard<std::mutex> hold(timeouts_lock_);
    BuildFlatMember(disconnect_timeouts_, kDisconnectTimeouts, record, as_is);
  }
  {
    const std::lock_guard<std::mutex> hold(pending_lock_);
    BuildNestedMember(pending_connections_, kPendingConnections, record);
  }
  {
    const std::lock_guard<std::mutex> hold(comport_lock_);
    BuildNestedMember(comport_virtual_names_, kComportVirtualNames, record);
  }
  {
    const std::lock_guard<std::mutex> hold(invites_lock_);
    BuildNestedMember(invites_, kInvites, record);
  }
}

uint64_t User::BuildNodeNames(Json::Value& record) const {
  const std::lock_guard<std::mutex> hold(node_names_lock_);
  BuildFlatMember(node_names_, kNodeNames, record, [](const std::string& name) { return Json::Value(name); });
  return node_names_version_;
}

// Only raises the mark, so an older version cannot undo a newer one.
void User::MarkNodeNamesSaved(uint64_t version) {
  const std::lock_guard<std::mutex> hold(node_names_lock_);
  // A name changed while the record was being stored stays unsaved.
  if (version > saved_node_names_version_) saved_node_names_version_ = version;
}

// Needs no lock: user_name_ is set in the constructor and the methods here do not change it.
std::string User::GetName() const { return user_name_; }

std::string User::GetEmail() const { return Copy(scalar_lock_, email_); }
// The setters change memory only. After a new e-mail, the next Save writes the whole record under
// the new address and points "email" at it; the record under the old address remains.
void User::SetEmail(const std::string& email) { Assign(scalar_lock_, email_, email); }
std::string User::GetIdUser() const { return Copy(scalar_lock_, id_user_); }
void User::SetIdUser(const std::string& id_user) { Assign(scalar_lock_, id_user_, id_user); }
std::string User::GetHid() const { return Copy(scalar_lock_, hid_); }
void User::SetHid(const std::string& hid) { Assign(scalar_lock_, hid_, hid); }
std::string User::GetNodeId() const { return Copy(scalar_lock_, node_id_); }
void User::SetNodeId(const std::string& node_id) { Assign(scalar_lock_, node_id_, node_id); }
uint16_t User::GetP2PPort() const { return Copy(scalar_lock_, p2p_port_); }
void User::SetP2PPort(uint16_t port) { Assign(scalar_lock_, p2p_port_, port); }
bool User::GetActivity() const { return Copy(scalar_lock_, activity_); }
void User::SetActivity(bool activity) { Assign(scalar_lock_, activity_, activity); }
std::string User::GetMappingsDb() const { return Copy(scalar_lock_, mappings_db_); }
void User::SetMappingsDb(const std::string& mappings) { Assign(scalar_lock_, mappings_db_, mappings); }
void User::SetNodeName(const std::string& node_name) { Assign(scalar_lock_, node_name_, node_name); }

// The host name is only the answer given. node_name_ stays empty, so Save does not turn the
// fallback into a stored name.
std::string User::GetNodeName() const {
  std::string node_name = Copy(scalar_lock_, node_name_);
  return node_name.empty() ? Core::Tools::GetHostName() : node_name;
}

std::string User::GetIdent() const { return Copy(scalar_lock_, ident_); }

// Setting the same non-empty identity keeps the sealed text, and no new sealing is needed. A
// different one clears it, so the next save seals afresh. An empty one clears both, and the next
// save writes no identity.
void User::SetIdent(const std::string& ident) {
  const std::lock_guard<std::mutex> hold(scalar_lock_);
  // Setting the identity, even to the one it holds when that is empty, is
  // the caller's decision about the stored one: it is no longer kept.
  if (ident.empty() || ident != ident_) stored_ident_.clear();
  ident_ = ident;
}

}  // namespace tarvo::Settings
