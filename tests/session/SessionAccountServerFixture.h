#pragma once

#include <memory>
#include <string>

#include "common/Session/testing/SessionFixture.h"
#include "tools/account-server/testing/TestServer.h"

namespace tarvo::SessionTesting {

// A node of the fixture's account registered with a server of the test's own
// (certificates valid for a day, so due for renewal at once), its identity in
// the user record and the server's two TLS ports as the session's endpoints.
class SessionAccountServerTest : public SessionHarness {
 protected:
  void SetUp() override {
    SessionHarness::SetUp();
    server_ = std::make_unique<AccountServer::Testing::TestServer>(
        [](AccountServer::ServerConfig& config) { config.cert_days = 1; });
    ASSERT_TRUE(server_->ok());
    ports_[0] = (*server_)->TlsPort(0);
    ports_[1] = (*server_)->TlsPort(1);
    ASSERT_TRUE((*server_)->AddAccount(kEmail, "secret", true));
    const AccountServer::Testing::KeyAndRequest key = AccountServer::Testing::MakeKeyAndRequest("node-hid");
    const AccountServer::AccountServer::Registration registration =
        (*server_)->RegisterNode(kEmail, "node-hid", "node", key.request);
    ASSERT_EQ(registration.error, "");
    node_id_ = registration.nid;
    user_->SetIdent(registration.certificate + key.key);
    ASSERT_TRUE(user_->Save());
    parts_.master_endpoints = [this] {
      return Net::TCPConnector::Endpoints{{"127.0.0.1", std::to_string(ports_[0])},
                                          {"127.0.0.1", std::to_string(ports_[1])}};
    };
  }
  void TearDown() override {
    SessionHarness::TearDown();
    server_.reset();
  }

  bool WaitForEvent(const Json::Value& match, uint64_t since, int timeout_ms = 30000) {
    return (*server_)->Wait(match, timeout_ms, since, nullptr);
  }
  bool SignedIn() {
    return WaitFor([this] { return LastStatus()["server"]["logged"].asBool(); });
  }

  std::unique_ptr<AccountServer::Testing::TestServer> server_;
  int ports_[2] = {0, 0};
  std::string node_id_;
};

}  // namespace tarvo::SessionTesting
