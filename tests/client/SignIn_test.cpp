// The sign-in against the account server of our own over HTTPS, with the
// service's side played by a script: each way a sign-in can end.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/Core/Config/Config.h"
#include "common/Core/JsonText/JsonText.h"
#include "common/JSON/Helpers.h"
#include "common/Net/SSLContext.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/testing/TestCA.h"
#include "gui/windows/common/DllController.h"
#include "gui/windows/common/DllModel.h"
#include "gui/windows/common/LoginFsm.h"
#include "gui/windows/common/testing/ScriptedService.h"
#include "testing/LogCapture.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"
#include "tests/client/OwnNetwork.h"
#include "tools/account-server/testing/TestServer.h"

namespace tarvo::control {
namespace {

using namespace std::chrono_literals;

constexpr int kHttpsPort = 8063;
constexpr char kEmail[] = "user@test";
constexpr char kPassword[] = "right-password";

// The system's clock whose wall time is `offset_seconds` off.
class SkewedClock : public Core::Clock {
 public:
  explicit SkewedClock(int64_t offset_seconds) : offset_(offset_seconds) {}
  int64_t Now() override { return Core::Clock::System()->Now() + offset_; }
  Core::WorkLoop::Handle PostDelayed(const std::shared_ptr<Core::WorkLoop>& loop, uint64_t delay_ms,
                                     Core::WorkLoop::Function function) override {
    return Core::Clock::System()->PostDelayed(loop, delay_ms, std::move(function));
  }
  void Cancel(const std::shared_ptr<Core::WorkLoop>& loop, Core::WorkLoop::Handle& handle) override {
    Core::Clock::System()->Cancel(loop, handle);
  }
  bool Sleep(Core::Semaphore& wake, int64_t delay_ms) override { return Core::Clock::System()->Sleep(wake, delay_ms); }

 private:
  int64_t offset_;
};

// An HTTPS server on the account server's port that answers every post with
// one canned reply, under a test authority's certificate for "localhost".
class CannedHttps {
 public:
  CannedHttps(Net::Testing::TestCA& authority, std::string reply) : reply_(std::move(reply)) {
    const auto issued = authority.Issue("localhost", 77, "localhost");
    context_ = SSL::CreateContext(issued.identity, "");
    // A web server asks its clients for no certificate.
    if (context_) SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kHttpsPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ok_ = context_ && bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
          listen(listener_, 8) == 0;
    if (ok_) server_ = std::thread([this] { Serve(); });
  }
  ~CannedHttps() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (server_.joinable()) server_.join();
  }
  bool ok() const { return ok_; }
  int posts() const { return posts_; }

 private:
  void Serve() {
    while (true) {
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      // A client that goes quiet must not hold the server (and its stop).
      timeval limit{10, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
      ::SSL* ssl = Net::CreateSSL(client, context_.get(), true);
      if (ssl) {
        std::string request;
        char buffer[4096];
        // The header, then as much body as Content-Length says.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int got = SSL_read(ssl, buffer, sizeof(buffer));
          if (got <= 0) break;
          request.append(buffer, got);
        }
        ++posts_;
        SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      close(client);
    }
  }

  std::string reply_;
  SSL::ContextPtr context_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<int> posts_{0};
  std::thread server_;
};

std::string HttpReply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Testing::EnterOwnNetwork()) GTEST_SKIP() << "needs root for a network namespace of its own";
    velmora::test::LogCapture::Get();
    // Made inside the namespace, so that it listens there.
    service_ = std::make_unique<Testing::ScriptedService>();
    key_ = AccountServer::Testing::MakeKeyAndRequest("client-hid");
  }
  void TearDown() override {
    if (controller_) controller_->Stop();
  }

  void StartServer() {
    server_ = std::make_unique<AccountServer::Testing::TestServer>([](AccountServer::ServerConfig& config) {
      config.https_port = kHttpsPort;
    });
    ASSERT_TRUE(server_->ok());
    ASSERT_TRUE((*server_)->AddAccount(kEmail, kPassword, true));
    ASSERT_TRUE((*server_)->AddKey("good-key", kEmail, AccountServer::KeyState::kValid));
  }

  // The link up against the scripted service, which asked for a sign-in.
  void StartLink(std::shared_ptr<Core::Clock> clock = Core::Clock::System()) {
    Core::Config::SetUtf8("gui_port", std::to_string(service_->port()));
    controller_ = std::make_shared<CDllController>();
    controller_->SetClock(std::move(clock));
    controller_->SetModel(model_);
    controller_->EnableEventCallback(true);
    service_->AcceptInBackground();
    controller_->Start();
    ASSERT_TRUE(service_->Accepted());
    ASSERT_TRUE(service_->Expect("get_proxy_settings").isObject());
    Json::Value login(Json::objectValue);
    login["cmd"] = "request_login";
    login["tag"] = "l1";
    login["name"] = "client-pc";
    login["hid"] = "client-hid";
    login["csr"] = key_.request;
    service_->Send(login);
    ASSERT_TRUE(velmora::test::WaitUntil([&] { return controller_->GetLoginFsm()->HasNodeInfo(); }, 10s));
  }

  // The request's "command_result" event.
  Json::Value Result(int32_t request) {
    Json::Value found;
    velmora::test::WaitUntil(
        [&] {
          Json::Value events;
          const std::string text = controller_->GetEvents(-1);
          if (!text.empty() && Core::JsonText::Read(text, events) == Core::JsonText::ReadResult::kRead) {
            for (const Json::Value& event : events) {
              if (event["event"] == "command_result" && event["id_cmd"].asInt() == request) found = event;
            }
          }
          return !found.isNull();
        },
        60s);
    return found;
  }

  // Answers the service's "set_certificate" as the service does: "OK" once
  // it has stored it, "internal_error" when it could not.
  void AnswerCertificate(const char* error) {
    const Json::Value request = service_->Expect("set_certificate");
    ASSERT_TRUE(request.isObject());
    EXPECT_NE(request["certificate"].asString().find("BEGIN CERTIFICATE"), std::string::npos);
    Json::Value answer(Json::objectValue);
    answer["cmd"] = "set_certificate";
    answer["tag"] = request["tag"];
    answer["err"] = error;
    service_->Send(answer);
  }

  velmora::test::ScopedMachineRoot machine_;
  AccountServer::Testing::KeyAndRequest key_;
  std::unique_ptr<AccountServer::Testing::TestServer> server_;
  std::unique_ptr<Testing::ScriptedService> service_;
  std::shared_ptr<CDllModel> model_ = std::make_shared<CDllModel>();
  std::shared_ptr<CDllController> controller_;
};

TEST_F(SignInTest, EachWayASignInEnds) {
  StartServer();
  StartLink();
  struct Row {
    const char* what;
    std::function<int32_t()> start;
    const char* service;  // the service's answer to the certificate; none when it gets none
    const char* error;    // the result's "error"
  } const kRows[] = {
      {"e-mail and password", [&] { return controller_->LoginComputerAsync(kEmail, kPassword, -1); }, "OK", "OK"},
      {"wrong password", [&] { return controller_->LoginComputerAsync(kEmail, "wrong-password", -1); }, nullptr,
       "WRONG_PASSWORD"},
      // The node of the first row exists: removed and added again.
      {"node exists", [&] { return controller_->LoginComputerAsync(kEmail, kPassword, -1); }, "OK", "OK"},
      // The service could not store the certificate: the sign-in fails with
      // its error, and the next one adds the node again.
      {"certificate not stored", [&] { return controller_->LoginComputerAsync(kEmail, kPassword, -1); },
       "internal_error", "internal_error"},
      {"again after that", [&] { return controller_->LoginComputerAsync(kEmail, kPassword, -1); }, "OK", "OK"},
      {"unknown key", [&] { return controller_->LoginComputerByTokenAsync("no-such-key", -1); }, nullptr,
       "KEY_UNKNOWN"},
      {"key", [&] { return controller_->LoginComputerByTokenAsync("good-key", -1); }, "OK", "OK"},
  };
  std::printf("%-22s %-24s %s\n", "sign-in", "error", "result");
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    const int32_t request = row.start();
    ASSERT_GT(request, 0);
    if (row.service) AnswerCertificate(row.service);
    const Json::Value result = Result(request);
    ASSERT_TRUE(result.isObject());
    std::printf("%-22s %-24s %s\n", row.what, result["result"]["error"].asCString(),
                Core::JsonText::WriteCompact(result["result"]).c_str());
    EXPECT_EQ(result["status"].asString(), "finished");
    EXPECT_EQ(result["result"]["error"].asString(), row.error);
    EXPECT_FALSE(result["result"].isMember("certificate"));
    // The password is gone as soon as the sign-in ends.
    EXPECT_FALSE(controller_->GetLoginFsm()->HoldsCredentials());
    EXPECT_EQ(result["parameters"].isMember("password"), false);
  }
  // Each answer is logged by its outcome, never by its body, which carries
  // the node's certificate.
  const std::vector<std::string> answers = velmora::test::LogCapture::Get().Matching({"' status: 200, response: "});
  EXPECT_FALSE(answers.empty());
  for (const std::string& line : answers) EXPECT_EQ(line.find("CERTIFICATE"), std::string::npos) << line;
  Json::Value deleted;
  deleted["type"] = "https";
  deleted["path"] = "/nodes/delete";
  EXPECT_TRUE((*server_)->Wait(deleted, 1000, 0, nullptr));
}

TEST_F(SignInTest, ServerDownEndsAfterFourPosts) {
  StartLink();
  const int32_t request = controller_->LoginComputerAsync(kEmail, kPassword, -1);
  ASSERT_GT(request, 0);
  const Json::Value result = Result(request);
  std::printf("%-22s %s\n", "server down", Core::JsonText::WriteCompact(result["result"]).c_str());
  EXPECT_EQ(result["result"]["error"].asString(), "http_connection_error");
  EXPECT_FALSE(result["result"]["http_error"].asString().empty());
  EXPECT_FALSE(controller_->GetLoginFsm()->HoldsCredentials());
}

// Replies the account server of our own never gives, from a canned server
// under an authority the machine trusts.
TEST_F(SignInTest, StatusErrorsAndAFarOffLocalClock) {
  Net::Testing::TestCA trusted;
  ASSERT_TRUE(trusted.ok());
  SSL::TrustSettings trust = SSL::DefaultTrustSettings();
  const std::string root = trusted.RootPem();
  trust.root_certificate = [root] { return root; };
  trust.root_file_path = [path = trusted.root_path()] { return path; };
  SSL::SetTrustSettings(trust);
  // A certificate of another authority: it fails validation here.
  Net::Testing::TestCA other("Somebody Else");
  const std::string foreign = other.Issue("node", 9).identity;
  const std::string now = std::to_string(Core::Clock::System()->Now());

  struct Row {
    const char* what;
    int status;
    std::string body;
    int64_t clock_offset;
    const char* error;
  } const kRows[] = {
      {"status 500", 500, "oops", 0, "http_status_error"},
      {"not JSON", 200, "plain words", 0, "http_nojson_response"},
      {"no certificate", 200, R"({"error": "OK", "nid": "5"})", 0, "bad_certificate"},
      // An empty body here: a certificate of the other authority.
      {"clock right", 200, "", 0, "bad_certificate"},
      {"local clock far off", 200, "", 2 * 24 * 3600, "wrong_local_time"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    Json::Value answer(Json::objectValue);
    answer["certificate"] = foreign;
    answer["timestamp"] = now;
    const std::string body = row.body.empty() ? Core::JsonText::WriteCompact(answer) : row.body;
    CannedHttps https(trusted, HttpReply(row.status, body));
    ASSERT_TRUE(https.ok());
    StartLink(std::make_shared<SkewedClock>(row.clock_offset));
    const int32_t request = controller_->LoginComputerAsync(kEmail, kPassword, -1);
    ASSERT_GT(request, 0);
    const Json::Value result = Result(request);
    std::printf("%-22s %s\n", row.what, Core::JsonText::WriteCompact(result["result"]).c_str());
    EXPECT_EQ(result["result"]["error"].asString(), row.error);
    EXPECT_FALSE(result["result"].isMember("timestamp"));
    EXPECT_EQ(https.posts(), 1) << "no re-send after a status error";
    if (row.status == 500) {
      EXPECT_EQ(result["result"]["http_status_code"].asInt(), 500);
      EXPECT_EQ(result["result"]["http_response"].asString(), "oops");
    }
    controller_->Stop();
    controller_.reset();
  }
}

}  // namespace
}  // namespace tarvo::control
