#pragma once

#include <json/value.h>

#include <string>

#include "tools/account-server/AccountModel.h"

// The model as JSON: accounts (with password hashes, never passwords),
// access keys, nodes, invitations and the id counters. Links and who is
// online are not kept: after a restart every node is offline.
namespace tarvo::AccountServer {

enum class StateView { kComplete, kWithoutSecrets };

Json::Value StateToJson(const AccountModel& model, StateView view);
// Replaces the model's records with those of `state`; false, with `error`,
// when it is not a state of this form.
bool StateFromJson(const Json::Value& state, AccountModel& model, std::string& error);

// Written to a temporary file in the same folder, flushed, then renamed over
// the old one, readable by the owner only.
bool WriteStateFile(const std::string& path, const AccountModel& model, std::string& error);
// A missing file is an empty state (true).
bool ReadStateFile(const std::string& path, AccountModel& model, std::string& error);

}  // namespace tarvo::AccountServer
