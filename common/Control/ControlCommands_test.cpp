#include "common/Control/ControlCommands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "common/Control/testing/RecordingSession.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/JSON/Helpers.h"
#include "common/JSON/testing/EventQueue.h"
#include "common/Net/SSLContext.h"
#include "common/Net/connect/ProxyStore.h"
#include "common/Net/testing/LoopbackPair.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/TempFolder.h"

namespace tarvo::Control {
namespace {

using JSON::Testing::EventQueue;
using Testing::RecordingSession;

// A desktop client on one end of a real TLS link; the other end runs the
// commands on a loop of its own, as a session's registry does.
class ControlCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_->Launch(1);
    session_.loop = loop_;
    auto pair = Net::Testing::MakeTransportPair(SSL::CreateContextDH(), SSL::CreateContextDH());
    ASSERT_TRUE(pair.server && pair.client);
    client_ = JSON::Connection::Create(pair.client, "Daemon", "client-");
    client_->Launch(events_.Requests(), events_.Failures(), nullptr);
    service_ = JSON::Connection::Create(pair.server, "Control", "gui-");
    service_->Launch(
        [this](const std::string& cmd, const std::string&, const Json::Value& request) {
          OnCommand(session_, service_, cmd, request);
        },
        [](const boost::system::error_code&) {}, loop_);
  }
  void TearDown() override {
    client_->Close();
    service_->Close();
    loop_->Terminate(true);
  }

  // Sends `request` and gives the answer to it, or null when the command
  // got none: a "get_proxy_settings" sent right after it, which calls
  // nothing of the session, is answered first.
  Json::Value Ask(Json::Value request) {
    EXPECT_TRUE(client_->Send(request));
    Json::Value probe;
    probe["cmd"] = "get_proxy_settings";
    probe["tag"] = "probe";
    EXPECT_TRUE(client_->Send(probe));
    Json::Value answer = events_.Next().packet;
    if (answer["tag"] == "probe") {
      return Json::Value();
    }
    EXPECT_EQ(events_.Next().packet["tag"], "probe");
    return answer;
  }
  std::vector<std::string> Calls() { return session_.TakeCalls(); }

  velmora::test::ScopedMachineRoot machine_;  // the proxy settings' registry
  std::shared_ptr<Core::WorkLoop> loop_ = Core::WorkLoop::Create("session:commands");
  RecordingSession session_;
  EventQueue events_;
  std::shared_ptr<JSON::Connection> client_;
  std::shared_ptr<JSON::Connection> service_;
};

Json::Value Request(const std::string& json) {
  Json::Value request;
  EXPECT_TRUE(JSON::Parse(json, request)) << json;
  return request;
}

TEST_F(ControlCommandsTest, EachCommandChecksItsFieldsCallsTheSessionAndAnswers) {
  struct Case {
    const char* request;
    const char* err;  // nullptr: no answer at all
    std::vector<std::string> calls;
    bool result = true;
    int com_result = Session::Control::kComNameDone;
  } cases[] = {
      // Names are matched exactly; the rest is dropped without a word.
      {R"({"cmd": "GET_LOCAL_LIST_DEV", "tag": "a"})", nullptr, {}},
      {R"({"cmd": "Disconnect_All", "tag": "a"})", nullptr, {}},
      {R"({"cmd": "no_such_command", "tag": "a"})", nullptr, {}},
      {R"({"cmd": "change_connection_parameters", "tag": "a", "cid": "c1"})", "not_supported", {}},
      {R"({"cmd": "change_connection_parameters", "tag": "a", "cid": "c1", "zip": "lz4"})", "OK",
       {"UpdatesConnectionParameters c1 lz4"}},
      {R"({"cmd": "change_connection_parameters", "tag": "a", "cid": "c1", "zip": null})", "bad_parameter",
       {"UpdatesConnectionParameters c1 "}, false},
      {R"({"cmd": "set_dev_name", "tag": "a", "devid": "USB/1", "nick": "pad"})", "OK",
       {"UpdatesDeviceDescription USB/1 pad"}},
      // Locking first takes the device from whoever uses it.
      {R"({"cmd": "set_access_device", "tag": "a", "devid": "USB/1", "st": "shr"})", "OK",
       {"ClosesLocalDeviceConnection USB/1", "UpdatesDeviceStatus USB/1 locked shared"}},
      {R"({"cmd": "set_access_device", "tag": "a", "devid": "USB/1", "st": "onl"})", "OK",
       {"UpdatesDeviceStatus USB/1 unlocked shared"}},
      {R"({"cmd": "set_access_device", "tag": "a", "devid": "USB/1", "st": "lok"})", "OK",
       {"ClosesLocalDeviceConnection USB/1", "UpdatesDeviceStatus USB/1 locked unshared"}},
      {R"({"cmd": "set_access_device", "tag": "a", "devid": "USB/1", "st": "SHR"})", "bad_parameter", {}},
      {R"({"cmd": "set_access_device", "tag": "a", "devid": "USB/1", "st": "off"})", "bad_parameter", {}},
      {R"({"cmd": "set_access_device", "tag": "a", "devid": "USB/1"})", "bad_parameter", {}},
      {R"({"cmd": "set_access_device", "tag": "a", "devid": "USB/1", "st": {"x": 1}})", "bad_parameter", {}},
      {R"({"cmd": "set_disconnect_timeout", "tag": "a", "devid": "USB/1", "timeout": 30})", "OK",
       {"UpdatesDisconnectTimeout USB/1 30"}},
      {R"({"cmd": "set_disconnect_timeout", "tag": "a", "devid": "USB/1", "timeout": "45s"})", "OK",
       {"UpdatesDisconnectTimeout USB/1 45"}},
      {R"({"cmd": "set_disconnect_timeout", "tag": "a", "devid": "USB/1"})", "OK",
       {"UpdatesDisconnectTimeout USB/1 0"}},
      {R"({"cmd": "set_disconnect_timeout", "tag": "a", "devid": "USB/1", "timeout": [1]})", "bad_parameter", {}},
      {R"({"cmd": "set_disconnect_timeout", "tag": "a", "devid": "USB/1", "timeout": 1e12})", "bad_parameter", {}},
      // A virtual port names a port of another node, never of this one.
      {R"({"cmd": "set_comport_name", "tag": "a", "devid": "COM/COM3", "nid": "7", "name": "X"})", "bad_node", {}},
      {R"({"cmd": "set_comport_name", "tag": "a", "devid": "COM/COM3", "nid": "12", "name": "X"})", "OK",
       {"UpdatesComportVirtualName COM/COM3 12 X"}},
      {R"({"cmd": "set_comport_name", "tag": "a", "devid": "COM/COM3", "nid": "12", "name": "X"})", "device_busy",
       {"UpdatesComportVirtualName COM/COM3 12 X"}, true, Session::Control::kComNameBusy},
      {R"({"cmd": "set_comport_name", "tag": "a", "devid": "COM/COM3", "nid": "12", "name": "X-1"})",
       "bad_parameter", {"UpdatesComportVirtualName COM/COM3 12 X-1"}, true, Session::Control::kComNameInvalid},
      // connect_remote_dev: every id and a known compression, else refused
      // before anything is forwarded; offline without a link.
      {R"({"cmd": "connect_remote_dev", "tag": "a", "devid": "USB/1", "nid_server": "12", "nid_client": "7"})",
       "bad_parameter", {}},
      {R"({"cmd": "connect_remote_dev", "tag": "a", "devid": "", "nid_server": "12", "nid_client": "7",
           "zip": "lz4"})",
       "bad_parameter", {}},
      {R"({"cmd": "connect_remote_dev", "tag": "a", "devid": "USB/1", "nid_server": "12", "zip": "lz4"})",
       "bad_parameter", {}},
      {R"({"cmd": "connect_remote_dev", "tag": "a", "devid": "USB/1", "nid_server": "12", "nid_client": "7",
           "zip": "LZ4"})",
       "bad_parameter", {}},
      {R"({"cmd": "connect_remote_dev", "tag": "a", "devid": "USB/1", "nid_server": "12", "nid_client": "7",
           "zip": "zlib", "restore": {"x": true}})",
       "bad_parameter", {}},
      {R"({"cmd": "connect_remote_dev", "tag": "a", "devid": "USB/1", "nid_server": "12", "nid_client": "7",
           "zip": "no"})",
       "offline", {"RequestsMaster connect_remote_dev {a}"}},
      // Offline, a connection that exists here is closed and that is enough;
      // the keep-device hold goes first in every case.
      {R"({"cmd": "disconnect_remote_dev", "tag": "a", "cid": "c1"})", "OK",
       {"DisablesConnectionKeepdev c1", "RequestsMaster disconnect_remote_dev {a}", "ClosesDeviceConnection c1"}},
      {R"({"cmd": "disconnect_remote_dev", "tag": "a", "cid": "c1"})", "offline",
       {"DisablesConnectionKeepdev c1", "RequestsMaster disconnect_remote_dev {a}", "ClosesDeviceConnection c1"},
       false},
      {R"({"cmd": "forget_connection", "tag": "a", "devid": "USB/1", "nid_server": "12"})", "OK",
       {"DisablesDeviceReconnect USB/1 12"}},
      {R"({"cmd": "forget_connection", "tag": "a", "devid": "USB/1", "nid_server": "12"})", "bad_parameter",
       {"DisablesDeviceReconnect USB/1 12"}, false},
      {R"({"cmd": "disconnect_all", "tag": "a"})", "OK", {"WantsDisconnectAll"}},
      // The stored invitation goes even when the server cannot be told.
      {R"({"cmd": "invite_del", "tag": "a", "invid": "i9"})", "offline",
       {"DeletesInvite i9", "RequestsMaster invite_del {a}"}},
      {R"({"cmd": "node_set_name", "tag": "a", "nid": "7", "name": "n"})", "offline",
       {"RequestsMaster node_set_name {a}"}},
      {R"({"cmd": "node_logout", "tag": "a", "nid": "7"})", "offline", {"RequestsMaster node_logout {a}"}},
      {R"({"cmd": "invite_add", "tag": "a"})", "offline", {"RequestsMaster invite_add {a}"}},
      {R"({"cmd": "invite_accept", "tag": "a", "invid": "i9"})", "offline", {"RequestsMaster invite_accept {a}"}},
      // Chat is answered by notifications, never by an answer.
      {R"({"cmd": "chat_open", "tag": "a", "nid": "12"})", nullptr, {"WantsToChat 12"}},
      {R"({"cmd": "chat_msg", "tag": "a", "nid": "12", "mid": "m1", "text": "hi"})", nullptr, {"SendsChatMessage hi"}},
      {R"({"cmd": "chat_ack", "tag": "a", "nid": "12", "mid": "m1", "status": "read"})", nullptr,
       {"AcksChatMessage m1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    session_.result = c.result;
    session_.com_result = c.com_result;
    const Json::Value answer = Ask(Request(c.request));
    if (!c.err) {
      EXPECT_TRUE(answer.isNull()) << JSON::ToString(answer);
    } else {
      EXPECT_EQ(answer["err"], c.err);
      EXPECT_EQ(answer["cmd"], Request(c.request)["cmd"]);
      EXPECT_EQ(answer["tag"], "a");
    }
    EXPECT_EQ(Calls(), c.calls);
  }
}

// A CBOR body may carry any double where a number is read as an integer:
// only one that fits is taken.
TEST_F(ControlCommandsTest, ANumberThatIsNoIntegerIsRefused) {
  struct Case {
    double timeout;
    const char* err;
    std::vector<std::string> calls;
  } cases[] = {
      {std::nan(""), "bad_parameter", {}},
      {-std::nan(""), "bad_parameter", {}},
      {std::numeric_limits<double>::infinity(), "bad_parameter", {}},
      {-std::numeric_limits<double>::infinity(), "bad_parameter", {}},
      {2147483648.0, "bad_parameter", {}},
      {-2147483649.0, "bad_parameter", {}},
      {12.75, "OK", {"UpdatesDisconnectTimeout USB/1 12"}},
      {-2147483648.0, "OK", {"UpdatesDisconnectTimeout USB/1 -2147483648"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    Json::Value request = Request(R"({"cmd": "set_disconnect_timeout", "tag": "a", "devid": "USB/1"})");
    request["timeout"] = c.timeout;
    EXPECT_EQ(Ask(request)["err"], c.err);
    EXPECT_EQ(Calls(), c.calls);
  }
}

TEST_F(ControlCommandsTest, LocalListAndProxySettingsAnswerWithTheirPayloadsAndTheTagAsText) {
  const Json::Value list = Ask(Request(R"({"cmd": "get_local_list_dev", "tag": 5})"));
  EXPECT_EQ(list["tag"], "5");
  EXPECT_EQ(list["err"], "OK");
  EXPECT_EQ(list["nid"], "7");
  EXPECT_EQ(list["name"], "desk");
  EXPECT_EQ(list["devs"]["USB/1"]["st"], "lok");

  const Json::Value refused = Ask(Request(
      R"({"cmd": "set_proxy_settings", "tag": "p", "settings": {"enabled": true, "type": "ftp", "host": "h",
          "port": "1"}})"));
  EXPECT_EQ(refused["err"], "bad_parameter");
  const Json::Value read = Ask(Request(R"({"cmd": "get_proxy_settings", "tag": "g"})"));
  EXPECT_EQ(read["err"], "OK");
  EXPECT_TRUE(read.isMember("settings"));
  EXPECT_TRUE(read.isMember("auth"));
}

// The client never sees the stored password, so a request without one keeps
// it for the same user with authentication on; a new user, a new password
// or authentication switched off replaces it. The stored text is read back
// as the connector reads it (ProxyStore::Load), and the answer to
// "get_proxy_settings" carries only whether one is stored.
TEST_F(ControlCommandsTest, ARequestWithoutPasswordKeepsTheStoredOneOnlyForTheSameUser) {
  const std::string proxy = R"("enabled": true, "type": "socks5", "host": "127.0.0.1", "port": "1080")";
  struct Case {
    const char* what;
    std::string auth;  // the request's "auth" member
    const char* stored_user;
    const char* stored_password;
    std::string settings = "";  // the request's "settings" member, when not `proxy`
  } cases[] = {
      {"first password", R"({"enabled": true, "user": "ann", "passwd": "one"})", "ann", "one"},
      {"same user, empty password", R"({"enabled": true, "user": "ann", "passwd": ""})", "ann", "one"},
      {"same user, no password member", R"({"enabled": true, "user": "ann"})", "ann", "one"},
      {"same user, the marker sent back", R"({"enabled": true, "user": "ann", "passwd": "", "passwd_stored": true})",
       "ann", "one"},
      {"same user, new password", R"({"enabled": true, "user": "ann", "passwd": "two"})", "ann", "two"},
      {"another user", R"({"enabled": true, "user": "bob", "passwd": ""})", "bob", ""},
      {"back to the first user: nothing to keep", R"({"enabled": true, "user": "ann"})", "ann", ""},
      {"a password again", R"({"enabled": true, "user": "ann", "passwd": "three"})", "ann", "three"},
      {"authentication off", R"({"enabled": false, "user": "ann", "passwd": ""})", "ann", ""},
      {"on again without password: the old one is gone", R"({"enabled": true, "user": "ann"})", "ann", ""},
      {"a password for the next rows", R"({"enabled": true, "user": "ann", "passwd": "four"})", "ann", "four"},
      {"another host: not sent where it was not typed for", R"({"enabled": true, "user": "ann"})", "ann", "",
       R"("enabled": true, "type": "socks5", "host": "192.0.2.9", "port": "1080")"},
      {"a password again", R"({"enabled": true, "user": "ann", "passwd": "five"})", "ann", "five"},
      {"another port", R"({"enabled": true, "user": "ann"})", "ann", "",
       R"("enabled": true, "type": "socks5", "host": "127.0.0.1", "port": "1081")"},
      {"a password again", R"({"enabled": true, "user": "ann", "passwd": "six"})", "ann", "six"},
      {"another type", R"({"enabled": true, "user": "ann"})", "ann", "",
       R"("enabled": true, "type": "http", "host": "127.0.0.1", "port": "1080")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json::Value answer =
        Ask(Request(R"({"cmd": "set_proxy_settings", "tag": "s", "settings": {)" +
                    (c.settings.empty() ? proxy : c.settings) + R"(}, "auth": )" + c.auth + "}"));
    ASSERT_EQ(answer["err"], "OK");
    const Json::Value stored = ProxyStore::Load()["auth"];
    EXPECT_EQ(stored["user"], c.stored_user);
    EXPECT_EQ(ProxyStore::TextOf(stored["passwd"]), c.stored_password);
    EXPECT_FALSE(stored.isMember("passwd_stored")) << "the answer's marker is never stored";
    const Json::Value read = Ask(Request(R"({"cmd": "get_proxy_settings", "tag": "g"})"));
    EXPECT_EQ(read["auth"]["passwd"], "") << "the password never leaves the service";
    EXPECT_EQ(read["auth"]["passwd_stored"], std::string(c.stored_password) != "");
  }
}

TEST_F(ControlCommandsTest, ForwardedCommandsRelayOnlyTheFinalAnswerToTheClientThatAsked) {
  session_.online = true;
  // "restore" true: the server is asked without it, and reconnection is
  // switched on before the client hears "OK".
  Json::Value answer = Ask(Request(R"({"cmd": "connect_remote_dev", "tag": "t1", "devid": "USB/1",
                                       "nid_server": "12", "nid_client": "7", "zip": "lz4", "restore": true,
                                       "keepdev": true})"));
  EXPECT_TRUE(answer.isNull()) << "nothing until the server answers";
  EXPECT_EQ(session_.forwarded["restore"], false);
  EXPECT_EQ(session_.forwarded["keepdev"], true);
  EXPECT_EQ(session_.forwarded["tag"], "t1");
  session_.ack(Request(R"({"cmd": "connect_remote_dev", "tag": "t1", "err": "ACK"})"));
  session_.response(Request(R"({"cmd": "connect_remote_dev", "tag": "t1", "err": "OK", "cid": "c12"})"));
  Json::Value relayed = events_.Next().packet;
  EXPECT_EQ(relayed["tag"], "t1");
  EXPECT_EQ(relayed["err"], "OK");
  EXPECT_EQ(relayed["cid"], "c12");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"RequestsMaster connect_remote_dev {t1}",
                                               "EnablesDeviceReconnect USB/1 12 lz4"}));

  // "restore" false switches it off; an error answer is relayed with its
  // members and its code.
  Ask(Request(R"({"cmd": "connect_remote_dev", "tag": "t2", "devid": "USB/1", "nid_server": "12",
                  "nid_client": "7", "zip": "no"})"));
  session_.response(Request(R"({"cmd": "connect_remote_dev", "tag": "t2", "err": "OK"})"));
  EXPECT_EQ(events_.Next().packet["tag"], "t2");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"RequestsMaster connect_remote_dev {t2}",
                                               "DisablesDeviceReconnect USB/1 12"}));
  Ask(Request(R"({"cmd": "invite_add", "tag": "t3", "invite3": {"nid": "7", "devid": "USB/1", "to": "x@y"}})"));
  EXPECT_EQ(session_.forwarded["invite3"]["to"], "x@y");
  session_.failure("self_invite", Request(R"({"cmd": "invite_add", "tag": "t3", "err": "self_invite",
                                              "why": "own"})"));
  relayed = events_.Next().packet;
  EXPECT_EQ(relayed["err"], "self_invite");
  EXPECT_EQ(relayed["why"], "own");
  // The link went down before an answer: the client still learns of it,
  // under its own command and tag.
  Ask(Request(R"({"cmd": "node_logout", "tag": 44, "nid": "7"})"));
  session_.failure("transport is dead", Json::Value(Json::objectValue));
  relayed = events_.Next().packet;
  EXPECT_EQ(relayed["cmd"], "node_logout");
  EXPECT_EQ(relayed["tag"], "44");
  EXPECT_EQ(relayed["err"], "transport is dead");
}

#ifndef NDEBUG
// Every command runs on the session loop: one handed over on another thread
// is a fault the debug build stops before any command's own step.
using ControlCommandsDeathTest = ControlCommandsTest;
TEST_F(ControlCommandsDeathTest, ACommandOffTheSessionLoopAbortsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const velmora::test::TempFoldersInside child_folders;
  EXPECT_DEATH(OnCommand(session_, service_, "no_such_command", Request(R"({"cmd": "no_such_command"})")),
               "Control::OnCommand.*runs outside its work loop 'session:commands'");
}
#endif

}  // namespace
}  // namespace tarvo::Control
