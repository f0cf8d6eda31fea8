/*
 * Answers a node's wish to chat with another: acknowledges the packet, checks the target, then
 * starts a channel setup that holds the request until there is a result. A refused request gets an
 * error word on the same packet and starts no setup.
 */
#include <algorithm>

#include "common/Core/LoopCheck.h"
#include "common/JSON/Helpers.h"
#include "tools/account-server/AccountServerImpl.h"
#include "tools/account-server/Bounds.h"

// "chat_open": a node asks for a chat channel with another node it sees.
namespace tarvo::AccountServer {
namespace {

// Entries that are not strings are skipped before asString, which throws for arrays and objects.
bool SupportsChat(const Node& node) {
  const Json::Value& supported = node.supported;
  return supported.isArray() && std::any_of(supported.begin(), supported.end(), [](const Json::Value& feature) {
           return feature.isString() && feature.asString() == "chat2";
         });
}

}  // namespace

void AccountServerImpl::OnChatOpen(const std::shared_ptr<NodeLink>& link, Node& node, const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  const Json::Value empty(Json::objectValue);
  Respond(link, packet, "ACK", empty);
  const std::string nid = JSON::MemberText(packet, "nid");
  if (nid.empty() || nid.size() > Bounds::kMaxText || nid == node.nid) {
    return Respond(link, packet, "command_invalid", empty);
  }
  const Node* peer = model_.FindNode(nid);
  // An unknown, deleted or invisible peer gets the same word, so the asker cannot tell which it
  // was.
  if (!peer || peer->st == "del" || !model_.Sees(node, *peer)) return Respond(link, packet, "node_bad", empty);
  if (!SignedInLink(nid)) return Respond(link, packet, "node_offline", empty);
  if (!SupportsChat(*peer)) return Respond(link, packet, "node_cant_chat", empty);
  // The peer accepts, the node that asked connects. Any failure is "error":
  // the chat retries by itself.
  Json::Value use;
  use["use"] = "chat";
  auto setup = NewChannel(nid, node.nid, true, use,
                          [](AccountServerImpl& self, const std::shared_ptr<LinkSetup>& live, const std::string& err) {
                            self.FinishSetup(live, err == "OK" ? "OK" : "error", Json::Value(Json::objectValue));
                          });
  // Attached before the first attempt, so that an attempt that ends at once already has its asker
  // to answer.
  setup->requests.emplace_back(link, packet);
  NextAttempt(setup, "");
}

}  // namespace tarvo::AccountServer
