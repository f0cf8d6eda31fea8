#include "tools/account-server/StateFile.h"


#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/JSON/Helpers.h"
#include "tools/account-server/AtomicFile.h"

namespace tarvo::AccountServer {
namespace {

constexpr int kStateVersion = 1;

Json::Value SerialJson(const IssuedSerial& serial) {
  Json::Value value;
  value["serial"] = serial.serial;
  value["expires"] = static_cast<Json::Int64>(serial.expires);
  return value;
}

IssuedSerial SerialFrom(const Json::Value& value) {
  return IssuedSerial{value["serial"].asInt(), value["expires"].asInt64()};
}

Json::Value NodeJson(const Node& node) {
  Json::Value value;
  value["nid"] = node.nid;
  value["uid"] = node.uid;
  value["hid"] = node.hid;
  value["name"] = node.name;
  value["platform"] = node.platform;
  value["supported"] = node.supported;
  value["certificate"] = SerialJson(node.certificate);
  value["older_certificates"] = Json::Value(Json::arrayValue);
  for (const IssuedSerial& older : node.older_certificates) value["older_certificates"].append(SerialJson(older));
  // A restart leaves every node offline until it signs in again.
  value["st"] = node.st == "del" ? "del" : "off";
  value["devs"] = node.devs;
  value["addr"] = Json::Value(Json::arrayValue);
  for (const std::string& address : node.addr) value["addr"].append(address);
  value["udp"] = node.udp;
  value["direct"] = node.direct;
  return value;
}

Node NodeFrom(const Json::Value& value) {
  Node node;
  node.nid = value["nid"].asString();
  node.uid = value["uid"].asString();
  node.hid = value["hid"].asString();
  node.name = value["name"].asString();
  node.platform = value["platform"].asString();
  node.supported = value["supported"].isArray() ? value["supported"] : Json::Value(Json::arrayValue);
  node.certificate = SerialFrom(value["certificate"]);
  for (const Json::Value& older : value["older_certificates"]) node.older_certificates.push_back(SerialFrom(older));
  node.st = value["st"].asString();
  node.devs = value["devs"].isObject() ? value["devs"] : Json::Value(Json::objectValue);
  for (const Json::Value& address : value["addr"]) node.addr.insert(address.asString());
  node.udp = value["udp"].asBool();
  node.direct = value["direct"].isObject() ? value["direct"] : Json::Value(Json::objectValue);
  return node;
}

}  // namespace

Json::Value StateToJson(const AccountModel& model, StateView view) {
  Json::Value state;
  state["version"] = kStateVersion;
  state["accounts"] = Json::Value(Json::arrayValue);
  for (const auto& [uid, account] : model.accounts()) {
    Json::Value value;
    value["uid"] = account.uid;
    value["email"] = account.email;
    if (view == StateView::kComplete) value["password_hash"] = account.password_hash;
    value["confirmed"] = account.confirmed;
    value["rev"] = static_cast<Json::Int64>(account.rev);
    state["accounts"].append(value);
  }
  state["keys"] = Json::Value(Json::arrayValue);
  for (const auto& [text, key] : model.keys()) {
    Json::Value value;
    value["key"] = view == StateView::kComplete ? key.key : std::string("***");
    value["uid"] = key.uid;
    value["state"] = KeyStateName(key.state);
    state["keys"].append(value);
  }
  state["nodes"] = Json::Value(Json::arrayValue);
  for (const auto& [nid, node] : model.nodes()) {
    Json::Value value = NodeJson(node);
    if (view == StateView::kWithoutSecrets) value["st"] = node.st;
    state["nodes"].append(value);
  }
  state["invitations"] = Json::Value(Json::arrayValue);
  for (const auto& [invid, invitation] : model.invitations()) {
    Json::Value value;
    value["invid"] = invitation.invid;
    value["nid"] = invitation.nid;
    value["devid"] = invitation.devid;
    value["touid"] = invitation.touid;
    value["st"] = invitation.st;
    state["invitations"].append(value);
  }
  // The counters are kept so that ids are never handed out twice.
  state["counters"]["uid"] = static_cast<Json::UInt64>(model.counters().uid);
  state["counters"]["nid"] = static_cast<Json::UInt64>(model.counters().nid);
  state["counters"]["invid"] = static_cast<Json::UInt64>(model.counters().invid);
  return state;
}

bool StateFromJson(const Json::Value& state, AccountModel& model, std::string& error) {
  if (!state.isObject() || state["version"].asInt() != kStateVersion || !state["accounts"].isArray() ||
      !state["nodes"].isArray() || !state["invitations"].isArray() || !state["keys"].isArray() ||
      !state["counters"].isObject()) {
    error = "not a state file of this server";
    return false;
  }
  for (const Json::Value& value : state["accounts"]) {
    Account account;
    account.uid = value["uid"].asString();
    account.email = value["email"].asString();
    account.password_hash = value["password_hash"].asString();
    account.confirmed = value["confirmed"].asBool();
    account.rev = value["rev"].asInt64();
    model.Restore(std::move(account));
  }
  for (const Json::Value& value : state["keys"]) {
    KeyState key_state = KeyState::kValid;
    ParseKeyState(value["state"].asString(), key_state);
    model.AddKey(value["key"].asString(), value["uid"].asString(), key_state);
  }
  for (const Json::Value& value : state["nodes"]) model.Restore(NodeFrom(value));
  for (const Json::Value& value : state["invitations"]) {
    Invitation invitation;
    invitation.invid = value["invid"].asString();
    invitation.nid = value["nid"].asString();
    invitation.devid = value["devid"].asString();
    invitation.touid = value["touid"].asString();
    invitation.st = value["st"].asString();
    model.Restore(std::move(invitation));
  }
  model.counters().uid = state["counters"]["uid"].asUInt64();
  model.counters().nid = state["counters"]["nid"].asUInt64();
  model.counters().invid = state["counters"]["invid"].asUInt64();
  return true;
}

bool WriteStateFile(const std::string& path, const AccountModel& model, std::string& error) {
  const std::string text = JSON::ToStyledString(StateToJson(model, StateView::kComplete));
  if (!WriteFileAtomically(path, text, 0600)) {
    error = "cannot write the state file " + path;
    return false;
  }
  return true;
}

bool ReadStateFile(const std::string& path, AccountModel& model, std::string& error) {
  std::ifstream file(path);
  if (!file) return errno == ENOENT || (error = "cannot read " + path, false);
  std::ostringstream text;
  text << file.rdbuf();
  Json::Value state;
  if (!JSON::Parse(text.str(), state)) {
    error = path + " is not JSON";
    return false;
  }
  return StateFromJson(state, model, error);
}

}  // namespace tarvo::AccountServer
