/*
 * Exercises the daemon against a fake session factory, while the control endpoint, the settings
 * and the work loop are the real ones. Each test gets its own machine root, loop and free port
 * from the fixture, then drives the daemon directly or through Start. Results are read from the
 * fakes' records, the stored settings, loopback connections and the captured log lines, so the
 * wording of those lines is part of what is checked. The last two tests cover locking and stop
 * order, using hooks that run inside a session's termination.
 */
#include "daemon/win/Daemon.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>

#include "common/Core/Config/Config.h"
#include "common/Core/Settings/User.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/Net/testing/LoopbackPair.h"
#include "testing/LogCapture.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"
#include "platform/registry/RegistryTesting.h"
#include "tolmusb/win/notes/Notifications.h"

namespace tarvo {
namespace {

using velmora::test::LogCapture;
using Clock = std::chrono::steady_clock;


// Records what the daemon does to a session. The on_terminate hook runs before the counter goes
// up, so it sees the daemon's state in the middle of the termination; the counter is atomic
// because a stop may come from another thread.
class FakeSession : public Session {
 public:
  explicit FakeSession(std::shared_ptr<Settings::User> user) : user_(std::move(user)) {}
  void Terminate() override {
    if (on_terminate) on_terminate();
    ++terminated;
  }
  std::shared_ptr<Settings::User> GetUser() override { return user_; }
  void UpdateDevices(const Devices& devices) override { device_updates.push_back(devices.size()); }
  bool AddControlClient(std::shared_ptr<JSON::Connection> connection) override {
    // Kept even when the answer is a refusal, so a recorded client does not mean an accepted one.
    clients.push_back(connection);
    return accepts_clients;
  }

  std::function<void()> on_terminate;
  std::atomic<int> terminated{0};
  std::vector<size_t> device_updates;
  std::vector<std::shared_ptr<JSON::Connection>> clients;
  bool accepts_clients = true;
  Clock::time_point created = Clock::now();
  Session::LogoutCallback logout;

 private:
  std::shared_ptr<Settings::User> user_;
};

// Makes fake sessions and keeps them in order of creation, also after the daemon has dropped its
// own references, so tests can inspect terminated ones. The lock is needed because scheduled
// starts call Create on the loop's thread while the test polls Count.
class FakeFactory : public SessionFactory {
 public:
  std::shared_ptr<Session> Create(std::shared_ptr<Settings::User> user, Session::LogoutCallback logout) override {
    std::lock_guard guard(lock);
    // Stands for a factory that cannot build a session; nothing is recorded then.
    if (fail) return nullptr;
    auto session = std::make_shared<FakeSession>(user);
    session->logout = std::move(logout);
    sessions.push_back(session);
    return session;
  }
  size_t Count() {
    std::lock_guard guard(lock);
    return sessions.size();
  }

  std::mutex lock;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  bool fail = false;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Clear();
    loop_->Launch();
    port_ = std::to_string(Net::Testing::FreeLoopbackPort());
    // Start reads its port from this setting, so storing a free one keeps the tests off the
    // default port.
    Core::Config::SetUtf8("gui_port", port_);
  }
  void TearDown() override {
    // Runs even after a test has stopped the daemon itself, so Stop has to bear a second call. It
    // comes before the loop ends, as the daemon posts to that loop.
    daemon_->Stop();
    loop_->Terminate(true);
  }

  // A saved user record; without `ident` it cannot start a session.
  std::shared_ptr<Settings::User> SaveUser(const std::string& name, const std::string& email, const std::string& ident) {
    std::shared_ptr<Settings::User> user = Settings::User::Get(name, email);
    user->SetEmail(email);
    user->SetIdent(ident);
    EXPECT_TRUE(user->Save());
    return user;
  }

  static bool WaitFor(const std::function<bool()>& predicate,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return velmora::test::WaitUntil(predicate, limit);
  }

  // Declared first, so it is set up before the loop, factory and daemon and outlives them.
  velmora::test::ScopedMachineRoot machine_;
  std::shared_ptr<Core::WorkLoop> loop_ = Core::WorkLoop::Create("daemon-test");
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  std::shared_ptr<tarvo::Daemon> daemon_ = std::make_shared<tarvo::Daemon>(factory_, loop_);
  std::string port_;
};

TEST_F(DaemonTest, StartsWithoutSessionsListensAndPublishesItsPort) {
  ASSERT_TRUE(daemon_->Start());
  EXPECT_TRUE(LogCapture::Get().Contains("", "No Sessions to launch."));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Control::Host successfully launched at 127.0.0.1:" + port_ + "."));
  EXPECT_EQ(Core::Config::GetUtf8("gui_port", ""), port_);
  const int client = Net::Testing::ConnectLoopback(std::stoi(port_));
  EXPECT_GE(client, 0);
  if (client >= 0) close(client);

  // Removes the lines of the start, so the checks below see only what the stop logged.
  LogCapture::Get().Clear();
  daemon_->Stop();
  EXPECT_TRUE(LogCapture::Get().Contains("", "All sessions are down."));
  // The stop has no log lines of its own; its parts log theirs.
  for (const LogCapture::Line& line : LogCapture::Get().Lines()) {
    EXPECT_EQ(line.function.find("Daemon::Stop"), std::string::npos) << line.text;
  }
  EXPECT_LT(Net::Testing::ConnectLoopback(std::stoi(port_)), 0) << "the endpoint must stop listening";
}

TEST_F(DaemonTest, BusyPortIsRetriedOnAnotherPortInRange) {
  // Holds its port for the whole test, which makes the first bind fail and forces at least one
  // retry, including its one-second sleep.
  Net::Testing::LoopbackListener busy;
  Core::Config::SetUtf8("gui_port", std::to_string(busy.port()));
  ASSERT_TRUE(daemon_->Start());
  EXPECT_TRUE(LogCapture::Get().Contains("", "Failed to open port " + std::to_string(busy.port())));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Gonna retry launching Control::Host at 127.0.0.1:"));
  // The port was drawn at random, so only its range can be checked: remainders 0 to 29999 plus
  // 10000 give 10000 to 39999.
  const int published = std::stoi(Core::Config::GetUtf8("gui_port", "0"));
  EXPECT_NE(published, busy.port());
  EXPECT_GE(published, 10000);
  EXPECT_LT(published, 40000);
  const int client = Net::Testing::ConnectLoopback(published);
  EXPECT_GE(client, 0);
  if (client >= 0) close(client);
}

TEST_F(DaemonTest, SavedUsersStartOneSecondApartSkippingThoseWithoutIdentity) {
  SaveUser("alpha", "a@test", "identity-a");
  SaveUser("beta", "b@test", "");
  SaveUser("gamma", "c@test", "identity-c");
  const auto started = Clock::now();
  ASSERT_TRUE(daemon_->Start());
  // The line counts beta too, although only two sessions will come.
  EXPECT_TRUE(LogCapture::Get().Contains("", "Launch of 3 Sessions was scheduled."));
  ASSERT_TRUE(WaitFor([&] { return factory_->Count() == 2; }));
  EXPECT_EQ(factory_->sessions[0]->GetUser()->GetEmail(), "a@test");
  EXPECT_EQ(factory_->sessions[1]->GetUser()->GetEmail(), "c@test");
  EXPECT_LT(factory_->sessions[0]->created - started, std::chrono::milliseconds(900));
  // Alpha is posted at 0 ms and gamma at 1000 ms, as beta uses up no delay. The lower bound leaves
  // 50 ms of slack for timing; the upper bound above shows that the first start is not held back a
  // full second.
  EXPECT_GE(factory_->sessions[1]->created - started, std::chrono::milliseconds(950));
  EXPECT_EQ(daemon_->SessionCount(), 2u);
}

TEST_F(DaemonTest, OneSessionPerUserAndClientsGoToIt) {
  std::shared_ptr<Settings::User> user = SaveUser("alpha", "a@test", "identity-a");
  std::shared_ptr<Session> first = daemon_->StartSession(user);
  ASSERT_NE(first, nullptr);
  // Looks the record up anew: sessions are matched by the user's e-mail, not by the pointer passed
  // in.
  EXPECT_EQ(daemon_->StartSession(Settings::User::Get("alpha", "a@test")), first);

  auto connection = JSON::Connection::Create(nullptr, "Control", "test-");
  daemon_->ControlClientConnected(user, connection);
  ASSERT_EQ(factory_->Count(), 1u);
  ASSERT_EQ(factory_->sessions[0]->clients.size(), 1u);
  EXPECT_EQ(factory_->sessions[0]->clients[0], connection);
  EXPECT_TRUE(LogCapture::Get().Contains("", "Control connection was added to Session 'a@test'"));

  // A user with an identity but no session yet gets one for its client.
  std::shared_ptr<Settings::User> other = SaveUser("beta", "b@test", "identity-b");
  daemon_->ControlClientConnected(other, JSON::Connection::Create(nullptr, "Control", "test-"));
  EXPECT_EQ(factory_->Count(), 2u);
  EXPECT_EQ(daemon_->FindSession(other), factory_->sessions[1]);
}

TEST_F(DaemonTest, ClientsWithoutASessionOrRefusedAreDropped) {
  // Each case breaks at a different step: StartSession turning down the record, the factory
  // returning nothing, and the session refusing the client. The name doubles as the user's name
  // and the start of its e-mail, which keeps the cases from sharing a session.
  struct Case {
    const char* name;
    bool has_identity;
    bool factory_fails;
    bool session_accepts;
    const char* expected_line;
  } cases[] = {
      {"no-identity", false, false, true, "Unable to create Session 'no-identity@test'"},
      {"factory-fails", true, true, true, "Failed to create session 'factory-fails@test'"},
      {"refused", true, false, false, "Failed to add Control client to Session 'refused@test'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    factory_->fail = c.factory_fails;
    std::shared_ptr<Settings::User> user =
        SaveUser(c.name, std::string(c.name) + "@test", c.has_identity ? "identity" : "");
    // The session must exist before the client comes, so that its flag can be changed first;
    // ControlClientConnected then finds this one instead of creating another. The cast holds
    // because the fake factory makes only FakeSession objects, and the result is not null because
    // this case has an identity and a working factory.
    if (!c.session_accepts) std::static_pointer_cast<FakeSession>(daemon_->StartSession(user))->accepts_clients = false;
    daemon_->ControlClientConnected(user, JSON::Connection::Create(nullptr, "Control", "test-"));
    EXPECT_TRUE(LogCapture::Get().Contains("", c.expected_line));
  }
}

TEST_F(DaemonTest, LogoutDropsSessionAndIdentityAndKeepsTheReason) {
  std::shared_ptr<Settings::User> user = SaveUser("alpha", "a@test", "identity-a");
  ASSERT_NE(daemon_->StartSession(user), nullptr);
  // Called directly, in place of the logout callback a real session would use.
  daemon_->SessionLoggedOut(user, "goodbye_reason");
  EXPECT_EQ(factory_->sessions[0]->terminated, 1);
  EXPECT_EQ(daemon_->SessionCount(), 0u);
  EXPECT_EQ(Settings::User::Get("alpha", "")->GetIdent(), "");
  EXPECT_EQ(Settings::User::TakeLogoutReason("alpha"), "goodbye_reason");
  EXPECT_TRUE(LogCapture::Get().Contains("", "Session and Identity 'a@test' removed."));
  // Without an identity the user gets no session until a new one is set.
  EXPECT_EQ(daemon_->StartSession(Settings::User::Get("alpha", "")), nullptr);

  // The session is gone by now, so this takes the early return that only logs.
  daemon_->SessionLoggedOut(user, "again");
  EXPECT_TRUE(LogCapture::Get().Contains("", "Session 'a@test' logged out and already removed."));
}

// A session's termination may take the daemon's lock (a logout racing the
// stop): ClearSessions must never terminate under it.
TEST_F(DaemonTest, ClearSessionsTerminatesEachSessionOutsideTheLock) {
  for (const char* name : {"alpha", "beta", "gamma"}) {
    auto session = std::static_pointer_cast<FakeSession>(
        daemon_->StartSession(SaveUser(name, std::string(name) + "@test", "identity")));
    ASSERT_NE(session, nullptr);
    // SessionCount takes the daemon's lock, which is not recursive: terminating under it would
    // hang the test here rather than fail an expectation.
    session->on_terminate = [this] { daemon_->SessionCount(); };
  }
  daemon_->ClearSessions();
  EXPECT_EQ(daemon_->SessionCount(), 0u);
  for (const auto& session : factory_->sessions) EXPECT_EQ(session->terminated, 1);
}

// A device refresh the system's event started on another thread enumerates
// and hands its list to the sessions: the stop waits for it before the
// sessions go, and the watcher enumerates no more afterwards.
TEST_F(DaemonTest, StopJoinsTheDeviceWatchBeforeTheSessionsGo) {
  std::mutex gate_lock;
  std::condition_variable gate_changed;
  bool held = false;
  bool in_enumeration = false;
  int enumerations = 0;
  // The enumeration is replaced by one the test can hold open. It blocks only while `held` is set,
  // and waiting on the condition releases gate_lock, so the test can still read the flags and open
  // the gate.
  auto watcher = USB::Notifications::Create({20, 20, 60000}, [&] {
    std::unique_lock<std::mutex> hold(gate_lock);
    ++enumerations;
    in_enumeration = true;
    gate_changed.notify_all();
    gate_changed.wait(hold, [&] { return !held; });
    in_enumeration = false;
    return DeviceMap{};
  });
  daemon_->WatchDevices(watcher);
  auto session = std::static_pointer_cast<FakeSession>(
      daemon_->StartSession(SaveUser("alpha", "a@test", "identity")));
  ASSERT_NE(session, nullptr);
  // Starts as true so that the test also fails if the hook never runs.
  bool terminated_while_enumerating = true;
  session->on_terminate = [&] {
    std::lock_guard<std::mutex> hold(gate_lock);
    terminated_while_enumerating = in_enumeration;
  };

  {
    std::lock_guard<std::mutex> hold(gate_lock);
    // Set only after the watch was launched and the session made, so neither of them is held up by
    // the gate.
    held = true;
  }
  // Needs a thread of its own, since the refresh stays inside the enumeration until the gate
  // opens.
  std::thread device_event([&] { watcher->OnDeviceChange(); });
  {
    std::unique_lock<std::mutex> hold(gate_lock);
    // Makes sure the refresh is really under way before Stop is called; otherwise the stop could
    // finish first and prove nothing about the join.
    ASSERT_TRUE(gate_changed.wait_for(hold, std::chrono::seconds(10), [&] { return in_enumeration; }));
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    daemon_->Stop();
    stopped = true;
  });
  // The stop cannot end while the refresh is held.
  EXPECT_FALSE(WaitFor([&] { return stopped.load(); }, std::chrono::milliseconds(300)));
  {
    std::lock_guard<std::mutex> hold(gate_lock);
    held = false;
    gate_changed.notify_all();
  }
  stopper.join();
  device_event.join();
  EXPECT_EQ(session->terminated, 1);
  EXPECT_FALSE(terminated_while_enumerating);

  // Read without gate_lock, which is fine once both threads are joined and the watcher has
  // stopped. The next event must leave the number as it is.
  const int enumerated = enumerations;
  watcher->OnDeviceChange();
  EXPECT_EQ(enumerations, enumerated);
}

}  // namespace
}  // namespace tarvo
