#include "common/JSON/Helpers.h"
#include "tools/account-server/ControlSocket.h"

// The control socket's operations, each a call of the scenario interface.
namespace tarvo::AccountServer {
namespace {

using Operation = Json::Value (*)(AccountServer& server, const Json::Value& request);

Json::Value Result(bool ok) {
  Json::Value reply;
  reply["ok"] = ok;
  return reply;
}

Json::Value Account(AccountServer& server, const Json::Value& request) {
  return Result(server.AddAccount(JSON::GetString(request, "email", ""), JSON::GetString(request, "password", ""),
                                  JSON::GetBool(request, "confirmed", true)));
}

Json::Value Key(AccountServer& server, const Json::Value& request) {
  KeyState state = KeyState::kValid;
  if (!ParseKeyState(JSON::GetString(request, "state", "valid"), state)) return Result(false);
  return Result(server.AddKey(JSON::GetString(request, "key", ""), JSON::GetString(request, "email", ""), state));
}

Json::Value Register(AccountServer& server, const Json::Value& request) {
  const AccountServer::Registration registration =
      server.RegisterNode(JSON::GetString(request, "email", ""), JSON::GetString(request, "hid", ""),
                          JSON::GetString(request, "name", ""), JSON::GetString(request, "csr", ""));
  Json::Value reply = Result(registration.error.empty());
  if (!registration.error.empty()) reply["error"] = registration.error;
  reply["nid"] = registration.nid;
  reply["certificate"] = registration.certificate;
  return reply;
}

Json::Value Hello(AccountServer& server, const Json::Value& request) {
  server.SetHello(request.get("proto", 4).asInt(), request.get("ping", 30).asInt());
  return Result(true);
}

Json::Value Encoding(AccountServer& server, const Json::Value& request) {
  const std::string name = JSON::GetString(request, "encoding", "cbor");
  if (name == "cbor") {
    server.SetEncoding(AccountServer::Encoding::kCbor);
  } else if (name == "json") {
    server.SetEncoding(AccountServer::Encoding::kJson);
  } else if (name == "zbor") {
    server.SetEncoding(AccountServer::Encoding::kZbor);
  } else {
    return Result(false);
  }
  return Result(true);
}

Json::Value ClosePort(AccountServer& server, const Json::Value& request) {
  server.ClosePort(request.get("index", 0).asUInt());
  return Result(true);
}

Json::Value RefuseLogin(AccountServer& server, const Json::Value& request) {
  server.RefuseLogin(request["match"], JSON::GetString(request, "err", "bad_account"), request.get("count", 1).asInt());
  return Result(true);
}

Json::Value Rule(AccountServer& server, const Json::Value& request) {
  server.AddRule(request["match"], request["action"]);
  return Result(true);
}

Json::Value Send(AccountServer& server, const Json::Value& request) {
  Json::Value reply = Result(true);
  reply["count"] = server.Send(JSON::GetString(request, "nid", "*"), request["frame"]);
  return reply;
}

Json::Value Goodbye(AccountServer& server, const Json::Value& request) {
  return Result(server.Goodbye(JSON::GetString(request, "nid", ""), JSON::GetString(request, "reason", "")));
}

Json::Value Banner(AccountServer& server, const Json::Value& request) {
  server.SetBanner(JSON::GetString(request, "id", "b1"), request["banner"]);
  return Result(true);
}

Json::Value InfAcc(AccountServer& server, const Json::Value& request) {
  Json::Value packet;
  packet["cmd"] = "inf_acc";
  packet["x_accs"] = request["x_accs"];
  Json::Value reply = Result(true);
  reply["count"] = server.Send(JSON::GetString(request, "nid", "*"), packet);
  return reply;
}

Json::Value Drop(AccountServer& server, const Json::Value& request) {
  return Result(server.Drop(JSON::GetString(request, "nid", "")));
}

Json::Value Probe(AccountServer& server, const Json::Value& request) {
  const std::string mode = JSON::GetString(request, "mode", "answer");
  if (mode == "drop") {
    server.SetProbeMode(AccountServer::ProbeMode::kDrop);
  } else if (mode == "remap_port") {
    server.SetProbeMode(AccountServer::ProbeMode::kRemapPort);
  } else {
    server.SetProbeMode(AccountServer::ProbeMode::kAnswer);
  }
  return Result(true);
}

Json::Value State(AccountServer& server, const Json::Value&) {
  Json::Value reply = Result(true);
  reply["state"] = server.State();
  return reply;
}

Json::Value Cursor(AccountServer& server, const Json::Value&) {
  Json::Value reply = Result(true);
  reply["cursor"] = static_cast<Json::UInt64>(server.EventCursor());
  return reply;
}

Json::Value Wait(AccountServer& server, const Json::Value& request) {
  Json::Value event;
  const bool found = server.Wait(request["match"], request.get("timeout_ms", 5000).asInt(),
                                 request.get("since", 0).asUInt64(), &event);
  Json::Value reply = Result(found);
  if (found) reply["event"] = event;
  return reply;
}

struct Entry {
  const char* name;
  Operation operation;
};

constexpr Entry kOperations[] = {
    {"account", Account},   {"key", Key},           {"register", Register},       {"hello", Hello},
    {"encoding", Encoding}, {"close_port", ClosePort}, {"refuse_login", RefuseLogin}, {"rule", Rule},
    {"send", Send},         {"goodbye", Goodbye},   {"banner", Banner},           {"inf_acc", InfAcc},
    {"drop", Drop},         {"probe", Probe},       {"state", State},             {"cursor", Cursor},
    {"wait", Wait},
};

}  // namespace

Json::Value RunOperation(AccountServer& server, const Json::Value& request) {
  const std::string op = JSON::GetString(request, "op", "");
  for (const Entry& entry : kOperations) {
    if (op == entry.name) return entry.operation(server, request);
  }
  Json::Value reply = Result(false);
  reply["error"] = "unknown op '" + op + "'";
  return reply;
}

}  // namespace tarvo::AccountServer
