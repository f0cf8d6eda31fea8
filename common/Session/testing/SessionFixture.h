#pragma once

#include <json/value.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/Core/Semaphore.h"
#include "common/Core/Settings/testing/UserTestFixture.h"
#include "common/Net/testing/TestCA.h"
#include "common/Session/Session.h"
#include "common/Session/SessionImpl.h"
#include "common/Session/testing/FakeParts.h"
#include "common/Session/testing/MasterPeer.h"

namespace tarvo::SessionTesting {

// The JSON value of `text`; a text that does not parse fails the test.
Json::Value FromText(const std::string& text);

// A machine of the test's own with a user of the test's own, recording
// parts, the main loop running (logout notices arrive there) and short
// delays. Subclasses provide the account server and the user's identity.
class SessionHarness : public Settings::testing::UserSettingsTest {
 protected:
  static constexpr char kEmail[] = "owner@test";
  static constexpr uint16_t kListenPort = 40001;

  void SetUp() override;
  void TearDown() override;

  // A session of the fixture's user with the fixture's parts.
  std::shared_ptr<SessionImpl> Start();
  // The next logout reason the daemon's callback got; "<none>" in time.
  std::string NextLogout(uint64_t wait_ms = 30000);
  // Polls `condition` every 10 ms for at most `wait_ms`.
  static bool WaitFor(const std::function<bool()>& condition, uint64_t wait_ms = 30000);
  // Runs `operation` on the session loop, where the session's loop-bound
  // methods must run, and gives its result.
  template <typename Operation>
  auto OnLoop(Operation operation) {
    decltype(operation()) result{};
    session_->GetWorkLoop()->PostAndWait([&] { result = operation(); });
    return result;
  }
  // The last service status record the clients got (null when none).
  Json::Value LastStatus();
  // The record the session would send now.
  Json::Value CurrentStatus();

  std::shared_ptr<Settings::User> user_;
  Session::Parts parts_;
  std::shared_ptr<RecordingControl> control_;
  std::shared_ptr<FakeDeviceConnections> connections_;
  std::atomic<int> upgrades_ = 0;
  std::shared_ptr<SessionImpl> session_;

 private:
  std::thread main_loop_;
  std::mutex logout_lock_;
  std::deque<std::string> logouts_;
  Core::Semaphore logged_out_;
};

// The harness with an account server scripted by the test and a user whose
// identity the test's authority issued.
class SessionTest : public SessionHarness {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Certificate, root and key of a node certificate valid for a day.
  std::string IssueIdentity(long serial);
  // Accepts the session's link and sends "hello" with `hello` members.
  std::shared_ptr<MasterPeer::Link> AcceptWithHello(const Json::Value& hello);
  // Accepts, greets with proto 4 and reads the login into `login`, which
  // stays unanswered; empty when no node connected.
  std::shared_ptr<MasterPeer::Link> AcceptUntilLogin(Json::Value& login);
  // Accepts, greets with proto 4, answers the login (with `answer`'s
  // members besides "nid" and "server"); the link stays open.
  std::shared_ptr<MasterPeer::Link> SignIn(const std::string& node_id = "17",
                                           const Json::Value& answer = Json::Value(Json::objectValue));

  Net::Testing::TestCA authority_;
  std::unique_ptr<MasterPeer> master_;
};

}  // namespace tarvo::SessionTesting
