#include "daemon/win/ControlHost.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "common/Core/Config/Config.h"
#include "common/Core/MachineId/HardwareIdCache.h"
#include "common/Core/Settings/User.h"
#include "common/JSON/Connection.h"
#include "common/JSON/Helpers.h"
#include "common/Net/SSLContext.h"
#include "common/Net/identity/NodeIdentity.h"
#include "testing/LogCapture.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Net/testing/TestCA.h"
#include "daemon/win/Enrolment.h"
#include "daemon/win/testing/ChildProcess.h"
#include "platform/machine/MachineRoot.h"
#include "testing/LogCapture.h"
#include "testing/ProcessFigures.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"
#include "platform/registry/RegistryTesting.h"

namespace tarvo::Control {
namespace {

using namespace std::chrono_literals;
using velmora::test::LogCapture;

struct Handover {
  std::shared_ptr<Settings::User> user;
  std::shared_ptr<JSON::Connection> connection;
};

struct PeerRun {
  int exit_code = -1;
  std::vector<Json::Value> received;
};

class ControlHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Clear();
    ASSERT_TRUE(ca_.ok());
    std::filesystem::create_directories(platform::MachinePath("ssl"));
    std::filesystem::copy_file(ca_.root_path(), platform::MachinePath("ssl/root.pem"));
    SSL::SetTrustSettings(SSL::DefaultTrustSettings());
    port_ = Net::Testing::FreeLoopbackPort();
    ASSERT_TRUE(Host::Setup("127.0.0.1", std::to_string(port_), [this](auto user, auto connection) {
      if (greet_) {
        connection->Launch(nullptr, nullptr, nullptr);
        Json::Value greeting;
        greeting["cmd"] = "handed_over";
        connection->Send(greeting);
      }
      std::lock_guard guard(lock_);
      handovers_.push_back({user, connection});
    }));
  }
  void TearDown() override {
    Host::Terminate();
    Host::ForgetCachedRequest();
    for (const Handover& handover : Handovers()) handover.connection->Close();
  }

  std::vector<Handover> Handovers() {
    std::lock_guard guard(lock_);
    return handovers_;
  }
  // As a session does when its client leaves: closes the connection and
  // lets it go.
  void DropFirstHandover() {
    std::lock_guard guard(lock_);
    handovers_.front().connection->Close();
    handovers_.erase(handovers_.begin());
  }
  bool WaitForHandovers(size_t count) {
    return velmora::test::WaitUntil([&] { return Handovers().size() >= count; }, std::chrono::seconds(5));
  }

  std::string WriteScript(const Json::Value& steps) {
    const std::string path = machine_.path() + "/script-" + std::to_string(++scripts_) + ".json";
    std::ofstream(path) << JSON::ToString(steps);
    return path;
  }

  // Runs the scripted desktop client to its end.
  PeerRun RunPeer(const Json::Value& steps) {
    Testing::ChildProcess peer("/usr/bin/python3", {DESKTOP_CLIENT, std::to_string(port_), WriteScript(steps)});
    PeerRun run;
    run.exit_code = peer.Wait(60s);
    std::istringstream lines(peer.output());
    for (std::string line; std::getline(lines, line);) {
      Json::Value message;
      if (!line.empty() && line[0] == '{' && JSON::Parse(line, message)) {
        run.received.push_back(message);
      } else {
        ADD_FAILURE() << "peer: " << line;
      }
    }
    return run;
  }

  // The node has an identity: every client is handed over at once.
  void Identify() {
    const Net::Testing::TestCA::Issued issued = ca_.Issue("node", 77);
    std::shared_ptr<Settings::User> system = Settings::User::Get("system", "");
    system->SetEmail("node@test");
    system->SetIdent(Net::Testing::ReadFile(issued.certificate_path) + ca_.RootPem() +
                     Net::Testing::ReadFile(issued.key_path));
    ASSERT_TRUE(system->Save());
  }

  Json::Value EnrolStep(const std::string& email) {
    Json::Value step;
    step["enrol"]["ca"] = ca_.root_path();
    step["enrol"]["ca_key"] = ca_.folder() + "/ca.key";
    step["enrol"]["email"] = email;
    return step;
  }
  static Json::Value Step(const char* kind, const Json::Value& value) {
    Json::Value step;
    step[kind] = value;
    return step;
  }
  // A first link greeted by the endpoint, then `count` more, each read for
  // its first message only, all kept open for half a minute.
  static Json::Value HeldClients(int count) {
    Json::Value hold;
    hold["hold"] = count;
    hold["wait"] = 5;
    Json::Value steps(Json::arrayValue);
    steps.append(Step("expect", "handed_over"));
    steps.append(hold);
    steps.append(Step("read_for", 30));
    return steps;
  }

  velmora::test::ScopedMachineRoot machine_;
  Net::Testing::TestCA ca_;
  int port_ = 0;
  int scripts_ = 0;
  // The receiver of a hand-over greets the client, which then knows that
  // the endpoint is done with it.
  std::atomic<bool> greet_{false};
  std::mutex lock_;
  std::vector<Handover> handovers_;
};

// The subject entry of a PEM request, "" when missing.
std::string RequestSubjectEntry(const std::string& request_pem, int nid) {
  BIO* bio = BIO_new_mem_buf(request_pem.data(), static_cast<int>(request_pem.size()));
  X509_REQ* request = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!request) return "";
  char text[256] = {};
  const int length = X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(request), nid, text, sizeof text);
  X509_REQ_free(request);
  return length > 0 ? std::string(text, static_cast<size_t>(length)) : "";
}

TEST_F(ControlHostTest, UnenrolledNodeIsEnrolledAndThenIdentified) {
  Settings::User::StoreLogoutReason("system", "token_expired");
  Json::Value expect_login(Json::arrayValue);
  expect_login.append(Step("expect", "request_login"));

  // A client that goes away during enrolment: handed over with the record
  // unchanged; it got the stored logout reason, which is used up.
  PeerRun first = RunPeer(expect_login);
  ASSERT_EQ(first.exit_code, 0);
  ASSERT_EQ(first.received.size(), 1u);
  const Json::Value& login = first.received[0];
  EXPECT_EQ(login["server_error"], "token_expired");
  EXPECT_EQ(login["platform"], "Windows");
  EXPECT_EQ(login["hid"], Core::Tools::GetHardwareId());
  EXPECT_FALSE(login["name"].asString().empty());
  EXPECT_EQ(RequestSubjectEntry(login["csr"].asString(), NID_description), Core::Tools::GetHardwareId());
  EXPECT_EQ(RequestSubjectEntry(login["csr"].asString(), NID_pkcs9_emailAddress), "_");
  ASSERT_TRUE(WaitForHandovers(1));
  EXPECT_EQ(Handovers()[0].user->GetEmail(), "");

  Json::Value enrol = expect_login;
  enrol.append(EnrolStep("node@test"));
  PeerRun second = RunPeer(enrol);
  ASSERT_EQ(second.exit_code, 0);
  ASSERT_EQ(second.received.size(), 2u);
  EXPECT_EQ(second.received[0]["server_error"], "") << "the reason is sent once";
  EXPECT_EQ(second.received[0]["csr"], login["csr"]) << "the request is kept until a certificate is stored";
  EXPECT_EQ(second.received[1]["err"], "OK");
  ASSERT_TRUE(WaitForHandovers(2));
  EXPECT_EQ(Handovers()[1].user->GetEmail(), "node@test");

  std::shared_ptr<Settings::User> system = Settings::User::Get("system", "");
  EXPECT_EQ(system->GetEmail(), "node@test");
  EXPECT_TRUE(SSL::ValidateIdentity(system->GetIdent(), true));

  // Now the node has an identity: the next client is handed over at once.
  Json::Value listen(Json::arrayValue);
  listen.append(Step("read_for", 1));
  PeerRun third = RunPeer(listen);
  EXPECT_EQ(third.exit_code, 0);
  EXPECT_TRUE(third.received.empty()) << "no enrolment for an identified node";
  ASSERT_TRUE(WaitForHandovers(3));
  EXPECT_EQ(Handovers()[2].user->GetEmail(), "node@test");
  EXPECT_TRUE(LogCapture::Get().Contains("", "Incomming Control identified as: node@test"));
  EXPECT_TRUE(LogCapture::Get().Contains("", "local user uid " + std::to_string(getuid())));
}

TEST_F(ControlHostTest, CommandsBeforeEnrolmentAreAnsweredAndMalformedOnesRefused) {
  struct Case {
    const char* request;
    const char* expected_err;
  } cases[] = {
      {R"({"cmd": "set_proxy_settings", "settings": {"enabled": "true", "type": "http", "host": "h", "port": "1"}})",
       "bad_parameter"},  // a flag sent as text
      {R"({"cmd": "set_proxy_settings", "settings": {"enabled": true, "type": "ftp", "host": "h", "port": "1"}})",
       "bad_parameter"},
      {R"({"cmd": "set_proxy_settings", "settings": {"enabled": true, "type": "http", "host": "", "port": "1"}})",
       "bad_parameter"},
      {R"({"cmd": "set_proxy_settings", "settings": {"enabled": false}, "auth": {"enabled": true, "user": ""}})",
       "bad_parameter"},
      {R"({"cmd": "set_proxy_settings", "settings": [1, 2]})", "bad_parameter"},
      {R"({"cmd": "set_proxy_settings", "settings": {"enabled": true, "type": "socks5", "host": "proxy",
           "port": "1080"}, "auth": {"enabled": true, "user": "u", "passwd": "secret"}})",
       "OK"},
      {R"({"cmd": "get_proxy_settings"})", "OK"},
      {R"({"cmd": "node_logout"})", "error"},  // only a few commands make sense before sign-in
      {R"({"cmd": "Get_Proxy_Settings"})", "error"},
      // A certificate without its text or its e-mail is stored nowhere.
      {R"({"cmd": "set_certificate", "email": "node@test"})", "bad_parameter"},
      {R"({"cmd": "set_certificate", "certificate": "-----BEGIN CERTIFICATE-----"})", "bad_parameter"},
      {R"({"cmd": "set_certificate", "certificate": "", "email": "node@test"})", "bad_parameter"},
      {R"({"cmd": "set_certificate", "certificate": {"pem": "x"}, "email": "node@test"})", "bad_parameter"},
      {R"({"cmd": "set_certificate", "certificate": "-----BEGIN CERTIFICATE-----", "email": ["node@test"]})",
       "bad_parameter"},
  };
  Json::Value steps(Json::arrayValue);
  steps.append(Step("expect", "request_login"));
  int tag = 0;
  for (const Case& c : cases) {
    Json::Value request;
    ASSERT_TRUE(JSON::Parse(c.request, request)) << c.request;
    request["tag"] = ++tag;  // a number: the answer must echo it as one
    steps.append(Step("send", request));
  }
  PeerRun run = RunPeer(steps);
  ASSERT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.received.size(), 1 + std::size(cases));
  for (size_t index = 0; index < std::size(cases); ++index) {
    SCOPED_TRACE(cases[index].request);
    const Json::Value& answer = run.received[index + 1];
    EXPECT_EQ(answer["tag"], Json::Value(static_cast<int>(index + 1)));
    EXPECT_EQ(answer["err"], cases[index].expected_err);
  }
  const Json::Value& stored = run.received[7];
  EXPECT_EQ(stored["settings"]["host"], "proxy");
  EXPECT_EQ(stored["auth"]["user"], "u");
  EXPECT_EQ(stored["auth"]["passwd"], "") << "the password never leaves the service";
  EXPECT_EQ(Core::Config::GetUtf8("proxy_auth", "").find("secret"), std::string::npos);
  ASSERT_TRUE(WaitForHandovers(1)) << "the client's close ends the enrolment";
  EXPECT_EQ(Handovers().size(), 1u);
  EXPECT_EQ(Settings::User::Get("system", "")->GetIdent(), "") << "nothing stored";
}

// A record that cannot be saved (here the machine's data-protection key is
// damaged, so the identity cannot be sealed) must not be answered "OK": the
// node would run until its next start and then have neither its identity
// nor the key its certificate was issued for.
TEST_F(ControlHostTest, ACertificateThatCannotBeSavedIsRefusedAndTheEnrolmentGoesOn) {
  const std::string key_path = platform::MachinePath("security/dpapi-machine.key");
  std::filesystem::create_directories(std::filesystem::path(key_path).parent_path());
  std::ofstream(key_path) << "short";
  std::filesystem::permissions(key_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string go_on = machine_.path() + "/key-mended";

  Json::Value steps(Json::arrayValue);
  steps.append(Step("expect", "request_login"));
  steps.append(EnrolStep("node@test"));
  steps.append(Step("await_file", go_on));
  steps.append(EnrolStep("node@test"));
  Testing::ChildProcess peer("/usr/bin/python3", {DESKTOP_CLIENT, std::to_string(port_), WriteScript(steps)});
  ASSERT_TRUE(peer.WaitForOutput("internal_error", 30s)) << peer.output();
  EXPECT_TRUE(LogCapture::Get().Contains("", "The node identity of 'node@test' could not be saved"));
  EXPECT_EQ(Settings::User::Get("system", "")->GetIdent(), "") << "nothing stored";
  EXPECT_TRUE(Handovers().empty()) << "the enrolment goes on while its client is there";

  std::filesystem::remove(key_path);
  std::ofstream(go_on).close();
  ASSERT_EQ(peer.Wait(60s), 0) << peer.output();
  EXPECT_NE(peer.output().find("\"err\": \"OK\""), std::string::npos) << peer.output();
  ASSERT_TRUE(WaitForHandovers(1));
  EXPECT_EQ(Handovers()[0].user->GetEmail(), "node@test");
  // The certificate of the first request works with the key kept for it.
  EXPECT_TRUE(SSL::ValidateIdentity(Settings::User::Get("system", "")->GetIdent(), true));
}

TEST_F(ControlHostTest, TerminateEndsAWaitingEnrolmentAndHandsItOverOnce) {
  Json::Value steps(Json::arrayValue);
  steps.append(Step("expect", "request_login"));
  steps.append(Step("read_for", 30));
  Testing::ChildProcess peer("/usr/bin/python3", {DESKTOP_CLIENT, std::to_string(port_), WriteScript(steps)});
  ASSERT_TRUE(peer.WaitForOutput("request_login", 30s)) << peer.output();
  EXPECT_TRUE(Handovers().empty());
  Host::Terminate();
  EXPECT_EQ(Handovers().size(), 1u);
  EXPECT_EQ(peer.Wait(30s), 3) << "the service closes the link";
  EXPECT_EQ(Handovers().size(), 1u);
}

// The threads of this process, the endpoint's included.
using velmora::test::ThreadCount;

// What a held link of the scripted client became: its first message, "" for
// none, "refused" when the service closed it.
std::vector<std::string> HeldLinks(const std::string& output) {
  std::vector<std::string> links;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    Json::Value message;
    if (!JSON::Parse(line, message) || !message.isMember("held")) continue;
    links.push_back(message.isMember("refused") ? "refused" : message["first"].asString());
  }
  return links;
}

// Any local program may connect: a client costs two threads of the service
// (its link's), and one past the bound of waiting enrolments is closed.
TEST_F(ControlHostTest, EnrolmentsPastTheBoundAreRefusedAndNoneHoldsAThreadOfItsOwn) {
  const size_t idle_threads = ThreadCount();
  Json::Value steps(Json::arrayValue);
  steps.append(Step("expect", "request_login"));
  Json::Value hold;
  hold["hold"] = Host::kMaxWaitingEnrolments;
  steps.append(hold);
  steps.append(Step("read_for", 30));
  Testing::ChildProcess peer("/usr/bin/python3", {DESKTOP_CLIENT, std::to_string(port_), WriteScript(steps)});
  const std::string last = "\"held\": " + std::to_string(Host::kMaxWaitingEnrolments - 1);
  ASSERT_TRUE(peer.WaitForOutput(last, 60s)) << peer.output();

  std::vector<std::string> expected(Host::kMaxWaitingEnrolments - 1, "request_login");
  expected.push_back("refused");
  EXPECT_EQ(HeldLinks(peer.output()), expected);
  EXPECT_TRUE(LogCapture::Get().Contains("", "8 enrolments are waiting already; refusing the control connection from"));
  // The set-up threads of the listener end just after their clients are
  // served; a small margin covers them.
  const size_t bound = idle_threads + 2 * Host::kMaxWaitingEnrolments + 2;
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return ThreadCount() <= bound; }, 5s))
      << ThreadCount() << " threads, at most " << bound << " expected";
  EXPECT_TRUE(Handovers().empty());
}

TEST_F(ControlHostTest, ClientsPastTheBoundAreRefusedUntilOneLeaves) {
  Identify();
  const size_t idle_threads = ThreadCount();
  greet_ = true;

  // The first link is one client, the held ones the rest.
  Testing::ChildProcess peer("/usr/bin/python3",
                             {DESKTOP_CLIENT, std::to_string(port_), WriteScript(HeldClients(Host::kMaxClients))});
  const std::string last = "\"held\": " + std::to_string(Host::kMaxClients - 1);
  ASSERT_TRUE(peer.WaitForOutput(last, 60s)) << peer.output();
  std::vector<std::string> expected(Host::kMaxClients - 1, "handed_over");
  expected.push_back("refused");
  EXPECT_EQ(HeldLinks(peer.output()), expected);
  ASSERT_TRUE(WaitForHandovers(Host::kMaxClients));
  EXPECT_TRUE(LogCapture::Get().Contains("", "32 control clients are connected already; refusing the one from"));
  const size_t bound = idle_threads + 2 * Host::kMaxClients + 2;
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return ThreadCount() <= bound; }, 5s))
      << ThreadCount() << " threads, at most " << bound << " expected";

  // A client that leaves (its session drops the connection) frees its place.
  DropFirstHandover();
  Json::Value listen(Json::arrayValue);
  listen.append(Step("expect", "handed_over"));
  EXPECT_EQ(RunPeer(listen).exit_code, 0);
  EXPECT_TRUE(WaitForHandovers(Host::kMaxClients));
  EXPECT_EQ(Handovers().back().user->GetEmail(), "node@test");
}

// A local program that opens connections and stalls before TLS (silent,
// or after a byte of its greeting) holds every set-up place of its
// address: the desktop client, from the same address, must still get in,
// not be refused until the stalled ones reach their set-up deadline.
struct StalledSetUp {
  const char* name;
  std::string sent;  // what each stalled connection sends before it stalls
};

void PrintTo(const StalledSetUp& stall, std::ostream* out) { *out << stall.name; }

class ControlHostStalledSetUpTest : public ControlHostTest, public ::testing::WithParamInterface<StalledSetUp> {};

TEST_P(ControlHostStalledSetUpTest, CannotKeepTheDesktopClientOut) {
  Identify();
  greet_ = true;
  std::vector<int> stalled;
  for (int index = 0; index < Host::kSetupLimits.max_in_setup_per_address; ++index) {
    const int handle = Net::Testing::ConnectLoopback(port_);
    ASSERT_GE(handle, 0);
    stalled.push_back(handle);
    ASSERT_EQ(::write(handle, GetParam().sent.data(), GetParam().sent.size()),
              static_cast<ssize_t>(GetParam().sent.size()));
  }
  // Older than an honest set-up takes, so that each may have to give way.
  std::this_thread::sleep_for(std::chrono::milliseconds(Host::kSetupLimits.give_way_after_ms + 500));
  Json::Value listen(Json::arrayValue);
  listen.append(Step("expect", "handed_over"));
  EXPECT_EQ(RunPeer(listen).exit_code, 0);
  for (const int handle : stalled) ::close(handle);
}

INSTANTIATE_TEST_SUITE_P(Stalls, ControlHostStalledSetUpTest,
                         ::testing::Values(StalledSetUp{"Silent", ""},
                                           StalledSetUp{"AfterAByteOfItsGreeting", std::string(1, '\x16')}),
                         [](const ::testing::TestParamInfo<StalledSetUp>& info) { return info.param.name; });

// What the service sends a client that stops reading waits in a bounded
// queue, not in a write on the sender's thread, and past the bound the
// client's link fails: a local program cannot hold the service that way.
TEST_F(ControlHostTest, AClientThatReadsNothingHoldsNoSenderAndLosesItsLinkPastTheBound) {
  Identify();
  greet_ = true;
  // The held link reads its greeting, then nothing.
  Testing::ChildProcess peer("/usr/bin/python3", {DESKTOP_CLIENT, std::to_string(port_), WriteScript(HeldClients(1))});
  ASSERT_TRUE(peer.WaitForOutput("\"held\": 0", 60s)) << peer.output();
  ASSERT_TRUE(WaitForHandovers(2));
  const std::shared_ptr<JSON::Connection> held = Handovers()[1].connection;

  Json::Value notice;
  notice["cmd"] = "notice";
  std::string digits;
  for (uint32_t n = 1; digits.size() < 64 * 1024; ++n) digits += std::to_string(n * 2654435761u);
  notice["digits"] = digits;
  // Many times the bound and every socket buffer on the way.
  constexpr int kNotices = 1000;
  int sent = 0;
  while (sent < kNotices && held->Send(notice)) ++sent;
  EXPECT_LT(sent, kNotices);
  EXPECT_TRUE(LogCapture::Get().Contains("JSON::ConnectionImpl::Queue", "bytes sent: failing the link."));
}

}  // namespace
}  // namespace tarvo::Control
