/*
 * Answers the form requests by path and applies them to the model. HandleForm checks the token,
 * finds the account by access key or by email and password hash, then lets Register or RemoveNodes
 * do the work, and records an event for the request. No password is compared here:
 * StoredPasswordHash hands out the stored hash, and HandleForm takes back the hash that was
 * matched against the password.
 */
#include <ctime>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Tools.h"
#include "common/JSON/Helpers.h"
#include "tools/account-server/AccountServerImpl.h"
#include "tools/account-server/Bounds.h"

// The HTTPS forms: registering nodes with a password or an access key,
// deleting them, and the version.
namespace tarvo::AccountServer {
namespace {

using Fields = std::map<std::string, std::string>;

constexpr char kVersion[] = "1.0.0";

// A missing field reads the same as an empty one.
std::string Field(const Fields& fields, const char* name) {
  const auto found = fields.find(name);
  return found == fields.end() ? std::string() : found->second;
}

Json::Value Status(const std::string& status) {
  Json::Value answer;
  answer["status"] = status;
  return answer;
}

// The token is the MD5 of every other value in key order and the key.
bool TokenMatches(const Fields& fields, const std::string& signing_key) {
  const auto token = fields.find("token");
  if (signing_key.empty() || token == fields.end()) return false;
  // The map is sorted by name, so the values join in that order without their names: csr "C" and
  // hid "H" with the key "K" give the MD5 of "CHK".
  std::string signed_text;
  for (const auto& [key, value] : fields) {
    if (key != "token") signed_text += value;
  }
  return Core::Tools::Md5Hex(signed_text + signing_key) == token->second;
}

}  // namespace

std::string AccountServerImpl::StoredPasswordHash(const Fields& fields) {
  TARVO_CHECK_ON_LOOP(loop_);
  // An unknown email gives an empty hash, which HandleForm does not accept as a match.
  const Account* account = model_.FindAccountByEmail(Field(fields, "email"));
  return account ? account->password_hash : std::string();
}

Json::Value AccountServerImpl::HandleForm(const std::string& path, const Fields& fields,
                                          const std::string& matched_hash, int& status) {
  TARVO_CHECK_ON_LOOP(loop_);
  // Refusals about a key, an account or a node keep 200 and tell the reason in the body. Only a
  // bad token, an unknown path and a bad request change the code.
  status = 200;
  Json::Value answer = [&]() -> Json::Value {
    if (path == "/version/info") {
      Json::Value version;
      version["version"] = kVersion;
      return version;
    }
    if (!TokenMatches(fields, config_.signing_key)) {
      status = 403;
      return Status("BAD_TOKEN");
    }
    const bool by_key = path == "/nodes/addbykey" || path == "/nodes/deletebykey";
    const bool by_password = path == "/nodes/add" || path == "/nodes/delete" || path == "/nodes/deleteall";
    if (!by_key && !by_password) {
      status = 404;
      return Status("NOT_FOUND");
    }
    const Account* account = nullptr;
    if (by_key) {
      const AccessKey* key = model_.FindKey(Field(fields, "key"));
      if (!key) return Status("KEY_UNKNOWN");
      if (key->state == KeyState::kRevoked) return Status("KEY_REVOKED");
      if (key->state == KeyState::kDisabled) return Status("KEY_DISABLED");
      account = model_.FindAccount(key->uid);
      // A key whose account is gone is answered like a key that does not exist.
      if (!account) return Status("KEY_UNKNOWN");
    } else {
      account = model_.FindAccountByEmail(Field(fields, "email"));
      if (!account) return Status("NOT_REGISTERED");
      // The hash is compared with the account's present one, so a password changed since
      // StoredPasswordHash was called is refused.
      if (matched_hash.empty() || matched_hash != account->password_hash) return Status("WRONG_PASSWORD");
      if (!account->confirmed) return Status("CONFIRM_REQUIRED");
    }
    if (path == "/nodes/delete" || path == "/nodes/deletebykey") {
      return RemoveNodes(account->uid, Field(fields, "hid"), "node_deleted");
    }
    if (path == "/nodes/deleteall") return RemoveNodes(account->uid, "", "account_reset");
    const Registration registration = Register(*account, fields);
    if (!registration.error.empty()) {
      if (registration.error == "BAD_CSR") status = 400;
      return Status(registration.error);
    }
    // Runs before the answer is built, so the node does not get its certificate ahead of the save.
    SaveStateNow();
    Json::Value added;
    added["certificate"] = registration.certificate;
    added["user_email"] = account->email;
    added["comp_name"] = Field(fields, "name");
    added["nid"] = registration.nid;
    added["timestamp"] = static_cast<Json::Int64>(std::time(nullptr));
    return added;
  }();
  Json::Value event;
  event["type"] = "https";
  event["path"] = path;
  event["status"] = status;
  // A refusal has a "status" and a success has none, so a success is recorded as "OK" and its
  // certificate stays out of the event.
  event["answer"] = answer.isMember("status") ? answer["status"] : Json::Value("OK");
  Record(event);
  return answer;
}

AccountServer::Registration AccountServerImpl::Register(const Account& account, const Fields& fields) {
  TARVO_CHECK_ON_LOOP(loop_);
  TARVO_LOGGER(logger);
  Registration registration;
  const std::string hid = Field(fields, "hid");
  const std::string name = Field(fields, "name");
  const std::string request = Field(fields, "csr");
  // A missing hid or a field over its bound gets the same error as an unusable request. A name may
  // be empty, and a length equal to the bound passes.
  if (hid.empty() || hid.size() > Bounds::kMaxText || name.size() > Bounds::kMaxName ||
      request.size() > Bounds::kMaxRequest) {
    registration.error = "BAD_CSR";
    return registration;
  }
  if (model_.FindLiveNodeByHid(account.uid, hid)) {
    registration.error = "NODE_EXISTS";
    return registration;
  }
  if (model_.LiveNodeCount(account.uid) >= Bounds::kMaxNodes) {
    logger.Warning("Refused a registration: account %s has the most nodes allowed.", account.uid.c_str());
    registration.error = "PERMISSION_DENIED";
    return registration;
  }
  // The certificate must name the node before the node exists, so its id is worked out ahead: with
  // the counter at 41 the request is signed for 42, and AddNode must then return node "42". Adding
  // the node only after signing means that a refused request leaves no node behind.
  const uint64_t nid = model_.counters().nid + 1;
  CertificateAuthority::Issued issued;
  std::string error;
  if (!authority_.SignNodeRequest(request, nid, model_.NewSerial(), config_.cert_days, issued, error)) {
    logger.Warning("Refused a registration: %s", error.c_str());
    registration.error = "BAD_CSR";
    return registration;
  }
  Node* node = model_.AddNode(account.uid, hid, name, Field(fields, "platform"));
  if (!node || node->nid != std::to_string(nid)) {
    registration.error = "PERMISSION_DENIED";  // out of node ids
    return registration;
  }
  // Set before the change is published, so the record is made from a node that already has its
  // serial.
  node->certificate = IssuedSerial{issued.serial, issued.expires};
  registration.nid = node->nid;
  registration.certificate = issued.certificate;
  logger.Info("Registered node %s for account %s.", node->nid.c_str(), account.uid.c_str());
  PublishNodeChange(node->nid, model_.NodeRecord(*node, nullptr));
  return registration;
}

Json::Value AccountServerImpl::RemoveNodes(const std::string& uid, const std::string& hid, const std::string& reason) {
  TARVO_CHECK_ON_LOOP(loop_);
  for (Node* node : model_.NodesOf(uid)) {
    // An empty hid selects all nodes of the account that are not yet deleted, which is how
    // "/nodes/deleteall" uses it.
    if (node->st != "del" && (hid.empty() || node->hid == hid)) DeleteNode(*node, reason);
  }
  // The empty object is also the answer when no node matched. It has no "status", so HandleForm
  // records it as "OK".
  return Json::Value(Json::objectValue);
}

}  // namespace tarvo::AccountServer
