// The desktop client's link library against the service program on
// loopback: enrolment, the status burst, commands with their answers, and
// the link lost and restored when the service stops and starts again.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "common/Core/Config/Config.h"
#include "common/Core/JsonText/JsonText.h"
#include "common/JSON/Helpers.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Net/testing/TestCA.h"
#include "daemon/win/testing/ChildProcess.h"
#include "gui/windows/common/CommandManager.h"
#include "gui/windows/common/DllController.h"
#include "gui/windows/common/DllModel.h"
#include "gui/windows/common/LoginFsm.h"
#include "testing/ScopedMachineRoot.h"
#include "tests/client/OwnNetwork.h"
#include "tools/account-server/testing/TestServer.h"
#include "testing/WaitUntil.h"

namespace tarvo::control {
namespace {

using namespace std::chrono_literals;
using ::tarvo::Testing::ChildProcess;

using ::tarvo::control::Testing::EnterOwnNetwork;

class ClientLibraryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = std::to_string(Net::Testing::FreeLoopbackPort());
    Core::Config::SetUtf8("gui_port", port_);
    ASSERT_TRUE(ca_.ok());
    std::filesystem::create_directories(machine_.path() + "/ssl");
    std::filesystem::copy_file(ca_.root_path(), machine_.path() + "/ssl/root.pem");
  }

  std::unique_ptr<ChildProcess> StartService() {
    auto service = std::make_unique<ChildProcess>(VELMORA_PROGRAM, std::vector<std::string>{"console"});
    EXPECT_TRUE(service->WaitForOutput("Control::Host successfully launched at 127.0.0.1:" + port_ + ".", 30s))
        << service->output();
    return service;
  }

  // The next event named `name` not returned before; the events read
  // meanwhile are kept for later calls. Null when none came in time.
  Json::Value WaitForEvent(const std::string& name) {
    Json::Value found;
    velmora::test::WaitUntil(
        [&] {
          const std::string text = controller_->GetEvents(-1);
          Json::Value events;
          if (!text.empty() && Core::JsonText::Read(text, events) == Core::JsonText::ReadResult::kRead) {
            for (const Json::Value& event : events) seen_[event["event"].asString()].append(event);
          }
          Json::Value& kept = seen_[name];
          unsigned& next = returned_[name];
          if (next < kept.size()) found = kept[next++];
          return !found.isNull();
        },
        30s);
    return found;
  }

  Json::Value WaitForResult(int32_t request) {
    while (true) {
      const Json::Value event = WaitForEvent("command_result");
      if (event.isNull() || event["id_cmd"].asInt() == request) return event;
    }
  }

  velmora::test::ScopedMachineRoot machine_;
  Net::Testing::TestCA ca_;
  std::string port_;
  std::shared_ptr<CDllModel> model_ = std::make_shared<CDllModel>();
  std::shared_ptr<CDllController> controller_ = std::make_shared<CDllController>();
  std::map<std::string, Json::Value> seen_;
  std::map<std::string, unsigned> returned_;
};

TEST_F(ClientLibraryServiceTest, EnrolsGetsTheStatusBurstRunsCommandsAndSurvivesARestart) {
  auto service = StartService();
  controller_->SetModel(model_);
  controller_->EnableEventCallback(true);
  controller_->Start();
  ASSERT_EQ(controller_->GetLinkState(), EPS_connected);

  // Enrolment: the service asks for a sign-in with its certificate request.
  const Json::Value login = WaitForEvent("login_required");
  ASSERT_TRUE(login.isObject());
  EXPECT_EQ(model_->GetStatusJson()["server"].asString(), "login_required");
  const std::string csr = controller_->GetLoginFsm()->NodeInfo()["csr"].asString();
  ASSERT_FALSE(csr.empty());
  const std::string certificate = ca_.SignRequest(csr, 7) + ca_.RootPem();
  std::atomic<int> enrolled{0};
  Json::Value enrol_result;
  controller_->GetManager()->SendSetCertificate(
      controller_->GetConnection(), "node@test", certificate, -1, controller_->NextRequestId(),
      [&](int32_t, const Json::Value& result) {
        enrol_result = result;
        enrolled = 1;
      },
      [&](int32_t) { enrolled = -1; });
  ASSERT_TRUE(velmora::test::WaitUntil([&] { return enrolled != 0; }, 30s));
  EXPECT_EQ(enrolled, 1);
  EXPECT_EQ(enrol_result["error"].asString(), "OK") << Core::JsonText::WriteCompact(enrol_result);

  // The status burst of the session the node now has.
  const Json::Value misc = WaitForEvent("misc_info");
  EXPECT_EQ(misc["email"].asString(), "node@test");
  ASSERT_TRUE(velmora::test::WaitUntil([&] { return !model_->GetLocalNodeId().empty(); }, 30s));
  const Json::Value computer = WaitForEvent("computer_changed");
  EXPECT_EQ(computer["id_comp"].asString(), model_->GetLocalNodeId());
  EXPECT_TRUE(computer["comp_info"]["local"].asBool()) << Core::JsonText::WriteCompact(computer);

  // A command of the facade with its answer (no account server: the
  // session answers that it is offline).
  const int32_t rename = controller_->SetComputerNameAsync("local", "renamed", -1);
  ASSERT_GT(rename, 0);
  const Json::Value renamed = WaitForResult(rename);
  ASSERT_TRUE(renamed.isObject());
  EXPECT_EQ(renamed["status"].asString(), "finished");
  EXPECT_EQ(renamed["parameters"]["command"].asString(), "SetComputerName");
  EXPECT_EQ(renamed["result"]["command"].asString(), "node_set_name");
  EXPECT_FALSE(renamed["result"]["error"].asString().empty());

  // The service stops: the link goes down; it starts again: the link is
  // restored and the session's burst comes again.
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0) << service->output();
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return controller_->GetLinkState() == EPS_still_disconnected; }, 30s));
  EXPECT_EQ(model_->GetStatusJson()["pipe"].asString(), "disconnected");
  service = StartService();
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return controller_->GetLinkState() == EPS_connected; }, 30s));
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return !model_->GetLocalNodeId().empty(); }, 30s));
  controller_->Stop();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0);
}


// Signed in to the account server of our own: every request of the facade
// reaches the service and comes back as a "command_result" with its answer.
TEST_F(ClientLibraryServiceTest, SignedInNodeAnswersEveryRequest) {
  if (!EnterOwnNetwork()) GTEST_SKIP() << "needs root for a network namespace of its own";
  AccountServer::Testing::TestServer server([](AccountServer::ServerConfig& config) {
    config.tls_ports = {12063, 12064};
    config.https_port = 8063;
  });
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(server->AddAccount("node@test", "secret", true));
  {
    std::ofstream root(machine_.path() + "/ssl/root.pem", std::ios::trunc);
    root << server->RootPem();
  }
  auto service = StartService();
  controller_->SetModel(model_);
  controller_->EnableEventCallback(true);
  controller_->Start();
  ASSERT_TRUE(WaitForEvent("login_required").isObject());

  // The sign-in: the account server adds the node and issues its
  // certificate, which goes to the service.
  const int32_t sign_in = controller_->LoginComputerAsync("node@test", "secret", -1);
  ASSERT_GT(sign_in, 0);
  const Json::Value signed_in = WaitForResult(sign_in);
  ASSERT_EQ(signed_in["result"]["error"].asString(), "OK") << Core::JsonText::WriteCompact(signed_in);
  EXPECT_EQ(signed_in["parameters"]["command"].asString(), "LoginComputer");
  ASSERT_TRUE(velmora::test::WaitUntil([&] { return model_->GetStatusJson()["server"] == "connected"; }, 60s))
      << Core::JsonText::WriteCompact(model_->GetStatusJson()) << service->output();
  // Before its sign-in the service names its node "0"; the node's own id
  // comes with the burst after it.
  ASSERT_TRUE(velmora::test::WaitUntil(
      [&] { return !model_->GetLocalNodeId().empty() && model_->GetLocalNodeId() != "0"; }, 30s));
  const std::string local = model_->GetLocalNodeId();

  struct Row {
    const char* function;
    std::function<int32_t()> request;
    const char* error;  // the answer's "err" ("": any); nullptr: refused here (id 0)
    const char* status = "finished";
  };
  Json::Value proxy;
  proxy["proxy_settings"]["enabled"] = "false";
  const Row kRows[] = {
      {"TA_SetComputerNameAsync", [&] { return controller_->SetComputerNameAsync("local", "renamed", -1); }, "OK"},
      {"TA_SetDeviceDescriptionAsync", [&] { return controller_->SetDeviceDescriptionAsync("USB/9-9", "d", -1); }, ""},
      {"TA_LockDeviceAsync", [&] { return controller_->LockDeviceAsync("USB/9-9", true, false, -1); }, ""},
      {"TA_SetDisconnectTimeoutAsync", [&] { return controller_->SetDisconnectTimeoutAsync("USB/9-9", 30, -1); }, ""},
      {"TA_MakeInviteAsync", [&] { return controller_->AddInviteAsync("local", "USB/9-9", "friend@test", -1); }, ""},
      {"TA_DelInviteAsync", [&] { return controller_->DelInviteAsync("999", -1); }, ""},
      {"TA_AcceptInviteAsync", [&] { return controller_->AcceptInviteAsync("999", -1); }, ""},
      {"TA_ConnectDeviceAsync", [&] { return controller_->ConnectDeviceAsync("999", "USB/1-1", Json::Value(), -1); }, ""},
      {"TA_DisconnectConnectionAsync", [&] { return controller_->DisconnectConnectionAsync("c-none", -1); }, ""},
      {"TA_DisconnectDeviceAsync", [&] { return controller_->DisconnectDeviceAsync("999", "USB/1-1", -1); }, nullptr},
      {"TA_ChangeConnectionParametersAsync",
       [&] { return controller_->ChangeConnectionParametersAsync("999", "USB/1-1", Json::Value(), -1); }, nullptr},
      {"TA_ForgetConnectionAsync", [&] { return controller_->ForgetConnectionAsync("999", "USB/1-1", -1); }, ""},
      {"TA_SetComportNameAsync", [&] { return controller_->SetComportNameAsync("999", "COM/COM3", "X1", -1); }, ""},
      {"TA_SetProxySettingsAsync", [&] { return controller_->SetProxySettingsAsync(proxy, -1); }, "OK"},
      // The account server does not answer a chat with a node it does not
      // know: the request ends by its time-out (shortened here).
      {"TA_ChatOpenToNodeAsync", [&] { return controller_->ChatOpenToNodeAsync("999", 3000); }, "", "timeout"},
      {"TA_DisconnectAllAsync", [&] { return controller_->DisconnectAllAsync(); }, "OK"},
      {"TA_LogoutComputerAsync", [&] { return controller_->LogoutComputerAsync("local", -1); }, "OK"},
  };
  std::printf("%-36s %-8s %-10s %s\n", "function", "id", "status", "answer");
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.function);
    const int32_t id = row.request();
    if (!row.error) {
      EXPECT_EQ(id, 0) << "the model knows no connection of that device";
      std::printf("%-36s %-8s %-10s %s\n", row.function, "0", "refused", "-");
      continue;
    }
    ASSERT_GT(id, 0);
    const Json::Value result = WaitForResult(id);
    ASSERT_TRUE(result.isObject());
    std::printf("%-36s %-8d %-10s %s\n", row.function, id, result["status"].asCString(),
                Core::JsonText::WriteCompact(result["result"]).c_str());
    EXPECT_EQ(result["status"].asString(), row.status);
    const std::string error = result["result"]["error"].asString();
    if (std::string(row.status) == "timeout") {
      EXPECT_EQ(Core::JsonText::WriteCompact(result["result"]), "{}");
    } else if (*row.error) {
      EXPECT_EQ(error, row.error);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  EXPECT_TRUE(controller_->ChatSendMessage("999", "m1", "hello"));
  EXPECT_TRUE(controller_->ChatAckMessage("999", "m1", "read"));
  // The logout of this node empties the model.
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return model_->GetLocalNodeId() != local; }, 30s));
  controller_->Stop();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0);
}

}  // namespace
}  // namespace tarvo::control
