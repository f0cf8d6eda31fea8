#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The service's persistent state of one signed-in account on this computer.
// All records live as one JSON object in the registry value "users": per
// user name, "email" (the e-mail saved last) and one record per e-mail
// address that signed in there, so signing in again with an earlier account
// finds its identity and settings again. The node identity is stored only
// sealed with the machine's data protection.
//
// Records are shared (daemon, sessions, control endpoint) through the
// process-wide cache and may be used from any thread: every member is read
// and written under its own lock (one for the scalars, one per table), and
// getters return copies. Setters never save; the caller saves when it wants a
// change kept. Saves of one record are serialised; two records of one user
// (an old one still held, a fresh one from the cache) save independently,
// and the later save wins for the record.
namespace tarvo::Settings {

class UserCache;

class User {
 public:
  using DeviceFlags = std::map<std::string, bool>;
  using Records = std::map<std::string, Json::Value>;        // key -> JSON object
  using RecordTable = std::map<std::string, Records>;         // outer key -> inner key -> object
  using Names = std::map<std::string, std::string>;
  using NameTable = std::map<std::string, Names>;

  virtual ~User();
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  // --- Cache and persistence -------------------------------------------

  // The cached record of `user_name`; a new one is loaded when there is
  // none, or when the cached one's e-mail differs from `email` (an empty
  // `email` differs from any other, so it always loads afresh). Holders of
  // a replaced record keep it, separate from the new one.
  static std::shared_ptr<User> Get(const std::string& user_name, const std::string& email);

  // Writes the whole record into "users" under its e-mail and points the
  // user's "email" at it. False, with nothing written, when the identity
  // could not be sealed; false when the registry did not take the write.
  // The record stays in memory either way, and a later save tries again.
  bool Save();

  // The user names stored in "users", ascending.
  static std::vector<std::string> ListUserNames();
  // Reads "users" into `users` (an empty object when the value is missing
  // or not an object) and tells whether it has a member. The caller holds
  // the users lock.
  static bool LoadUsersValue(Json::Value& users);
  // The stored record object of (user name, e-mail; an empty e-mail means
  // the one saved last); an empty object when there is none.
  static Json::Value LoadRecord(const std::string& user_name, const std::string& email);
  // Stores `record` under the user's member named by its "email" and
  // points the user's "email" at it. False when the registry did not take it.
  static bool StoreRecord(const std::string& user_name, const Json::Value& record);

  // --- Scalar members ---------------------------------------------------

  std::string GetName() const;
  std::string GetEmail() const;
  void SetEmail(const std::string& email);
  std::string GetIdUser() const;
  void SetIdUser(const std::string& id_user);
  // When not empty, the hardware id sent at sign-in (the service's test mode).
  std::string GetHid() const;
  void SetHid(const std::string& hid);
  // The computer's name while no node name is stored.
  std::string GetNodeName() const;
  void SetNodeName(const std::string& node_name);
  // The node identity: certificate chain and private key as one PEM text.
  // Empty when there is none or when the stored one cannot be opened; in
  // the latter case saving keeps the stored text until SetIdent is called.
  std::string GetIdent() const;
  void SetIdent(const std::string& ident);
  std::string GetNodeId() const;
  void SetNodeId(const std::string& node_id);
  uint16_t GetP2PPort() const;
  void SetP2PPort(uint16_t port);
  bool GetActivity() const;
  void SetActivity(bool activity);
  // The port mappings last reported, a JSON array as text; "[]" for none.
  std::string GetMappingsDb() const;
  void SetMappingsDb(const std::string& mappings);

  // --- Logout reasons ("logout_reasons": user name -> reason) -----------

  void SetLogoutReason(const std::string& reason);
  // An empty reason removes the user's entry.
  static void StoreLogoutReason(const std::string& user_name, const std::string& reason);
  // The user's reason, removed as it is handed out: a second call gives "".
  static std::string TakeLogoutReason(const std::string& user_name);
  // The stored object, or an empty one. The caller holds the logout lock.
  static Json::Value LoadLogoutReasons();

  // --- Device tables (keyed by the device id as given) ------------------

  bool IsDeviceLocked(const std::string& device_id) const;
  // With `keep_existing`, a device that has an entry keeps it.
  void SetDeviceLocked(const std::string& device_id, bool locked, bool keep_existing);
  bool IsDeviceShared(const std::string& device_id) const;
  void SetDeviceShared(const std::string& device_id, bool shared);
  // A device without a description gets an empty entry (never saved).
  std::string GetDeviceDescription(const std::string& device_id);
  void SetDeviceDescription(const std::string& device_id, const std::string& description);
  int32_t GetDisconnectTimeout(const std::string& device_id) const;
  void SetDisconnectTimeout(const std::string& device_id, int32_t timeout);

  // --- Pending connections: server node -> device id without serial ----

  // Stores the connection record {"info", "devid", "nid_server", "zip",
  // "redid", "retries": 0 and "keepdev": true when asked}, replacing any.
  void AddPendingConnection(const Json::Value& request, const std::string& device_id,
                            const std::string& server_node_id, const std::string& compression,
                            const std::string& relay_id, bool keep_device);
  // Empties `record`, then copies the stored record into it; false when
  // there is none.
  bool GetPendingConnection(const std::string& device_id, const std::string& node_id, Json::Value& record) const;
  Records GetPendingConnections(const std::string& node_id) const;
  bool UpdatePendingConnection(const std::string& device_id, const std::string& node_id,
                               const std::string& compression, const std::string& relay_id);
  // The new count of reconnect attempts; 0 when there is no record.
  int32_t IncrementPendingRetries(const std::string& device_id, const std::string& node_id);
  // The node keeps its entry, possibly with no records.
  void RemovePendingConnection(const std::string& device_id, const std::string& node_id);

  // --- Virtual COM port names: node -> device id -> name ----------------

  // The stored name, else the port name of a "COM/" id, else "".
  std::string GetComportVirtualName(const std::string& device_id, const std::string& node_id) const;
  // An empty name removes the device's entry; the node's entry stays.
  void SetComportVirtualName(const std::string& device_id, const std::string& node_id, const std::string& name);

  // --- Invitations: device id -> recipient -> invitation object ---------

  void SetInvite(const std::string& device_id, const std::string& recipient, const Json::Value& invite);
  // The first invitation, in order of device and recipient, whose "invid"
  // is `invite_id`; the device keeps its entry.
  void RemoveInvite(const std::string& invite_id);
  // Sets "st" to "deleted" in that same first invitation.
  void FlagInviteDeleted(const std::string& invite_id);
  // Invitations whose "st" is not "deleted"; devices without any are left out.
  RecordTable GetActiveInvites() const;
  Records GetDeletedInvites(const std::string& device_id) const;

  // --- Names of the account's nodes -------------------------------------

  // False, changing nothing, when the node already has exactly this name.
  bool UpdateNodeName(const std::string& node_id, const std::string& name);
  // Whether a node name changed since the last save.
  bool NodeNamesChanged() const;

 private:
  friend class UserCache;

  User(const std::string& user_name, const std::string& email);

  void Load(const Json::Value& record);
  // False when the identity could not be sealed.
  bool BuildScalars(Json::Value& record);
  void BuildTables(Json::Value& record) const;
  // The version of the node names built, for MarkNodeNamesSaved.
  uint64_t BuildNodeNames(Json::Value& record) const;
  void MarkNodeNamesSaved(uint64_t version);

  const std::string user_name_;

  // Held for a whole save, so the record's saves reach the registry in the
  // order they took their snapshots: a slower save of an older snapshot
  // must not overwrite a newer one. Taken before every other lock.
  std::mutex save_lock_;

  mutable std::mutex scalar_lock_;
  std::string email_;
  std::string id_user_;
  std::string hid_;
  std::string node_name_;
  std::string ident_;
  // The stored "ident" text that goes with ident_: its sealed form, or,
  // while ident_ is empty because the stored one could not be opened, that
  // stored text, kept so that saving never loses the node's identity.
  std::string stored_ident_;
  std::string node_id_;
  uint16_t p2p_port_ = 0;
  bool activity_ = false;
  std::string mappings_db_;

  mutable std::mutex locked_lock_;
  DeviceFlags locked_devices_;
  mutable std::mutex shared_lock_;
  DeviceFlags shared_devices_;
  mutable std::mutex descriptions_lock_;
  Names device_descriptions_;
  mutable std::mutex timeouts_lock_;
  std::map<std::string, int32_t> disconnect_timeouts_;
  mutable std::mutex pending_lock_;
  RecordTable pending_connections_;
  mutable std::mutex comport_lock_;
  NameTable comport_virtual_names_;
  mutable std::mutex invites_lock_;
  RecordTable invites_;
  mutable std::mutex node_names_lock_;
  Names node_names_;
  // Counts the changes of the names; they changed since the last save while
  // it is ahead of the version saved. A failed save leaves them changed.
  uint64_t node_names_version_ = 0;
  uint64_t saved_node_names_version_ = 0;
};

}  // namespace tarvo::Settings
