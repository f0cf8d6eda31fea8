/*
 * Converts the account model to JSON and back, and loads it from a file. Writing walks the model's
 * maps and turns each record into an object; reading goes through MemberReader, which checks types
 * and supplies the error text, with a path such as nodes[0].certificate in it. Records are first
 * collected in a separate model that replaces the caller's only when the whole state has been
 * read, so a refusal half way changes nothing.
 */
#include "tools/account-server/StateFile.h"


#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "common/JSON/Helpers.h"
#include "tools/account-server/MemberReader.h"

namespace tarvo::AccountServer {
namespace {

// Written into each state and compared for equality on reading, so raising it makes this code
// refuse files already written with the old number.
constexpr int kStateVersion = 1;

Json::Value SerialJson(const IssuedSerial& serial) {
  Json::Value value;
  value["serial"] = serial.serial;
  value["expires"] = static_cast<Json::Int64>(serial.expires);
  return value;
}

// Reads one serial record, with a serial from 0 to INT32_MAX. An error already in `error` stays,
// so a caller can run several of these in a row and still report the earliest problem.
IssuedSerial SerialFrom(const Json::Value& value, const std::string& where, std::string& error) {
  MemberReader reader(value, where, true);
  const IssuedSerial serial{static_cast<int32_t>(reader.Integer("serial", 0, 0, INT32_MAX)),
                            reader.Integer("expires", 0, INT64_MIN, INT64_MAX)};
  if (error.empty()) error = reader.error();
  return serial;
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

// Fills a node even when something is wrong; the caller must look at `error` before using the
// result. Members are pulled through one reader, then the nested serials and addresses add their
// own checks.
Node NodeFrom(const Json::Value& value, const std::string& where, std::string& error) {
  MemberReader reader(value, where, true);
  Node node;
  node.nid = reader.Text("nid");
  node.uid = reader.Text("uid");
  node.hid = reader.Text("hid");
  node.name = reader.Text("name");
  node.platform = reader.Text("platform");
  node.supported = reader.Array("supported");
  node.st = reader.Text("st", "off");
  node.devs = reader.Object("devs");
  // Each device's record is read as an object when the model counts its
  // bytes: anything else would throw there.
  for (const std::string& devid : node.devs.getMemberNames()) {
    if (!node.devs[devid].isObject()) {
      reader.Fail("devs", "must hold an object for each device");
      break;
    }
  }
  node.udp = reader.Bool("udp", false);
  node.direct = reader.Object("direct");
  const Json::Value& addresses = reader.Array("addr");
  const Json::Value& older = reader.Array("older_certificates");
  const Json::Value& certificate = reader.Any("certificate");
  // Assigned before the nested serials are read: they only fill an empty `error`, so a problem in
  // the node's own members wins over one in its certificates.
  error = reader.error();
  node.certificate = SerialFrom(certificate, where + ".certificate", error);
  for (Json::ArrayIndex index = 0; index < older.size(); ++index) {
    node.older_certificates.push_back(
        SerialFrom(older[index], where + ".older_certificates[" + std::to_string(index) + "]", error));
  }
  for (const Json::Value& address : addresses) {
    if (!address.isString() && error.empty()) error = where + ": \"addr\" must hold texts";
    if (address.isString()) node.addr.insert(address.asString());
  }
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
    // The view without secrets masks the key text, as it leaves out the password hash above, but
    // keeps the entry with its owner and state.
    value["key"] = view == StateView::kComplete ? key.key : std::string("***");
    value["uid"] = key.uid;
    value["state"] = KeyStateName(key.state);
    state["keys"].append(value);
  }
  state["nodes"] = Json::Value(Json::arrayValue);
  for (const auto& [nid, node] : model.nodes()) {
    Json::Value value = NodeJson(node);
    // NodeJson has flattened every status but "del" to "off" for the file; this view gets the live
    // one back, so a signed-in node shows as "onl".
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

// Reads in two stages: the top-level lists and counters are checked first, then each list record
// by record. The first bad record ends the read with its error.
bool StateFromJson(const Json::Value& state, AccountModel& model, std::string& error) {
  MemberReader top(state, "state", true);
  // A state without a version reads as 0, which differs from 1 and is refused.
  const bool ours = top.Integer("version", 0, 0, INT32_MAX) == kStateVersion;
  const Json::Value& accounts = top.Array("accounts");
  const Json::Value& keys = top.Array("keys");
  const Json::Value& nodes = top.Array("nodes");
  const Json::Value& invitations = top.Array("invitations");
  MemberReader counters(top.Object("counters"), "counters");
  AccountModel::Counters counted{counters.Unsigned("uid", 0), counters.Unsigned("nid", 0),
                                 counters.Unsigned("invid", 0)};
  if (!top.ok() || !counters.ok() || !ours) {
    // A wrong type is reported ahead of a version mismatch, so the vaguer message appears only
    // when the top level and the counters read well.
    error = !top.ok() ? top.error() : !counters.ok() ? counters.error() : "not a state file of this server";
    return false;
  }
  AccountModel restored;
  // Names a record for error messages: where("nodes", 2) gives "nodes[2]".
  const auto where = [](const char* list, Json::ArrayIndex index) {
    return std::string(list) + "[" + std::to_string(index) + "]";
  };
  for (Json::ArrayIndex index = 0; index < accounts.size(); ++index) {
    MemberReader reader(accounts[index], where("accounts", index), true);
    Account account;
    account.uid = reader.Text("uid");
    account.email = reader.Text("email");
    account.password_hash = reader.Text("password_hash");
    account.confirmed = reader.Bool("confirmed", true);
    account.rev = reader.Integer("rev", 1, INT64_MIN, INT64_MAX);
    // The comma operator stores the message and then yields false as the return value.
    if (!reader.ok()) return error = reader.error(), false;
    restored.Restore(std::move(account));
  }
  for (Json::ArrayIndex index = 0; index < keys.size(); ++index) {
    MemberReader reader(keys[index], where("keys", index), true);
    KeyState key_state = KeyState::kValid;
    const std::string key = reader.Text("key");
    if (!ParseKeyState(reader.Text("state", "valid"), key_state)) reader.Fail("state", "must be a key state");
    const std::string uid = reader.Text("uid");
    if (!reader.ok()) return error = reader.error(), false;
    restored.AddKey(key, uid, key_state);
  }
  for (Json::ArrayIndex index = 0; index < nodes.size(); ++index) {
    std::string node_error;
    Node node = NodeFrom(nodes[index], where("nodes", index), node_error);
    if (!node_error.empty()) return error = node_error, false;
    restored.Restore(std::move(node));
  }
  for (Json::ArrayIndex index = 0; index < invitations.size(); ++index) {
    MemberReader reader(invitations[index], where("invitations", index), true);
    Invitation invitation;
    invitation.invid = reader.Text("invid");
    invitation.nid = reader.Text("nid");
    invitation.devid = reader.Text("devid");
    invitation.touid = reader.Text("touid");
    invitation.st = reader.Text("st", "created");
    if (!reader.ok()) return error = reader.error(), false;
    restored.Restore(std::move(invitation));
  }
  // Set after the records, so the counters end up with the saved values whatever restoring did to
  // them.
  restored.counters() = counted;
  model = std::move(restored);
  return true;
}

bool ReadStateFile(const std::string& path, AccountModel& model, std::string& error) {
  std::ifstream file(path);
  // A file that does not exist gives true and leaves `model` as it came; any other failure to open
  // goes through the comma expression, which sets the error and gives false.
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
