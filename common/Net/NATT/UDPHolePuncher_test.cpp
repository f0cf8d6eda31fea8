#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Core/Config/Config.h"
#include "common/Net/NATT/UDPHolePuncherImpl.h"
#include "common/Net/Tools.h"
#include "testing/LogCapture.h"
#include "platform/registry/RegistryTesting.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo::Net::NATT {
namespace {

struct Outcome {
  int socket;
  std::string name;
};

// A completion that hands its outcome to the test thread.
struct Completed {
  std::promise<Outcome> promise;
  std::future<Outcome> future = promise.get_future();
  UDPHolePuncher::Completion Callback() {
    return [this](int socket, const std::string& name) { promise.set_value({socket, name}); };
  }
  Outcome Wait() {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }
};

// A peer socket on loopback that answers the n-th punch datagram it gets.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(int answer_at) : answer_at_(answer_at) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    stopping_ = true;
    thread_.join();
    close(socket_);
  }
  std::string port_text() const { return std::to_string(port_); }
  int received() const { return received_; }
  // When the n-th datagram (from 1) arrived; false when it did not within
  // `timeout`.
  bool WaitForDatagram(int n, std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point& at) {
    std::unique_lock guard(lock_);
    if (!arrived_.wait_for(guard, timeout, [&] { return static_cast<int>(arrivals_.size()) >= n; })) return false;
    at = arrivals_[static_cast<size_t>(n - 1)];
    return true;
  }

 private:
  void Serve() {
    for (int rounds = 0; rounds < 200 && !stopping_; ++rounds) {
      pollfd wait{socket_, POLLIN, 0};
      if (poll(&wait, 1, 50) <= 0) continue;
      uint8_t datagram[8];
      sockaddr_in source{};
      socklen_t length = sizeof(source);
      if (recvfrom(socket_, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&source), &length) != 4) {
        continue;
      }
      {
        std::lock_guard guard(lock_);
        arrivals_.push_back(std::chrono::steady_clock::now());
      }
      arrived_.notify_all();
      if (++received_ == answer_at_) sendto(socket_, datagram, 4, 0, reinterpret_cast<sockaddr*>(&source), length);
    }
  }

  int answer_at_;
  int socket_;
  uint16_t port_ = 0;
  std::atomic<int> received_{0};
  std::atomic<bool> stopping_{false};
  std::mutex lock_;  // guards arrivals_
  std::condition_variable arrived_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::thread thread_;
};

class UDPHolePuncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The decoy stays on loopback, whatever last byte an attempt draws.
    Core::Config::SetUtf8(kDecoyAddressValue, "127.0.0.1");
  }

  std::shared_ptr<UDPHolePuncherImpl> BoundPuncher(uint16_t& port) {
    auto puncher = std::make_shared<UDPHolePuncherImpl>(IPv4::loopback(), 0);
    IPv4 external = IPv4::broadcast();
    EXPECT_TRUE(puncher->Bind(external, port));
    EXPECT_EQ(external, IPv4::any());  // not probed in these tests
    return puncher;
  }

  velmora::test::ScopedMachineRoot machine_;
  velmora::test::LogCapture& log_ = velmora::test::LogCapture::Get();
};

TEST_F(UDPHolePuncherTest, TwoPunchersOpenThePathToEachOther) {
  uint16_t port_a = 0;
  uint16_t port_b = 0;
  auto a = BoundPuncher(port_a);
  auto b = BoundPuncher(port_b);
  Completed done_a;
  Completed done_b;
  a->Launch("127.0.0.1", std::to_string(port_b), done_a.Callback());
  b->Launch("127.0.0.1", std::to_string(port_a), done_b.Callback());
  const Outcome outcome_a = done_a.Wait();
  const Outcome outcome_b = done_b.Wait();
  EXPECT_NE(outcome_a.socket, Net::Tools::kNoSocket);
  EXPECT_NE(outcome_b.socket, Net::Tools::kNoSocket);
  EXPECT_EQ(outcome_a.name, "[127.0.0.1]:" + std::to_string(port_b));
  a.reset();
  b.reset();
  // The sockets are the callee's now: the punchers left them open.
  const char text[] = "hello";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port_b);
  EXPECT_EQ(sendto(outcome_a.socket, text, 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 5);
  char received[8] = {};
  EXPECT_EQ(recv(outcome_b.socket, received, sizeof(received), 0) > 0, true);
  close(outcome_a.socket);
  close(outcome_b.socket);
}

// Each attempt waits a second before it reads the peer's answer (and then
// up to 500 ms for it); the answer to the third attempt, read after its
// wait, is confirmed with one more datagram.
TEST_F(UDPHolePuncherTest, APeerThatAnswersOnlyTheThirdAttemptStillCounts) {
  ScriptedPeer peer(3);
  uint16_t port = 0;
  auto puncher = BoundPuncher(port);
  Completed done;
  puncher->Launch("127.0.0.1", peer.port_text(), done.Callback());
  const Outcome outcome = done.Wait();
  EXPECT_NE(outcome.socket, Net::Tools::kNoSocket);
  EXPECT_TRUE(log_.Contains("Worker", "UDP hole punched with 127.0.0.1:" + peer.port_text() + " at 3 retry"));
  close(outcome.socket);
  std::chrono::steady_clock::time_point at[4];
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(peer.WaitForDatagram(n + 1, std::chrono::seconds(1), at[n])) << n + 1;
  // The peer stamps a datagram when its thread gets to it, which on a busy
  // machine is late by tens of milliseconds: the bounds tell a wait that was
  // there (1.5 s and 1 s) from one left out (0.5 s and none), not its length.
  EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(1000));
  EXPECT_GE(at[2] - at[1], std::chrono::milliseconds(1000));
  EXPECT_GE(at[3] - at[2], std::chrono::milliseconds(500)) << "the answer was read before the wait";
}

// A Shutdown that comes while a punch succeeds either lets the socket go
// whole to the completion or reports failure: never a socket that the
// Shutdown has already shut. Several punches at once, each stopped the
// moment its confirmation reaches the peer.
TEST_F(UDPHolePuncherTest, AShutdownRacingASuccessNeverHandsOverAShutSocket) {
  constexpr int kRounds = 12;
  struct Round {
    std::unique_ptr<ScriptedPeer> peer = std::make_unique<ScriptedPeer>(1);
    uint16_t port = 0;
    std::shared_ptr<UDPHolePuncherImpl> puncher;
    Completed done;
    std::thread stopper;
  };
  std::vector<Round> rounds(kRounds);
  for (Round& round : rounds) {
    round.puncher = BoundPuncher(round.port);
    round.puncher->Launch("127.0.0.1", round.peer->port_text(), round.done.Callback());
    round.stopper = std::thread([&round] {
      std::chrono::steady_clock::time_point at;
      if (round.peer->WaitForDatagram(2, std::chrono::seconds(5), at)) round.puncher->Shutdown();
    });
  }
  for (Round& round : rounds) {
    round.stopper.join();
    const Outcome outcome = round.done.Wait();
    if (outcome.socket == Net::Tools::kNoSocket) continue;
    // A handed-over socket still sends: one shut down would refuse.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(round.peer->port_text())));
    EXPECT_EQ(sendto(outcome.socket, "x", 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 1)
        << std::strerror(errno);
    close(outcome.socket);
  }
}

// The punched port is open to anyone who reaches it: datagrams that a
// stranger sends it, here queued before the peer's answer to the first
// attempt, are passed over, and that answer counts.
TEST_F(UDPHolePuncherTest, AStrangersDatagramsDoNotFailTheAttempt) {
  ScriptedPeer peer(1);
  uint16_t port = 0;
  auto puncher = BoundPuncher(port);
  const int stranger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // One for each attempt, the size of the peer's answer and one larger.
  for (const size_t size : {4, 4, 9}) {
    const uint8_t datagram[9] = {};
    ASSERT_EQ(static_cast<ssize_t>(size),
              sendto(stranger, datagram, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  }
  Completed done;
  puncher->Launch("127.0.0.1", peer.port_text(), done.Callback());
  const Outcome outcome = done.Wait();
  close(stranger);
  EXPECT_NE(outcome.socket, Net::Tools::kNoSocket);
  EXPECT_TRUE(log_.Contains("Worker", "UDP hole punched with 127.0.0.1:" + peer.port_text() + " at 1 retry"));
  if (outcome.socket != Net::Tools::kNoSocket) close(outcome.socket);
}

TEST_F(UDPHolePuncherTest, FailuresReportNoSocketAndLeaveThePuncherReadyForAnotherBind) {
  struct Case {
    const char* name;
    std::string host;
    bool answer_from_other_port;
    const char* log;
  } cases[] = {
      // The NAT must have opened exactly the peer's endpoint; another port
      // of the same host proves nothing.
      {"another port", "127.0.0.1", true, "Failed to punch UDP hole to 127.0.0.1:"},
      {"unresolvable", "::1", false, "Canceling probe due to resolving failure."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScriptedPeer peer(1);
    ScriptedPeer stranger(0);
    uint16_t port = 0;
    auto puncher = BoundPuncher(port);
    Completed done;
    const std::string peer_port = test.answer_from_other_port ? stranger.port_text() : peer.port_text();
    puncher->Launch(test.host, peer_port, done.Callback());
    if (test.answer_from_other_port) {
      // The punched-to port stays silent; the same host answers from
      // another port.
      int other = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(port);
      sendto(other, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      close(other);
    }
    EXPECT_EQ(done.Wait().socket, Net::Tools::kNoSocket);
    EXPECT_TRUE(log_.Contains("", test.log));
    IPv4 external;
    uint16_t next_port = 0;
    EXPECT_TRUE(puncher->Bind(external, next_port));
    EXPECT_NE(next_port, 0);
  }
}

TEST_F(UDPHolePuncherTest, ShutdownEndsARunningPunchAtOnce) {
  ScriptedPeer silent(0);
  uint16_t port = 0;
  auto puncher = BoundPuncher(port);
  Completed done;
  puncher->Launch("127.0.0.1", silent.port_text(), done.Callback());
  // The first attempt has punched and now waits for an answer.
  std::chrono::steady_clock::time_point punched;
  ASSERT_TRUE(silent.WaitForDatagram(1, std::chrono::seconds(5), punched));
  const auto start = std::chrono::steady_clock::now();
  puncher->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  ASSERT_EQ(done.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(done.future.get().socket, Net::Tools::kNoSocket);
}

}  // namespace
}  // namespace tarvo::Net::NATT
