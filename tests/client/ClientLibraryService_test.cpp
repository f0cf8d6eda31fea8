// The desktop client's link library against the service program on
// loopback: enrolment, the status burst, commands with their answers, and
// the link lost and restored when the service stops and starts again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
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
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"

namespace tarvo::control {
namespace {

using namespace std::chrono_literals;
using Testing::ChildProcess;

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

  // Reads events until one named `name` came (the others are kept).
  Json::Value WaitForEvent(const std::string& name) {
    Json::Value found;
    velmora::test::WaitUntil(
        [&] {
          const std::string text = controller_->GetEvents(-1);
          Json::Value events;
          if (!text.empty() && Core::JsonText::Read(text, events) == Core::JsonText::ReadResult::kRead) {
            for (const Json::Value& event : events) {
              seen_[event["event"].asString()].append(event);
              if (event["event"].asString() == name && found.isNull()) found = event;
            }
          }
          return !found.isNull();
        },
        30s);
    return found;
  }

  Json::Value WaitForResult(int32_t request) {
    Json::Value result;
    velmora::test::WaitUntil(
        [&] {
          const Json::Value event = WaitForEvent("command_result");
          for (const Json::Value& e : seen_["command_result"]) {
            if (e["id_cmd"].asInt() == request) result = e;
          }
          return !result.isNull() || event.isNull();
        },
        60s);
    return result;
  }

  velmora::test::ScopedMachineRoot machine_;
  Net::Testing::TestCA ca_;
  std::string port_;
  std::shared_ptr<CDllModel> model_ = std::make_shared<CDllModel>();
  std::shared_ptr<CDllController> controller_ = std::make_shared<CDllController>();
  std::map<std::string, Json::Value> seen_;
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
  const std::string csr = controller_->GetNodeInfo()["csr"].asString();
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

}  // namespace
}  // namespace tarvo::control
