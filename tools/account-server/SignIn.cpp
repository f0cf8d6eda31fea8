#include <ctime>
#include <limits>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/JSON/Helpers.h"
#include "tools/account-server/AccountServerImpl.h"
#include "tools/account-server/Bounds.h"
#include "tools/account-server/MemberReader.h"

// The sign-in of a node: "hello", "login" and its checks, "goodbye".
namespace tarvo::AccountServer {
namespace {

constexpr char kServerName[] = "test-as";
constexpr int kLowestProtocol = 4;

}  // namespace

void AccountServerImpl::SendHello(const std::shared_ptr<NodeLink>& link) {
  TARVO_CHECK_ON_LOOP(loop_);
  Json::Value hello;
  hello["cmd"] = "hello";
  hello["tag"] = "as-0";
  hello["proto"] = hello_proto_;
  hello["ping"] = hello_ping_;
  SendTo(link, hello);
}

void AccountServerImpl::RefuseLogin(const std::shared_ptr<NodeLink>& link, const Json::Value& packet,
                                    const std::string& err) {
  TARVO_CHECK_ON_LOOP(loop_);
  TARVO_LOGGER(logger);
  logger.Info("Refused the login of node %s: %s", link->nid().c_str(), err.c_str());
  Json::Value payload;
  payload["server"] = kServerName;
  payload["time"] = static_cast<Json::Int64>(std::time(nullptr));
  Respond(link, packet, err, payload);
}

// The report a login carries; false (nothing stored) when any part of it is
// of the wrong shape. Devices and addresses past their bounds are left out
// (refusing the login would wipe the node's identity), with a log line.
bool AccountServerImpl::StoreLoginReport(Node& node, const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  TARVO_LOGGER(logger);
  MemberReader login(packet);
  const Json::Value& supported = login.Array("supported");
  const std::string hid = login.Text("hid");
  MemberReader x_node(login.Object("x_node"));
  MemberReader report(x_node.Object("node"));
  const Json::Value& devs = report.Object("devs");
  const Json::Value& addr = report.Object("addr");
  const bool udp = report.Bool("udp", false);
  if (!login.ok() || !x_node.ok() || !report.ok() || supported.size() > Bounds::kMaxSupported ||
      hid.size() > Bounds::kMaxText) {
    return false;
  }
  for (const Json::Value& feature : supported) {
    if (!feature.isString() || feature.asString().size() > Bounds::kMaxText) return false;
  }
  for (const std::string& devid : devs.getMemberNames()) {
    if (!devs[devid].isObject()) return false;
  }
  node.supported = supported;
  if (!hid.empty()) node.hid = hid;
  model_.ClearDevices(node);
  size_t left_out = 0;
  for (const std::string& devid : devs.getMemberNames()) {
    const Json::Value& device = devs[devid];
    if (JSON::GetString(device, "st", "onl") == "del") continue;
    if (!model_.SetDevice(node, devid, device["info"])) ++left_out;
  }
  node.addr.clear();
  for (const std::string& address : addr.getMemberNames()) {
    if (!addr[address].isBool() || !addr[address].asBool()) continue;
    if (address.size() > Bounds::kMaxAddressText || node.addr.size() >= Bounds::kMaxAddresses) {
      ++left_out;
    } else {
      node.addr.insert(address);
    }
  }
  node.udp = udp;
  if (left_out > 0) {
    logger.Warning("Node %s: %zu devices or addresses of its login are past the bounds; left out.", node.nid.c_str(),
                   left_out);
  }
  return true;
}

void AccountServerImpl::OnLogin(const std::shared_ptr<NodeLink>& link, const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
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
  MemberReader login(packet);
  if (login.Integer("proto", 0, kLowestProtocol, std::numeric_limits<int32_t>::max()) < kLowestProtocol) {
    return RefuseLogin(link, packet, "unsupported_protocol");
  }
  if (!StoreLoginReport(*node, packet)) {
    // A malformed report is no reason to wipe the node's identity.
    logger.Warning("Node %s sent a login report of the wrong shape; closing its link.", link->nid().c_str());
    CloseLink(link);
    return;
  }
  if (std::shared_ptr<NodeLink> previous = SignedInLink(node->nid)) CloseLink(previous);
  const Json::Value& listed = MemberReader(MemberReader(packet).Object("x_node")).Object("conns");
  // Before the answer, and before the node hears what the account's view
  // pushes: an answer listing a connection the node has lost (its service
  // ended while the other node kept the device) tells the node that it
  // still uses the device, and the connection's end, told only to the
  // other node, would never undo that.
  StopUnlistedConnections(*node, listed);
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
  AdoptListedConnections(*node, listed);
}

Json::Value AccountServerImpl::BannersView() const {
  TARVO_CHECK_ON_LOOP(loop_);
  Json::Value view;
  view["diff"] = false;
  view["banners"] = banners_;
  return view;
}

void AccountServerImpl::OnGoodbye(const std::shared_ptr<NodeLink>& link, const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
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
