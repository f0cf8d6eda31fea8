// What a signed-in node sends the account server over its framed link:
// reports, invitations, connection and chat requests, renames, in any
// shape. The input is JSON text: an object is one message, an array a
// message per element. A text "@a" or "@b" anywhere stands for the node id
// of the sending node or of a node of another account, so that requests
// about real nodes get past the first check. After the messages the node
// pings: the server must answer, or have closed the link (a refusal), and
// a closed link signs in again for the next input.
#include <cstdint>
#include <memory>
#include <string>

#include "common/Core/JsonText/JsonText.h"
#include "tools/account-server/testing/TestServer.h"

namespace {

using namespace tarvo::AccountServer;
using Testing::ScriptedNode;

constexpr char kSender[] = "sender@example.test";
constexpr char kOther[] = "other@example.test";

class Server {
 public:
  Server() : key_(Testing::MakeKeyAndRequest("fuzz-node")) {
    if (!server_.ok()) __builtin_trap();
    sender_ = SignedIn(kSender, "sender-hid");
    other_ = SignedIn(kOther, "other-hid");
  }

  void Feed(const Json::Value& input) {
    if (input.isArray()) {
      for (const Json::Value& message : input) sender_->SendFrame(Placed(message));
    } else {
      sender_->SendFrame(Placed(input));
    }
    Json::Value ping;
    ping["cmd"] = "ping";
    // A wait far beyond any answer time, so that a loaded machine is not
    // taken for a server that ignores the node.
    if (sender_->Request(ping, false, 30000)["err"] == "OK") return;
    if (!sender_->Failed()) __builtin_trap();  // neither answered nor refused
    sender_ = SignedIn(kSender, "sender-hid");
  }

 private:
  // A node of `email`, signed in; the account is made again when a message
  // deleted it, and the node too.
  std::unique_ptr<ScriptedNode> SignedIn(const char* email, const std::string& hid) {
    server_->AddAccount(email, "password", true);
    auto node = std::make_unique<ScriptedNode>(*server_, email, hid, key_);
    if (node->SignIn(server_->TlsPort(0))["err"] != "OK") __builtin_trap();
    return node;
  }

  Json::Value Placed(const Json::Value& value) const {
    if (value.isString()) {
      if (value.asString() == "@a") return sender_->nid();
      if (value.asString() == "@b") return other_->nid();
      return value;
    }
    Json::Value placed = value;
    if (value.isObject()) {
      for (const std::string& name : value.getMemberNames()) placed[name] = Placed(value[name]);
    } else if (value.isArray()) {
      for (Json::ArrayIndex index = 0; index < value.size(); ++index) placed[index] = Placed(value[index]);
    }
    return placed;
  }

  // Declared first, so it goes last when the process ends.
  Testing::TestServer server_;
  Testing::KeyAndRequest key_;
  std::unique_ptr<ScriptedNode> sender_;
  std::unique_ptr<ScriptedNode> other_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  Json::Value input;
  const char* text = reinterpret_cast<const char*>(data);
  if (tarvo::Core::JsonText::Read(text, text + size, input) != tarvo::Core::JsonText::ReadResult::kRead) return 0;
  if (!input.isObject() && !input.isArray()) return 0;
  server.Feed(input);
  return 0;
}
