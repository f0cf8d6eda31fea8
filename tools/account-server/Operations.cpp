/*
 * Runs one control request: RunOperation looks up its "op" in a table and calls the function found
 * there. An operation reads its members through the MemberReader it is given, which remembers an
 * error, so one check of ok() after the last read covers them all and comes before the server is
 * touched. The reply is an object with "ok", joined by an "error" text or by the operation's
 * results.
 */
#include <cstdint>

#include "tools/account-server/ControlSocket.h"
#include "tools/account-server/MemberReader.h"

// The control socket's operations, each a call of the scenario interface.
namespace tarvo::AccountServer {
namespace {

using Operation = Json::Value (*)(AccountServer& server, MemberReader& request);

// A false "ok" may stand alone: Account, Key, Goodbye and Drop pass on the server's refusal
// without an "error" text. Failure is for refusals that can be explained.
Json::Value Result(bool ok) {
  Json::Value reply;
  reply["ok"] = ok;
  return reply;
}

Json::Value Failure(const std::string& error) {
  Json::Value reply = Result(false);
  reply["error"] = error;
  return reply;
}

// Every operation reads its members through `request`; a member of the
// wrong type makes the operation do nothing and answer which one it was.
Json::Value Account(AccountServer& server, MemberReader& request) {
  const std::string email = request.Text("email");
  const std::string password = request.Text("password");
  const bool confirmed = request.Bool("confirmed", true);
  // Asking ok() first keeps an earlier error, such as a member of the wrong type, as the one
  // reported.
  if (request.ok() && email.empty()) request.Fail("email", "must not be empty");
  if (!request.ok()) return Failure(request.error());
  return Result(server.AddAccount(email, password, confirmed));
}

Json::Value Key(AccountServer& server, MemberReader& request) {
  KeyState state = KeyState::kValid;
  const std::string key = request.Text("key");
  const std::string email = request.Text("email");
  // A bad state is noted in the reader instead of returned at once, so the check below handles it
  // together with the other members. Without the member the key is valid.
  if (!ParseKeyState(request.Text("state", "valid"), state)) request.Fail("state", "must be valid, disabled or revoked");
  if (!request.ok()) return Failure(request.error());
  return Result(server.AddKey(key, email, state));
}

Json::Value Register(AccountServer& server, MemberReader& request) {
  const std::string email = request.Text("email");
  const std::string hid = request.Text("hid");
  const std::string name = request.Text("name");
  const std::string csr = request.Text("csr");
  if (!request.ok()) return Failure(request.error());
  const AccountServer::Registration registration = server.RegisterNode(email, hid, name, csr);
  Json::Value reply = Result(registration.error.empty());
  if (!registration.error.empty()) reply["error"] = registration.error;
  // Set after a failure too, so the reply has the same members either way; "ok" and "error" tell
  // the outcome.
  reply["nid"] = registration.nid;
  reply["certificate"] = registration.certificate;
  return reply;
}

Json::Value Hello(AccountServer& server, MemberReader& request) {
  // The limits are those of a 32-bit integer, so the cast cannot change the value.
  const auto proto = static_cast<int>(request.Integer("proto", 4, INT32_MIN, INT32_MAX));
  const auto ping = static_cast<int>(request.Integer("ping", 30, 1, 86400));
  if (!request.ok()) return Failure(request.error());
  server.SetHello(proto, ping);
  return Result(true);
}

Json::Value Encoding(AccountServer& server, MemberReader& request) {
  // A request without the member goes back to cbor. Names must match exactly: "CBOR" is refused,
  // and the encoding in use stays as it was.
  const std::string name = request.Text("encoding", "cbor");
  if (!request.ok()) return Failure(request.error());
  if (name == "cbor") {
    server.SetEncoding(AccountServer::Encoding::kCbor);
  } else if (name == "json") {
    server.SetEncoding(AccountServer::Encoding::kJson);
  } else if (name == "zbor") {
    server.SetEncoding(AccountServer::Encoding::kZbor);
  } else {
    return Failure("\"encoding\" must be cbor, json or zbor");
  }
  return Result(true);
}

Json::Value ClosePort(AccountServer& server, MemberReader& request) {
  // Without the member, the port with index 0 is closed.
  const uint64_t index = request.Unsigned("index", 0);
  if (!request.ok()) return Failure(request.error());
  server.ClosePort(index);
  return Result(true);
}

Json::Value RefuseLogin(AccountServer& server, MemberReader& request) {
  const Json::Value& match = request.Object("match");
  const std::string err = request.Text("err", "bad_account");
  // Zero is accepted, a negative count is not; without the member the count is 1.
  const auto count = static_cast<int>(request.Integer("count", 1, 0, INT32_MAX));
  if (!request.ok()) return Failure(request.error());
  server.RefuseLogin(match, err, count);
  return Result(true);
}

Json::Value Rule(AccountServer& server, MemberReader& request) {
  // The members may be of any type, so there is no ok() check here: AddRule judges them and
  // returns an error text, empty when the rule was taken.
  const std::string error = server.AddRule(request.Any("match"), request.Any("action"));
  return error.empty() ? Result(true) : Failure(error);
}

Json::Value Send(AccountServer& server, MemberReader& request) {
  const std::string nid = request.Text("nid", "*");
  const Json::Value& frame = request.Object("frame");
  if (!request.ok()) return Failure(request.error());
  Json::Value reply = Result(true);
  // "ok" is true even when the count is 0, so a caller who needs a receiver must look at the
  // count.
  reply["count"] = server.Send(nid, frame);
  return reply;
}

Json::Value Goodbye(AccountServer& server, MemberReader& request) {
  // There is no "*" default as in Send: the request has to name its node.
  const std::string nid = request.Text("nid");
  const std::string reason = request.Text("reason");
  if (!request.ok()) return Failure(request.error());
  return Result(server.Goodbye(nid, reason));
}

Json::Value Banner(AccountServer& server, MemberReader& request) {
  // Requests that give no id share "b1".
  const std::string id = request.Text("id", "b1");
  const Json::Value& banner = request.Object("banner");
  if (!request.ok()) return Failure(request.error());
  server.SetBanner(id, banner);
  return Result(true);
}

Json::Value InfAcc(AccountServer& server, MemberReader& request) {
  const std::string nid = request.Text("nid", "*");
  Json::Value packet;
  packet["cmd"] = "inf_acc";
  // The packet is filled before the members are checked, but it is sent only once they have
  // passed.
  packet["x_accs"] = request.Object("x_accs");
  if (!request.ok()) return Failure(request.error());
  Json::Value reply = Result(true);
  reply["count"] = server.Send(nid, packet);
  return reply;
}

Json::Value Drop(AccountServer& server, MemberReader& request) {
  const std::string nid = request.Text("nid");
  if (!request.ok()) return Failure(request.error());
  return Result(server.Drop(nid));
}

Json::Value Probe(AccountServer& server, MemberReader& request) {
  const std::string mode = request.Text("mode", "answer");
  if (!request.ok()) return Failure(request.error());
  if (mode == "drop") {
    server.SetProbeMode(AccountServer::ProbeMode::kDrop);
  } else if (mode == "remap_port") {
    server.SetProbeMode(AccountServer::ProbeMode::kRemapPort);
  } else {
    // Any other text, "answer" included, selects this mode; unlike in Encoding, an unknown name is
    // not an error.
    server.SetProbeMode(AccountServer::ProbeMode::kAnswer);
  }
  return Result(true);
}

Json::Value Methods(AccountServer& server, MemberReader& request) {
  const Json::Value& list = request.Array("methods");
  if (!request.ok()) return Failure(request.error());
  std::vector<std::string> methods;
  // The whole list is read before SetMethods is called, so one wrong element leaves the server's
  // methods unchanged.
  for (const Json::Value& method : list) {
    if (!method.isString()) return Failure("\"methods\" must hold texts");
    methods.push_back(method.asString());
  }
  const std::string error = server.SetMethods(methods);
  return error.empty() ? Result(true) : Failure(error);
}

Json::Value ConnectionKeys(AccountServer& server, MemberReader& request) {
  const bool on = request.Bool("on", true);
  if (!request.ok()) return Failure(request.error());
  server.SetConnectionKeys(on);
  return Result(true);
}

// Reads no members; the unnamed parameter is there to fit the Operation type.
Json::Value State(AccountServer& server, MemberReader&) {
  Json::Value reply = Result(true);
  reply["state"] = server.State();
  return reply;
}

Json::Value Cursor(AccountServer& server, MemberReader&) {
  Json::Value reply = Result(true);
  // The cast names the JSON library's own 64-bit type, as uint64_t may be a different type for
  // which the conversion is ambiguous.
  reply["cursor"] = static_cast<Json::UInt64>(server.EventCursor());
  return reply;
}

Json::Value Wait(AccountServer& server, MemberReader& request) {
  const Json::Value& match = request.Object("match");
  const auto timeout_ms = static_cast<int>(request.Integer("timeout_ms", 5000, 0, INT32_MAX));
  const uint64_t since = request.Unsigned("since", 0);
  if (!request.ok()) return Failure(request.error());
  Json::Value event;
  const bool found = server.Wait(match, timeout_ms, since, &event);
  // A wait that ends without a match gives a false "ok" with neither "error" nor "event".
  Json::Value reply = Result(found);
  if (found) reply["event"] = event;
  return reply;
}

struct Entry {
  const char* name;
  Operation operation;
};

// A new operation needs a function of the Operation type and a row here. The rows are searched in
// order, so the first of two equal names would win.
constexpr Entry kOperations[] = {
    {"account", Account},   {"key", Key},           {"register", Register},       {"hello", Hello},
    {"encoding", Encoding}, {"close_port", ClosePort}, {"refuse_login", RefuseLogin}, {"rule", Rule},
    {"send", Send},         {"goodbye", Goodbye},   {"banner", Banner},           {"inf_acc", InfAcc},
    {"drop", Drop},         {"probe", Probe},       {"state", State},             {"cursor", Cursor},
    {"wait", Wait},         {"methods", Methods},       {"connection_keys", ConnectionKeys},
};

}  // namespace

Json::Value RunOperation(AccountServer& server, const Json::Value& request) {
  MemberReader reader(request);
  // The same reader goes on to the operation, so an error noted while reading "op" is still there
  // when the operation checks ok().
  const std::string op = reader.Text("op");
  for (const Entry& entry : kOperations) {
    if (op == entry.name) return entry.operation(server, reader);
  }
  return Failure("unknown op '" + op + "'");
}

}  // namespace tarvo::AccountServer
