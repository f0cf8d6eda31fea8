#include <ctime>

#include "common/Core/Logging.h"
#include "common/JSON/Helpers.h"
#include "tools/account-server/AccountServerImpl.h"
#include "tools/account-server/Bounds.h"

// The sign-in of a node: "hello", "login" and its checks, "goodbye".
namespace tarvo::AccountServer {
namespace {

constexpr char kServerName[] = "test-as";
constexpr int kLowestProtocol = 4;

bool IsShortText(const Json::Value& value) { return value.isString() && value.asString().size() <= Bounds::kMaxText; }

}  // namespace

void AccountServerImpl::SendHello(const std::shared_ptr<NodeLink>& link) {
  Json::Value hello;
  hello["cmd"] = "hello";
  hello["tag"] = "as-0";
  hello["proto"] = hello_proto_;
  hello["ping"] = hello_ping_;
  SendTo(link, hello);
}

void AccountServerImpl::RefuseLogin(const std::shared_ptr<NodeLink>& link, const Json::Value& packet,
                                    const std::string& err) {
  TARVO_LOGGER(logger);
  logger.Info("Refused the login of node %s: %s", link->nid().c_str(), err.c_str());
  Json::Value payload;
  payload["server"] = kServerName;
  payload["time"] = static_cast<Json::Int64>(std::time(nullptr));
  Respond(link, packet, err, payload);
}

// The report a login carries; false (nothing stored) when any part of it is
// of the wrong shape or over its bound.
bool AccountServerImpl::StoreLoginReport(Node& node, const Json::Value& packet) {
  const Json::Value& supported = packet["supported"];
  const Json::Value& report = packet["x_node"]["node"];
  if (!supported.isNull() && (!supported.isArray() || supported.size() > Bounds::kMaxSupported)) return false;
  for (const Json::Value& feature : supported) {
    if (!IsShortText(feature)) return false;
  }
  if (!packet["hid"].isNull() && !IsShortText(packet["hid"])) return false;
  if (!report.isNull() && !report.isObject()) return false;
  const Json::Value& devs = report["devs"];
  const Json::Value& addr = report["addr"];
  if ((!devs.isNull() && (!devs.isObject() || devs.size() > Bounds::kMaxDevices)) ||
      (!addr.isNull() && (!addr.isObject() || addr.size() > Bounds::kMaxAddresses))) {
    return false;
  }
  Json::Value stored_devs(Json::objectValue);
  for (const std::string& devid : devs.getMemberNames()) {
    const Json::Value& device = devs[devid];
    if (devid.size() > Bounds::kMaxText || !device.isObject() ||
        JSON::ToString(device["info"]).size() > Bounds::kMaxDeviceInfo) {
      return false;
    }
    if (JSON::GetString(device, "st", "onl") == "del") continue;
    stored_devs[devid]["st"] = "onl";
    stored_devs[devid]["info"] = device["info"];
  }
  std::set<std::string> addresses;
  for (const std::string& address : addr.getMemberNames()) {
    if (address.size() > Bounds::kMaxText) return false;
    if (addr[address].isBool() && addr[address].asBool()) addresses.insert(address);
  }
  node.supported = supported.isArray() ? supported : Json::Value(Json::arrayValue);
  if (packet["hid"].isString() && !packet["hid"].asString().empty()) node.hid = packet["hid"].asString();
  node.devs = stored_devs;
  node.addr = addresses;
  node.udp = report["udp"].isBool() && report["udp"].asBool();
  return true;
}

void AccountServerImpl::OnLogin(const std::shared_ptr<NodeLink>& link, const Json::Value& packet) {
  TARVO_LOGGER(logger);
  if (link->signed_in) {
    Respond(link, packet, "already_logged_in", Json::Value(Json::objectValue));
    return;
  }
  for (LoginRefusal& refusal : refusals_) {
    if (refusal.count > 0 && MatchesPattern(refusal.match, packet)) {
      --refusal.count;
      RefuseLogin(link, packet, refusal.err);
      return;
    }
  }
  Node* node = model_.FindNode(link->nid());
  if (!node || node->st == "del") return RefuseLogin(link, packet, "node_not_found");
  if (!model_.AcceptsSerial(*node, link->serial(), std::time(nullptr))) {
    return RefuseLogin(link, packet, "bad_certificate");
  }
  const Account* account = model_.FindAccount(node->uid);
  if (!account || JSON::GetString(packet, "email", "") != account->email) {
    return RefuseLogin(link, packet, "bad_account");
  }
  if (!packet["proto"].isIntegral() || packet["proto"].asInt64() < kLowestProtocol) {
    return RefuseLogin(link, packet, "unsupported_protocol");
  }
  if (!StoreLoginReport(*node, packet)) {
    // A malformed report is no reason to wipe the node's identity.
    logger.Warning("Node %s sent a login report of the wrong shape; closing its link.", link->nid().c_str());
    CloseLink(link);
    return;
  }
  if (std::shared_ptr<NodeLink> previous = SignedInLink(node->nid)) CloseLink(previous);
  link->signed_in = true;
  signed_in_[node->nid] = link;
  node->st = "onl";
  node->source_host = link->peer_host();

  Json::Value answer;
  answer["nid"] = node->nid;
  answer["server"] = kServerName;
  answer["time"] = static_cast<Json::Int64>(std::time(nullptr));
  answer["x_accs"] = model_.FullView(node->uid);
  answer["x_banners"] = BannersView();
  Respond(link, packet, "OK", answer);
  PublishNodeChange(node->nid, model_.NodeRecord(*node, nullptr));
}

Json::Value AccountServerImpl::BannersView() const {
  Json::Value view;
  view["diff"] = false;
  view["banners"] = banners_;
  return view;
}

void AccountServerImpl::OnGoodbye(const std::shared_ptr<NodeLink>& link, const Json::Value& packet) {
  TARVO_LOGGER(logger);
  logger.Info("Node %s said goodbye: %s", link->nid().c_str(), JSON::GetString(packet, "reason", "").c_str());
  CloseLinkLater(link);
  if (!link->signed_in) return;
  link->signed_in = false;
  signed_in_.erase(link->nid());
  Node* node = model_.FindNode(link->nid());
  if (node && node->st == "onl") {
    node->st = "off";
    PublishNodeChange(node->nid, Json::Value(Json::objectValue));
  }
}

}  // namespace tarvo::AccountServer
