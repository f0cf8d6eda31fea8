/*
 * Keeps invitations in a two-level map, by device and then by addressee, and turns one device's
 * entries into JSON. Each method holds lock_ while it touches the map and hands out copies, so no
 * caller keeps a reference into it.
 */
#include "common/Session/InvitationTable.h"

namespace tarvo::SessionParts {

void InvitationTable::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  table_.clear();
}

void InvitationTable::Set(const std::string& device_id, const std::string& addressee, const std::string& invite_id,
                          const std::string& status) {
  std::lock_guard<std::mutex> hold(lock_);
  // Creates the device's inner map on first use; a repeated pair has its id and status replaced.
  table_[device_id][addressee] = Invitation{invite_id, status};
}

void InvitationTable::Erase(const std::string& device_id, const std::string& addressee) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto device = table_.find(device_id);
  if (device == table_.end()) return;
  device->second.erase(addressee);
  // A device goes with its last addressee, so table_ holds no empty inner maps.
  if (device->second.empty()) table_.erase(device);
}

bool InvitationTable::Has(const std::string& device_id, const std::string& addressee) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto device = table_.find(device_id);
  return device != table_.end() && device->second.count(addressee) != 0;
}

Json::Value InvitationTable::List(const std::string& device_id) {
  Json::Value invites(Json::arrayValue);
  std::lock_guard<std::mutex> hold(lock_);
  const auto device = table_.find(device_id);
  if (device == table_.end()) return invites;
  for (const auto& [addressee, invitation] : device->second) {
    Json::Value item(Json::objectValue);
    item["invid"] = invitation.id;
    item["to"] = addressee;
    item["st"] = invitation.status;
    invites.append(item);
  }
  return invites;
}

}  // namespace tarvo::SessionParts
