// A line of the account server's control socket: JSON text read as the
// socket reads it, then the operation it names with the members it gives.
// The server behind is a stand-in that accepts everything at once, so that
// the input decides how far each operation's reading of its members goes
// (and "wait" never waits).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/JSON/Helpers.h"
#include "tools/account-server/AccountServer.h"
#include "tools/account-server/ControlSocket.h"

namespace {

using namespace tarvo::AccountServer;

class AcceptingServer : public AccountServer {
 public:
  bool Start(std::string&) override { return true; }
  void Stop() override {}
  int TlsPort(size_t) override { return 0; }
  int HttpsPort() override { return 0; }
  int ProbePort() override { return 0; }
  std::string RootPem() override { return {}; }
  bool AddAccount(const std::string&, const std::string&, bool) override { return true; }
  bool AddKey(const std::string&, const std::string&, KeyState) override { return true; }
  Registration RegisterNode(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  void SetHello(int, int) override {}
  void SetEncoding(Encoding) override {}
  void ClosePort(size_t) override {}
  void RefuseLogin(const Json::Value&, const std::string&, int) override {}
  std::string AddRule(const Json::Value&, const Json::Value&) override { return "1"; }
  int Send(const std::string&, const Json::Value&) override { return 1; }
  bool Goodbye(const std::string&, const std::string&) override { return true; }
  void SetBanner(const std::string&, const Json::Value&) override {}
  bool Drop(const std::string&) override { return true; }
  void SetProbeMode(ProbeMode) override {}
  std::string SetMethods(const std::vector<std::string>&) override { return {}; }
  void SetConnectionKeys(bool) override {}
  int RelayPort() override { return 0; }
  Json::Value State() override { return Json::Value(Json::objectValue); }
  uint64_t EventCursor() override { return 0; }
  bool Wait(const Json::Value&, int, uint64_t, Json::Value*) override { return false; }
  int Subscribe(EventHandler) override { return 1; }
  void Unsubscribe(int) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AcceptingServer server;
  Json::Value request;
  if (!tarvo::JSON::Parse(std::string(reinterpret_cast<const char*>(data), size), request) || !request.isObject()) {
    return 0;
  }
  tarvo::JSON::ToString(RunOperation(server, request));
  return 0;
}
