// The desktop client's link library against the service program on
// loopback: enrolment, the status burst, commands with their answers, and
// the link lost and restored when the service stops and starts again.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>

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

using ::tarvo::AccountServer::Testing::ScriptedNode;
using ::tarvo::control::Testing::EnterOwnNetwork;

class ClientLibraryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Core::Config::SetUtf8("gui_port", std::to_string(Net::Testing::FreeLoopbackPort()));
    ASSERT_TRUE(ca_.ok());
    std::filesystem::create_directories(machine_.path() + "/ssl");
    std::filesystem::copy_file(ca_.root_path(), machine_.path() + "/ssl/root.pem");
  }

  // Waits until the service listens for the client library. The port given
  // to it was free when chosen, but another program may take it before the
  // service binds it (or the connections of the service's previous run may
  // still hold it): the service then listens on another port and publishes
  // that one in the settings, where the library looks whenever it connects.
  std::unique_ptr<ChildProcess> StartService() {
    static const std::regex kListening(R"(Control::Host successfully launched at 127\.0\.0\.1:\d+\.)");
    auto service = std::make_unique<ChildProcess>(VELMORA_PROGRAM, std::vector<std::string>{"console"});
    running_ = service.get();
    EXPECT_TRUE(Until([&] { return std::regex_search(service->output(), kListening); }, 30s)) << service->output();
    return service;
  }

  // Reads what the running service wrote: a service whose output pipe is
  // full stops at its next log line.
  void DrainOutput() {
    if (running_) running_->WaitForOutput("\x01 no such text", 1ms);
  }
  // WaitUntil, reading the service's output meanwhile.
  bool Until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return velmora::test::WaitUntil(
        [&] {
          DrainOutput();
          return condition();
        },
        limit);
  }

  // The next event named `name` not returned before; the events read
  // meanwhile are kept for later calls. Null when none came in time.
  Json::Value WaitForEvent(const std::string& name) {
    Json::Value found;
    Until(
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
  std::shared_ptr<CDllModel> model_ = std::make_shared<CDllModel>();
  std::shared_ptr<CDllController> controller_ = std::make_shared<CDllController>();
  std::map<std::string, Json::Value> seen_;
  std::map<std::string, unsigned> returned_;
  ChildProcess* running_ = nullptr;  // the service started last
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
  ASSERT_TRUE(Until([&] { return enrolled != 0; }, 30s));
  EXPECT_EQ(enrolled, 1);
  EXPECT_EQ(enrol_result["error"].asString(), "OK") << Core::JsonText::WriteCompact(enrol_result);

  // The status burst of the session the node now has.
  const Json::Value misc = WaitForEvent("misc_info");
  EXPECT_EQ(misc["email"].asString(), "node@test");
  ASSERT_TRUE(Until([&] { return !model_->GetLocalNodeId().empty(); }, 30s));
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
  EXPECT_TRUE(Until([&] { return controller_->GetLinkState() == EPS_still_disconnected; }, 30s));
  EXPECT_EQ(model_->GetStatusJson()["pipe"].asString(), "disconnected");
  service = StartService();
  EXPECT_TRUE(Until([&] { return controller_->GetLinkState() == EPS_connected; }, 30s));
  EXPECT_TRUE(Until([&] { return !model_->GetLocalNodeId().empty(); }, 30s));
  controller_->Stop();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0);
}


// Signed in to the account server of our own, in a network namespace of the
// test's own (its fixed ports): the service and a peer node of the account
// that the test scripts frame by frame.
class SignedInServiceTest : public ClientLibraryServiceTest {
 protected:
  static constexpr char kEmail[] = "node@test";
  static constexpr char kPassword[] = "secret";

  void SetUp() override {
    ClientLibraryServiceTest::SetUp();
    if (!EnterOwnNetwork()) GTEST_SKIP() << "needs root for a network namespace of its own";
    server_ = std::make_unique<AccountServer::Testing::TestServer>([](AccountServer::ServerConfig& config) {
      config.tls_ports = {12063, 12064};
      config.https_port = 8063;
    });
    ASSERT_TRUE(server_->ok());
    ASSERT_TRUE((*server_)->AddAccount(kEmail, kPassword, true));
    std::ofstream root(machine_.path() + "/ssl/root.pem", std::ios::trunc);
    root << (*server_)->RootPem();
  }
  void TearDown() override {
    if (!service_) return;
    if (HasFailure()) {
      // What the service wrote up to now, for the failure's cause.
      service_->WaitForOutput("\n\n\n", 2s);
      const std::string& output = service_->output();
      const size_t from = output.size() > 60000 ? output.size() - 60000 : 0;
      std::printf("--- the service's output ---\n%s\n", output.substr(from).c_str());
    }
    controller_->Stop();
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(30s), 0);
  }

  // The service started, the link up and the node signed in over HTTPS;
  // the local node's id (no longer the "0" of before the sign-in).
  std::string StartSignedIn() {
    service_ = StartService();
    controller_->SetModel(model_);
    controller_->EnableEventCallback(true);
    controller_->Start();
    EXPECT_TRUE(WaitForEvent("login_required").isObject());
    const int32_t sign_in = controller_->LoginComputerAsync(kEmail, kPassword, -1);
    EXPECT_GT(sign_in, 0);
    const Json::Value signed_in = WaitForResult(sign_in);
    EXPECT_EQ(signed_in["result"]["error"].asString(), "OK") << Core::JsonText::WriteCompact(signed_in);
    EXPECT_EQ(signed_in["parameters"]["command"].asString(), "LoginComputer");
    EXPECT_TRUE(Until([&] { return model_->GetStatusJson()["server"] == "connected"; }, 60s))
        << Core::JsonText::WriteCompact(model_->GetStatusJson()) << service_->output();
    EXPECT_TRUE(Until(
        [&] { return !model_->GetLocalNodeId().empty() && model_->GetLocalNodeId() != "0"; }, 30s));
    return model_->GetLocalNodeId();
  }

  // A node of `email` signed in with one online device of `name`; the
  // account's id is kept in `uids_`.
  std::unique_ptr<ScriptedNode> SignInPeer(const std::string& email, const std::string& hid,
                                           const std::string& device, const std::string& name) {
    if (keys_.key.empty()) keys_ = AccountServer::Testing::MakeKeyAndRequest("peer-key");
    auto peer = std::make_unique<ScriptedNode>(**server_, email, hid, keys_);
    const Json::Value answer = peer->SignIn((*server_)->TlsPort(0));
    EXPECT_EQ(answer["err"].asString(), "OK") << Core::JsonText::WriteCompact(answer);
    uids_[email] = answer["x_accs"]["uid"].asString();
    Json::Value report;
    report["cmd"] = "inf_nod";
    report["x_node"]["diff"] = true;
    report["x_node"]["node"]["devs"][device]["st"] = "onl";
    report["x_node"]["node"]["devs"][device]["info"]["name"] = name;
    report["x_node"]["node"]["devs"][device]["info"]["kind"] = "usb";
    peer->SendFrame(report);
    return peer;
  }

  // The notifications the service sent the client, as its log shows them,
  // by command: how many were sent, how many the client answered "OK".
  // `lost`: sent as the service closed the link (its session ended), so
  // that no answer could come; the service logs each.
  struct Answers {
    int sent = 0, ok = 0, lost = 0;
  };
  std::map<std::string, Answers> NotificationAnswers() {
    static const std::regex kSent(R"(JSON:\[(\w+)\]:Control +Sending to Control \{([^}]+)\})");
    static const std::regex kAnswer(R"(Got response from Control \{([^}]+)\} with '([^']*)')");
    static const std::regex kLost(R"(client's '(\w+)' request failed with error: transport is dead)");
    const std::string& output = service_->output();
    std::map<std::string, std::string> command_of_tag;
    std::map<std::string, Answers> answers;
    for (std::sregex_iterator it(output.begin(), output.end(), kSent), end; it != end; ++it) {
      command_of_tag[(*it)[2]] = (*it)[1];
      ++answers[(*it)[1]].sent;
    }
    for (std::sregex_iterator it(output.begin(), output.end(), kAnswer), end; it != end; ++it) {
      const auto command = command_of_tag.find((*it)[1]);
      if (command != command_of_tag.end() && (*it)[2] == "OK") ++answers[command->second].ok;
    }
    for (std::sregex_iterator it(output.begin(), output.end(), kLost), end; it != end; ++it) {
      const auto found = answers.find((*it)[1]);
      if (found != answers.end()) ++found->second.lost;
    }
    return answers;
  }
  // Every notification of `expected` was sent and each one sent was
  // answered "OK" by the client, but for those the service sent as it closed
  // the client's link; printed as a table.
  void ExpectNotificationsAnswered(const std::set<std::string>& expected) {
    const auto all_answered = [&] {
      for (const auto& [command, answers] : NotificationAnswers()) {
        if (answers.ok + answers.lost != answers.sent) return false;
      }
      return true;
    };
    EXPECT_TRUE(Until(all_answered, 10s));
    const auto answers = NotificationAnswers();
    std::printf("%-20s %-5s %-12s %s\n", "notification", "sent", "answered OK", "link closed");
    for (const auto& [command, counts] : answers) {
      std::printf("%-20s %-5d %-12d %d\n", command.c_str(), counts.sent, counts.ok, counts.lost);
      EXPECT_EQ(counts.ok + counts.lost, counts.sent) << command;
    }
    for (const std::string& command : expected) EXPECT_TRUE(answers.count(command)) << command << " never sent";
  }

  // The model's record of node `node_id` (null while it has none).
  Json::Value Node(const std::string& node_id) const { return model_->GetNodeJson(node_id); }

  // The next event named `name` for which `match` holds; null when none
  // came in time.
  Json::Value WaitForEventWhere(const std::string& name, const std::function<bool(const Json::Value&)>& match) {
    for (Json::Value event = WaitForEvent(name); !event.isNull(); event = WaitForEvent(name)) {
      if (match(event)) return event;
    }
    return Json::Value();
  }

  std::unique_ptr<AccountServer::Testing::TestServer> server_;
  std::unique_ptr<ChildProcess> service_;
  AccountServer::Testing::KeyAndRequest keys_;
  std::map<std::string, std::string> uids_;
};

// Every command of the facade reaches the service (or, for the account
// calls, the account server over HTTPS) and comes back as a
// "command_result" with its answer; the run is printed as a table.
TEST_F(SignedInServiceTest, SignedInNodeAnswersEveryRequest) {
  const std::string local = StartSignedIn();
  ASSERT_FALSE(HasFailure());

  // A peer of the account shares a device, and the account server tells
  // the service of a connection of this node to it: the model then knows
  // the connection, so the requests on it reach the service.
  const std::string kPeerDevice = "USB/VID_fee0&PID_0001&REV_0100&SN_P1";
  auto peer = SignInPeer(kEmail, "hid-peer", kPeerDevice, "Peer key");
  ASSERT_TRUE(Until(
      [&] { return !model_->GetRemoteDeviceText(peer->nid(), kPeerDevice).empty(); }, 30s))
      << Core::JsonText::WriteCompact(Node(peer->nid()));
  Json::Value connections;
  connections["cmd"] = "inf_acc";
  connections["x_accs"]["diff"] = true;
  Json::Value& record = connections["x_accs"]["accs"][uids_[kEmail]]["conns"]["c-77"];
  record["nid_server"] = peer->nid();
  record["nid_client"] = local;
  record["uid_client"] = uids_[kEmail];
  record["devid"] = kPeerDevice;
  record["link"] = "tcp";
  record["zip"] = "lz4";
  record["keepdev"] = false;
  record["st"] = "connected";
  ASSERT_EQ((*server_)->Send(local, connections), 1);
  ASSERT_TRUE(Until([&] { return model_->GetConnectionId(peer->nid(), kPeerDevice) == "c-77"; }, 30s))
      << Core::JsonText::WriteCompact(Node(peer->nid()));
  ASSERT_TRUE(model_->IsConnectedByUs(peer->nid(), kPeerDevice));

  // A chat message has no answer of its own: the service shows the message
  // as sent in a "chat_msg" notification, which the link hands on.
  ASSERT_TRUE(controller_->ChatSendMessage(peer->nid(), "m1", "hello"));
  const Json::Value chat = WaitForEventWhere(
      "chat_message", [&](const Json::Value& event) { return event["nid"].asString() == peer->nid(); });
  std::printf("%-44s %s\n", "TA_ChatSendMessageAsync", Core::JsonText::WriteCompact(chat).c_str());
  EXPECT_NE(Core::JsonText::WriteCompact(chat["msg"]).find("hello"), std::string::npos)
      << Core::JsonText::WriteCompact(chat);
  EXPECT_TRUE(controller_->ChatAckMessage(peer->nid(), "m1", "read"));

  struct Row {
    const char* function;
    std::function<int32_t()> request;
    const char* error;  // the answer's "error"
    const char* status = "finished";
  };
  Json::Value proxy;
  proxy["proxy_settings"]["enabled"] = "false";
  Json::Value parameters;
  parameters["compress"] = "zlib";
  const Row kRows[] = {
      {"TA_GetServerVersionAsync", [&] { return controller_->GetServerVersionAsync(-1); }, "OK"},
      {"TA_SetComputerNameAsync", [&] { return controller_->SetComputerNameAsync("local", "renamed", -1); }, "OK"},
      {"TA_SetDeviceDescriptionAsync", [&] { return controller_->SetDeviceDescriptionAsync("USB/9-9", "d", -1); },
       "OK"},
      {"TA_LockDeviceAsync", [&] { return controller_->LockDeviceAsync("USB/9-9", true, false, -1); }, "OK"},
      {"TA_SetDisconnectTimeoutAsync", [&] { return controller_->SetDisconnectTimeoutAsync("USB/9-9", 30, -1); },
       "OK"},
      {"TA_MakeInviteAsync", [&] { return controller_->AddInviteAsync("local", "USB/9-9", "friend@test", -1); },
       "user_not_found"},
      {"TA_DelInviteAsync", [&] { return controller_->DelInviteAsync("999", -1); }, "invite_not_found"},
      {"TA_AcceptInviteAsync", [&] { return controller_->AcceptInviteAsync("999", -1); }, "invite_not_found"},
      {"TA_ConnectDeviceAsync", [&] { return controller_->ConnectDeviceAsync("999", "USB/1-1", Json::Value(), -1); },
       "device_not_found"},
      {"TA_ChangeConnectionParametersAsync",
       [&] { return controller_->ChangeConnectionParametersAsync(peer->nid(), kPeerDevice, parameters, -1); },
       "bad_parameter"},
      // The account server never made connection "c-77" itself.
      {"TA_DisconnectDeviceAsync", [&] { return controller_->DisconnectDeviceAsync(peer->nid(), kPeerDevice, -1); },
       "connection_not_found"},
      {"TA_DisconnectConnectionAsync", [&] { return controller_->DisconnectConnectionAsync("c-none", -1); },
       "connection_not_found"},
      {"TA_ForgetConnectionAsync", [&] { return controller_->ForgetConnectionAsync("999", "USB/1-1", -1); }, "OK"},
      {"TA_SetComportNameAsync", [&] { return controller_->SetComportNameAsync("999", "COM/COM3", "X1", -1); }, "OK"},
      {"TA_SetProxySettingsAsync", [&] { return controller_->SetProxySettingsAsync(proxy, -1); }, "OK"},
      // The account server does not answer a chat with a node it does not
      // know: the request ends by its time-out (shortened here).
      {"TA_ChatOpenToNodeAsync", [&] { return controller_->ChatOpenToNodeAsync("999", 3000); }, "", "timeout"},
      {"TA_DisconnectAllAsync", [&] { return controller_->DisconnectAllAsync(); }, "OK"},
      {"TA_ResetAllComputersAsync (wrong password)",
       [&] { return controller_->ResetAllComputersAsync(kEmail, "wrong", -1); }, "WRONG_PASSWORD"},
      {"TA_LogoutComputerAsync", [&] { return controller_->LogoutComputerAsync("local", -1); }, "OK"},
  };
  std::printf("%-44s %-6s %-9s %s\n", "function", "id", "status", "answer");
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.function);
    const int32_t id = row.request();
    ASSERT_GT(id, 0);
    const Json::Value result = WaitForResult(id);
    ASSERT_TRUE(result.isObject());
    std::printf("%-44s %-6d %-9s %s\n", row.function, id, result["status"].asCString(),
                Core::JsonText::WriteCompact(result["result"]).c_str());
    EXPECT_EQ(result["status"].asString(), row.status);
    const std::string error = result["result"]["error"].asString();
    if (std::string(row.status) == "timeout") {
      EXPECT_EQ(Core::JsonText::WriteCompact(result["result"]), "{}");
    } else {
      EXPECT_EQ(error, row.error);
    }
    if (std::string(row.function) == "TA_GetServerVersionAsync") {
      EXPECT_FALSE(result["result"]["version"].asString().empty());
    }
  }
  // The logout of this node empties the model.
  EXPECT_TRUE(Until([&] { return model_->GetLocalNodeId() != local; }, 30s));

  // The account reset with the password: every node of the account is
  // removed, and the peer, still signed in, is told why.
  const int32_t reset = controller_->ResetAllComputersAsync(kEmail, kPassword, -1);
  ASSERT_GT(reset, 0);
  const Json::Value was_reset = WaitForResult(reset);
  DrainOutput();
  std::printf("%-44s %-6d %-9s %s\n", "TA_ResetAllComputersAsync", reset, was_reset["status"].asCString(),
              Core::JsonText::WriteCompact(was_reset["result"]).c_str());
  EXPECT_EQ(was_reset["result"]["error"].asString(), "OK");
  EXPECT_EQ(peer->Next("goodbye", 30000)["reason"].asString(), "account_reset");

  // The sign-in by an access key of the account, through the service's
  // request of a sign-in that follows the logout.
  ASSERT_TRUE((*server_)->AddKey("key-1", kEmail, AccountServer::KeyState::kValid));
  ASSERT_TRUE(Until([&] { return model_->GetStatusJson()["server"] == "login_required"; }, 30s))
      << Core::JsonText::WriteCompact(model_->GetStatusJson());
  const int32_t by_key = controller_->LoginComputerByTokenAsync("key-1", -1);
  ASSERT_GT(by_key, 0);
  const Json::Value by_key_result = WaitForResult(by_key);
  std::printf("%-44s %-6d %-9s %s\n", "TA_LoginComputerByTokenAsync", by_key, by_key_result["status"].asCString(),
              Core::JsonText::WriteCompact(by_key_result["result"]).c_str());
  EXPECT_EQ(by_key_result["result"]["error"].asString(), "OK");
  EXPECT_TRUE(Until([&] { return model_->GetStatusJson()["server"] == "connected"; }, 60s))
      << Core::JsonText::WriteCompact(model_->GetStatusJson());

  ExpectNotificationsAnswered(
      {"request_login", "service_status", "node_info", "notify_list_devs", "connection_status", "chat_msg",
       "chat_status"});
}

// The model fed by the service while nodes of the account and of another
// account come and go: the id listings by filter, and the banners the
// account server sends, as tables.
TEST_F(SignedInServiceTest, ModelListsNodesByFilterAndKeepsTheBanners) {
  const std::string local = StartSignedIn();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE((*server_)->AddAccount("other@test", "password", true));
  auto own = SignInPeer(kEmail, "hid-own", "USB/OWN-1", "Own key");
  auto other = SignInPeer("other@test", "hid-other", "USB/OTHER-1", "Other key");
  Json::Value invite;
  invite["cmd"] = "invite_add";
  invite["invite3"]["nid"] = other->nid();
  invite["invite3"]["devid"] = "USB/OTHER-1";
  invite["invite3"]["to"] = kEmail;
  ASSERT_EQ(other->Request(invite)["err"].asString(), "OK");
  ASSERT_TRUE(Until(
      [&] {
        return !model_->GetRemoteDeviceText(own->nid(), "USB/OWN-1").empty() &&
               !model_->GetRemoteDeviceText(other->nid(), "USB/OTHER-1").empty();
      },
      30s))
      << Core::JsonText::WriteCompact(Node(own->nid())) << Core::JsonText::WriteCompact(Node(other->nid()));

  const auto list = [&](bool invites, const std::string& filter) {
    std::string ids;
    const int count = invites ? model_->GetInvitesIds(filter, &ids) : model_->GetComputersIds(filter, &ids);
    return count < 0 ? std::string("refused") : ids;
  };
  const auto ids = [](std::vector<std::string> remote, const std::string& first = "") {
    std::sort(remote.begin(), remote.end());
    if (!first.empty()) remote.insert(remote.begin(), first);
    Json::Value array(Json::arrayValue);
    for (const std::string& id : remote) array.append(id);
    return Core::JsonText::WriteCompact(array);
  };
  struct Case {
    bool invites;
    const char* filter;
    std::string ids;
  };
  const auto check = [&](const char* when, const std::vector<Case>& cases) {
    std::printf("%s\n%-10s %-16s %s\n", when, "listing", "filter", "ids");
    for (const Case& c : cases) {
      const std::string got = list(c.invites, c.filter);
      std::printf("%-10s %-16s %s\n", c.invites ? "invites" : "computers", c.filter, got.c_str());
      EXPECT_EQ(got, c.ids) << when << ": " << c.filter;
    }
  };
  const std::string invitation = [&] {
    std::string all;
    model_->GetInvitesIds("all", &all);
    return all;
  }();
  EXPECT_NE(invitation, "[]") << "the other account's invitation is listed";
  check("all online",
        {
            {false, "local", ids({}, local)},
            {false, "remote", ids({own->nid()})},
            {false, "other", ids({other->nid()})},
            {false, "my", ids({own->nid()}, local)},
            {false, "all", ids({own->nid(), other->nid()}, local)},
            {false, "online-all", ids({own->nid(), other->nid()}, local)},
            {false, "offline-all", ids({}, local)},
            {false, "online-local", "refused"},
            {false, "nearby", "refused"},
            {true, "other", invitation},
            {true, "my", "[]"},
            {true, "online-other", "refused"},
        });

  // The own peer's link ends: the account server shows it offline.
  own->Close();
  ASSERT_TRUE(Until([&] { return list(false, "offline-remote") == ids({own->nid()}); }, 60s))
      << Core::JsonText::WriteCompact(Node(own->nid()));
  check("the own peer offline",
        {
            {false, "online-remote", "[]"},
            {false, "offline-remote", ids({own->nid()})},
            {false, "online-all", ids({other->nid()}, local)},
        });

  // Banners: added, another added, the first withdrawn; each change comes
  // as a "banner" event with what changed and stays in the model.
  const auto banner = [](const char* text, bool valid) {
    Json::Value value;
    value["valid"] = valid;
    if (text) value["text"] = text;
    return value;
  };
  const struct {
    const char* id;
    Json::Value banner;
    const char* expected;  // the event's banners
  } kBanners[] = {
      {"b1", banner("Maintenance tonight", true), R"({"b1":{"text":"Maintenance tonight","valid":true}})"},
      {"b2", banner("A new version", true),
       R"({"b1":{"text":"Maintenance tonight","valid":true},"b2":{"text":"A new version","valid":true}})"},
      {"b1", banner(nullptr, false),
       R"({"b1":{"text":"Maintenance tonight","valid":"false"},"b2":{"text":"A new version","valid":true}})"},
  };
  std::printf("%-4s %-40s %s\n", "id", "sent", "event");
  for (const auto& step : kBanners) {
    (*server_)->SetBanner(step.id, step.banner);
    const Json::Value event = WaitForEvent("banner");
    ASSERT_TRUE(event.isObject()) << step.id;
    std::printf("%-4s %-40s %s\n", step.id, Core::JsonText::WriteCompact(step.banner).c_str(),
                Core::JsonText::WriteCompact(event["x_banners"]).c_str());
    EXPECT_EQ(Core::JsonText::WriteCompact(event["x_banners"]["banners"]), step.expected);
  }
  ExpectNotificationsAnswered({"request_login", "service_status", "node_info", "notify_list_devs", "banner"});
}

}  // namespace
}  // namespace tarvo::control
