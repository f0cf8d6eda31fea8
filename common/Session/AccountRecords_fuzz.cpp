// The account server's account reports ("x_accs") as a signed-in session
// takes them in: the input is JSON text, one report a line, each handed to
// the session's account records over the real nodes manager on the session
// loop, so a report can build on what the ones before it stored. A report
// that throws ends the target as it would end the service.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "common/Core/Settings/User.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Helpers.h"
#include "common/Session/AccountRecords.h"
#include "common/Session/IdleParts.h"
#include "common/Session/MasterReports.h"
#include "common/Session/NodesManagerImpl.h"
#include "testing/fuzz/FuzzSupport.h"

namespace {

using namespace tarvo;

constexpr char kOwnNode[] = "17";

// What the session is to its account records and to the nodes manager:
// signed in, node "17", no account-server link, every question answered no.
class SessionStandIn : public SessionParts::AccountRecords::Delegate,
                       public SessionParts::MasterReports::Delegate,
                       public Session::NodesManager::Delegate {
 public:
  SessionStandIn(std::shared_ptr<Core::WorkLoop> loop, std::shared_ptr<Settings::User> user)
      : loop_(std::move(loop)), user_(std::move(user)) {}

  SessionSnapshot GetSessionSnapshot() override { return {}; }
  std::shared_ptr<Core::WorkLoop> GetWorkLoop() override { return loop_; }
  tarvo::SSL::ContextPtr GetSSLContext() override { return {}; }
  std::string GetNodeId() override { return kOwnNode; }
  std::string GetSessionName() override { return "fuzz"; }
  std::shared_ptr<Settings::User> GetUser() override { return user_; }

  std::shared_ptr<JSON::Connection> MasterConnection() override { return {}; }
  bool IsActivated() override { return true; }
  bool RequestMaster(const Json::Value&, JSON::Connection::PacketHandler, JSON::Connection::PacketHandler,
                     JSON::Connection::ErrorHandler) override {
    return false;
  }
  void RespondToMaster(const Json::Value&, const std::string&) override {}
  void AccountsListOwnAccount() override {}

  void NodesManagerUpdatedConnection(const std::string&, const std::string&, const std::string&, const std::string&,
                                     bool) override {}
  void NodesManagerDisablesDeviceReconnect(const std::string&, const std::string&) override {}
  bool NodesManagerAsksConnectionOpen(const std::string&) override { return false; }
  void NodesManagerGotInvite(const std::string&) override {}
  void NodesManagerUpdatedNodeStatus(const std::string&, const std::string&) override {}
  void NodesManagerUpdatedDeviceVisibility(const std::string&, const std::string&, bool) override {}
  void NodesManagerUpdatedNodeVisibility(const std::string&, bool, bool) override {}
  bool NodesManagerUpdatesMasterInfo(const std::string&, const Json::Value&) override { return true; }
  bool NodesManagerAsksConnectionReconnecting(const std::string&) override { return false; }
  bool NodesManagerAsksConnectionKeepdev(const std::string&) override { return false; }
  void NodesManagerSetsConnectionInfo(const std::string&, const Json::Value&) override {}

 private:
  const std::shared_ptr<Core::WorkLoop> loop_;
  const std::shared_ptr<Settings::User> user_;
};

struct Harness {
  Harness() {
    velmora::fuzz::UseScratchMachineRoot();
    loop = Core::WorkLoop::Create("session:fuzz");
    loop->Launch();
    user = Settings::User::Get("fuzz", "fuzz@test");
    session = std::make_unique<SessionStandIn>(loop, user);
    reports = std::make_unique<SessionParts::MasterReports>(loop, *session);
  }

  std::shared_ptr<Core::WorkLoop> loop;
  std::shared_ptr<Settings::User> user;
  std::unique_ptr<SessionStandIn> session;
  std::unique_ptr<SessionParts::MasterReports> reports;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  // Each input starts from empty tables: a finding replays alone.
  // No probes: the addresses of a report are the input's, never to be reached.
  SessionParts::ProbeLimits limits;
  limits.threads = 1;
  limits.max_pending = 0;
  auto nodes = std::make_shared<SessionParts::NodesManagerImpl>(limits);
  if (!nodes->Launch(harness->session.get())) return 0;
  SessionParts::AccountRecords records(harness->user, nodes, std::make_shared<SessionParts::IdleControl>(),
                                       *harness->reports, *harness->session);
  std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
  std::string line;
  for (int count = 0; count < 16 && std::getline(lines, line); ++count) {
    Json::Value report;
    if (!JSON::Parse(line, report)) continue;
    harness->loop->PostAndWait([&] { records.UpdateAccounts(report); });
  }
  nodes->Terminate();
  return 0;
}
