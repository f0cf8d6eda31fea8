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
// Replaces the model's records with those of `state`; false, with `error`
// naming the first member of the wrong type, when it is not a state of this
// form. The model is left as it was then.
bool StateFromJson(const Json::Value& state, AccountModel& model, std::string& error);

// A missing file is an empty state (true).
bool ReadStateFile(const std::string& path, AccountModel& model, std::string& error);

}  // namespace tarvo::AccountServer
