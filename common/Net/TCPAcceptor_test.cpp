// The TCP acceptor on loopback, with our own clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <dirent.h>
#include <fstream>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Core/Semaphore.h"
#include "common/Net/SSLContext.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/TCPAcceptor.h"
#include "common/Net/TCPAcceptorImpl.h"
#include "common/Net/testing/LoopbackPair.h"
#include "testing/LogCapture.h"
#include "testing/WaitUntil.h"

namespace tarvo::Net {

struct TCPAcceptorImplTestPeer {
  static void SetupDeadline(TCPAcceptorImpl& acceptor) { acceptor.OnSetupDeadline(nullptr); }
};

namespace {

using velmora::test::LogCapture;

constexpr uint64_t kWaitMs = 20000;

int GetIntOption(int socket, int level, int option) {
  int value = -1;
  socklen_t length = sizeof(value);
  getsockopt(socket, level, option, &value, &length);
  return value;
}

int LocalPort(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// True when the server side closed the connection without sending anything.
bool ClosedByServer(int socket) {
  timeval timeout{20, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char byte;
  return ::recv(socket, &byte, 1, 0) == 0;
}

// The id of a thread of this process blocked in accept; 0 when none is.
pid_t ThreadInAccept() {
  const std::string blocked_in_accept = std::to_string(SYS_accept4) + " ";
  DIR* tasks = opendir("/proc/self/task");
  pid_t thread = 0;
  while (dirent* entry = tasks && thread == 0 ? readdir(tasks) : nullptr) {
    std::string syscall;
    std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/syscall"), syscall);
    if (syscall.rfind(blocked_in_accept, 0) == 0) thread = static_cast<pid_t>(std::atoi(entry->d_name));
  }
  if (tasks) closedir(tasks);
  return thread;
}

// The id of the thread blocked in accept, once there is one; 0 otherwise.
pid_t WaitForThreadInAccept() {
  pid_t thread = 0;
  velmora::test::WaitUntil([&] { return (thread = ThreadInAccept()) != 0; }, std::chrono::milliseconds(kWaitMs));
  return thread;
}

class TCPAcceptorTest : public testing::Test {
 protected:
  struct Connection {
    int socket;
    std::string peer;
    std::thread::id thread;
  };

  void SetUp() override {
    LogCapture::Get().Clear();
    port_ = Testing::FreeLoopbackPort();
  }
  void TearDown() override {
    if (acceptor_) acceptor_->Terminate();
    std::lock_guard guard(lock_);
    for (const Connection& connection : connections_) ::close(connection.socket);
  }

  // Launches the acceptor on the IPv4 loopback on a port the kernel picks
  // as it binds, which port_ then names: a number picked beforehand may be
  // bound by another program in between.
  bool Listen(TCPAcceptor::Callback callback) {
    if (!acceptor_->Launch(std::move(callback), "0", "127.0.0.1", false)) return false;
    port_ = acceptor_->GetLocalPort();
    return port_ > 0;
  }

  // Keeps every connection; the test closes them.
  TCPAcceptor::Callback Keep() {
    return [this](int socket, const std::string& peer) {
      std::lock_guard guard(lock_);
      connections_.push_back({socket, peer, std::this_thread::get_id()});
      arrived_.Post();
    };
  }
  Connection WaitConnection() {
    EXPECT_TRUE(arrived_.TimedWait(kWaitMs)) << "no connection handed over";
    std::lock_guard guard(lock_);
    return connections_.empty() ? Connection{-1, "", {}} : connections_.back();
  }

  // What callbacks that hold their connection share with the test; they
  // may outlive the test body.
  struct Holding {
    Core::Semaphore arrived, release;
  };
  // Reports each connection, then holds it (a peer that never finishes its
  // set-up) until released.
  static TCPAcceptor::Callback Hold(const std::shared_ptr<Holding>& holding) {
    return [holding](int socket, const std::string&) {
      holding->arrived.Post();
      holding->release.TimedWait(kWaitMs);
      ::close(socket);
    };
  }

  // Connects from the IPv6 loopback to port_ and expects the connection
  // handed over with that peer.
  void ExpectIPv6LoopbackConnection() {
    const int client = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(WaitConnection().peer, "[::1]:" + std::to_string(LocalPort(client)));
    ::close(client);
  }

  int port_ = 0;
  std::shared_ptr<TCPAcceptor> acceptor_ = TCPAcceptor::Create();
  std::mutex lock_;
  std::vector<Connection> connections_;
  Core::Semaphore arrived_;
};

TEST_F(TCPAcceptorTest, HandsEachConnectionWithItsPeerTextToACallbackThread) {
  ASSERT_TRUE(Listen(Keep()));
  const int client = Testing::ConnectLoopback(port_);
  ASSERT_GE(client, 0);
  const Connection connection = WaitConnection();
  EXPECT_EQ(connection.peer, "[127.0.0.1]:" + std::to_string(LocalPort(client)));
  EXPECT_NE(connection.thread, std::this_thread::get_id());
  EXPECT_EQ(GetIntOption(connection.socket, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(GetIntOption(connection.socket, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(GetIntOption(connection.socket, IPPROTO_TCP, TCP_KEEPIDLE), 10);
  EXPECT_TRUE(LogCapture::Get().Contains("Net::TCPAcceptorImpl::Complete", "Connection from '" + connection.peer + "'"));
  ::close(client);
}

TEST_F(TCPAcceptorTest, PortZeroListensOnAPortTheSystemChoseAndReportsIt) {
  EXPECT_EQ(acceptor_->GetLocalPort(), 0);
  ASSERT_TRUE(acceptor_->Launch(Keep(), "0", "127.0.0.1", false));
  const int chosen = acceptor_->GetLocalPort();
  ASSERT_GT(chosen, 0);
  const int client = Testing::ConnectLoopback(chosen);
  ASSERT_GE(client, 0);
  WaitConnection();
  ::close(client);
  acceptor_->Terminate();
  EXPECT_EQ(acceptor_->GetLocalPort(), 0);
}

TEST_F(TCPAcceptorTest, ListensOnIPv6WhenTheHostHasAColon) {
  if (!acceptor_->Launch(Keep(), std::to_string(port_), "::1", false)) GTEST_SKIP() << "no IPv6 loopback";
  ExpectIPv6LoopbackConnection();
}

// The service's peers reach it on both families on one port, through two
// listeners: the IPv6 one shares the port with the IPv4 one and takes IPv6
// alone, as on Windows.
TEST_F(TCPAcceptorTest, AnIPv6ListenerSharesItsPortWithAnIPv4OneAndTakesIPv6Alone) {
  const std::shared_ptr<TCPAcceptor> v6 = TCPAcceptor::Create();
  if (!v6->Launch(Keep(), "0", "::1", false)) GTEST_SKIP() << "no IPv6 loopback";
  v6->Terminate();
  ASSERT_TRUE(acceptor_->Launch(Keep(), std::to_string(port_), "0.0.0.0", false));
  ASSERT_TRUE(v6->Launch(Keep(), std::to_string(port_), "::0", false));
  ExpectIPv6LoopbackConnection();
  // With the IPv4 listener gone, nothing takes IPv4 on the port.
  acceptor_->Terminate();
  const int refused = Testing::ConnectLoopback(port_);
  EXPECT_LT(refused, 0);
  if (refused >= 0) ::close(refused);
  v6->Terminate();
}

TEST_F(TCPAcceptorTest, PortInUseFailsAndLeavesTheAcceptorIdle) {
  Testing::LoopbackListener holder;
  EXPECT_FALSE(acceptor_->Launch(Keep(), std::to_string(holder.port()), "127.0.0.1", false));
  EXPECT_TRUE(LogCapture::Get().Contains("Net::TCPAcceptorImpl::Launch", "bind(): 100"));
  EXPECT_FALSE(acceptor_->Launch(Keep(), "1", "no such host name", false));
  EXPECT_TRUE(Listen(Keep()));
}

TEST_F(TCPAcceptorTest, SecondLaunchStopsTheFirstListener) {
  const int old_port = Testing::FreeLoopbackPort();
  ASSERT_TRUE(acceptor_->Launch(Keep(), std::to_string(old_port), "127.0.0.1", true));
  LogCapture::Get().Clear();
  ASSERT_TRUE(acceptor_->Launch(Keep(), std::to_string(port_), "127.0.0.1", true));
  EXPECT_TRUE(LogCapture::Get().Contains("TCPAcceptorImpl::Worker", "Thread stopped"));
  EXPECT_LT(Testing::ConnectLoopback(old_port), 0);
  const int client = Testing::ConnectLoopback(port_);
  EXPECT_GE(WaitConnection().socket, 0);
  ::close(client);
}

// On Linux close() alone leaves accept() blocked; Terminate must still end
// the thread, and the stop is not an accept failure.
TEST_F(TCPAcceptorTest, TerminateEndsABlockedAccept) {
  ASSERT_TRUE(Listen(Keep()));
  ASSERT_NE(WaitForThreadInAccept(), 0);
  acceptor_->Terminate();
  EXPECT_TRUE(LogCapture::Get().Contains("TCPAcceptorImpl::Worker", "Thread stopped"));
  EXPECT_TRUE(LogCapture::Get().Contains("TCPAcceptorImpl::ShouldRetryAccept", "we're terminating"));
  EXPECT_LT(Testing::ConnectLoopback(port_), 0);
  acceptor_->Terminate();
}

TEST_F(TCPAcceptorTest, TerminateFromInsideTheCallbackJoinsTheWorker) {
  ASSERT_TRUE(Listen(
      [this](int socket, const std::string&) {
        acceptor_->Terminate();
        ::close(socket);
        arrived_.Post();
      }));
  const int client = Testing::ConnectLoopback(port_);
  ASSERT_TRUE(arrived_.TimedWait(kWaitMs));
  EXPECT_TRUE(LogCapture::Get().Contains("TCPAcceptorImpl::Terminate", "Waiting for thread..."));
  EXPECT_TRUE(LogCapture::Get().Contains("TCPAcceptorImpl::Worker", "Thread stopped"));
  ::close(client);
}

TEST_F(TCPAcceptorTest, ConnectionWithoutCallbackIsClosed) {
  ASSERT_TRUE(Listen(nullptr));
  const int client = Testing::ConnectLoopback(port_);
  EXPECT_TRUE(ClosedByServer(client));
  ::close(client);
}

// A peer that connects and says nothing must not hold a connection thread
// for ever: the handshake fails at the deadline.
TEST_F(TCPAcceptorTest, SilentPeerIsDroppedAtTheSetupDeadline) {
  SSL::Initialize();
  auto context = SSL::CreateContextDH();
  acceptor_ = TCPAcceptor::Create({.deadline_ms = 300, .max_in_setup = 32});
  std::atomic<bool> handshaken{true};
  ASSERT_TRUE(Listen(
      [&](int socket, const std::string& peer) {
        handshaken = static_cast<bool>(CreateSSLTransportWithSharedContext(peer, socket, context, true));
        ::close(socket);
        arrived_.Post();
      }));
  const int client = Testing::ConnectLoopback(port_);
  ASSERT_TRUE(arrived_.TimedWait(kWaitMs));
  EXPECT_FALSE(handshaken);
  EXPECT_TRUE(LogCapture::Get().Contains("SetupWatch::Expire", "not set up within 300 ms"));
  ::close(client);
}

// Connections beyond the cap are closed at once; a freed slot takes the
// next one.
TEST_F(TCPAcceptorTest, ConnectionsBeyondTheSetupCapAreClosed) {
  acceptor_ = TCPAcceptor::Create({.deadline_ms = 60000, .max_in_setup = 1});
  auto signals = std::make_shared<Holding>();
  ASSERT_TRUE(Listen(Hold(signals)));
  const int first = Testing::ConnectLoopback(port_);
  ASSERT_TRUE(signals->arrived.TimedWait(kWaitMs));
  const int second = Testing::ConnectLoopback(port_);
  EXPECT_TRUE(ClosedByServer(second));
  EXPECT_TRUE(LogCapture::Get().Contains("TCPAcceptorImpl::TakeSetupPlace", "1 connections are being set up already"));
  signals->release.Post();
  EXPECT_TRUE(ClosedByServer(first));
  std::vector<int> attempts;  // the slot frees just after the callback returns
  bool taken = false;
  for (int attempt = 0; attempt < 100 && !taken; ++attempt) {
    attempts.push_back(Testing::ConnectLoopback(port_));
    taken = signals->arrived.TimedWait(200);
  }
  EXPECT_TRUE(taken);
  for (int posts = 0; posts < 100; ++posts) signals->release.Post();
  for (int socket : attempts) ::close(socket);
  ::close(first);
  ::close(second);
}

// Silent connections from one address fill that address's places only:
// another address still gets in.
TEST_F(TCPAcceptorTest, OneSilentAddressCannotLockOutAnother) {
  acceptor_ = TCPAcceptor::Create({.deadline_ms = 60000, .max_in_setup = 4, .max_in_setup_per_address = 2});
  auto signals = std::make_shared<Holding>();
  ASSERT_TRUE(Listen(Hold(signals)));
  std::vector<int> silent;
  for (int index = 0; index < 4; ++index) silent.push_back(Testing::ConnectLoopbackFrom("127.0.0.2", port_));
  ASSERT_TRUE(signals->arrived.TimedWait(kWaitMs));
  ASSERT_TRUE(signals->arrived.TimedWait(kWaitMs));
  EXPECT_TRUE(ClosedByServer(silent[2]));
  EXPECT_TRUE(ClosedByServer(silent[3]));
  EXPECT_TRUE(
      LogCapture::Get().Contains("TCPAcceptorImpl::TakeSetupPlace", "2 connections from '127.0.0.2' are being set up"));

  const int other = Testing::ConnectLoopbackFrom("127.0.0.3", port_);
  ASSERT_GE(other, 0);
  EXPECT_TRUE(signals->arrived.TimedWait(kWaitMs)) << "the other address was locked out";
  for (int posts = 0; posts < 10; ++posts) signals->release.Post();
  for (int socket : silent) ::close(socket);
  ::close(other);
}

// With a first-bytes deadline, a connection that has said nothing is closed
// to make room for a new one, and at its deadline without its callback ever
// running; one that speaks reaches the callback.
TEST_F(TCPAcceptorTest, SilentConnectionsGiveWayAndTimeOutBeforeTheirCallback) {
  acceptor_ = TCPAcceptor::Create(
      {.deadline_ms = 60000, .max_in_setup = 4, .max_in_setup_per_address = 2, .first_bytes_ms = 1000});
  auto arrived = std::make_shared<Core::Semaphore>();
  ASSERT_TRUE(Listen(
      [arrived](int socket, const std::string&) {
        arrived->Post();
        ::close(socket);
      }));
  const int timing_out = Testing::ConnectLoopbackFrom("127.0.0.3", port_);
  const int oldest = Testing::ConnectLoopbackFrom("127.0.0.2", port_);
  ASSERT_TRUE(LogCapture::Get().WaitForLine("", "Connection from '[127.0.0.2]", std::chrono::milliseconds(kWaitMs)));
  const int newer = Testing::ConnectLoopbackFrom("127.0.0.2", port_);
  const int speaking = Testing::ConnectLoopbackFrom("127.0.0.2", port_);
  ASSERT_GE(speaking, 0);
  ASSERT_EQ(1, ::send(speaking, "x", 1, MSG_NOSIGNAL));
  EXPECT_TRUE(ClosedByServer(oldest));
  EXPECT_TRUE(LogCapture::Get().Contains("", "sent nothing yet; closing it to make room"));
  EXPECT_TRUE(arrived->TimedWait(kWaitMs)) << "the connection that spoke never reached the callback";
  EXPECT_TRUE(ClosedByServer(timing_out));
  EXPECT_TRUE(LogCapture::Get().Contains("", "sent nothing within 1000 ms"));
  EXPECT_FALSE(arrived->TimedWait(0)) << "a silent connection reached the callback";
  for (int socket : {timing_out, oldest, newer, speaking}) ::close(socket);
}

// Connections that spoke and then stalled their set-up (a partial TLS
// hello) fill the places of an address, or of the listener: a new one gets
// in once the oldest has been in set-up for the give-way time, which is
// closed to make room; while they are younger, the new one is refused,
// unless the listener is full and another address holds more than its
// share.
TEST_F(TCPAcceptorTest, StalledSetUpsGiveWayOnceOlderThanTheGiveWayTime) {
  const struct {
    const char* name;
    std::vector<const char*> stalled_from;  // in order of arrival
    const char* newcomer_from;
    int give_way_after_ms;
    bool newcomer_gets_in;
  } cases[] = {
      {"the address is full, past the give-way time", {"127.0.0.2", "127.0.0.2"}, "127.0.0.2", 0, true},
      {"the address is full, within the give-way time", {"127.0.0.2", "127.0.0.2"}, "127.0.0.2", 600000, false},
      {"the listener is full, past the give-way time", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
       "127.0.0.6", 0, true},
      {"the listener is full, within the give-way time", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
       "127.0.0.6", 600000, false},
      // Addresses that hold two places each give one up to a third address.
      {"the listener is full, its places held by fewer addresses", {"127.0.0.2", "127.0.0.2", "127.0.0.3",
       "127.0.0.3"}, "127.0.0.4", 600000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    acceptor_ = TCPAcceptor::Create({.deadline_ms = 60000,
                                     .max_in_setup = 4,
                                     .max_in_setup_per_address = 2,
                                     .first_bytes_ms = 10000,
                                     .give_way_after_ms = c.give_way_after_ms});
    // Each callback stands for a TLS accept waiting for the rest of the hello.
    auto signals = std::make_shared<Holding>();
    ASSERT_TRUE(acceptor_->Launch(Hold(signals), "0", "127.0.0.1", false));
    const int port = acceptor_->GetLocalPort();
    std::vector<int> stalled;
    for (const char* source : c.stalled_from) {
      stalled.push_back(Testing::ConnectLoopbackFrom(source, port));
      ASSERT_EQ(1, ::send(stalled.back(), "\x16", 1, MSG_NOSIGNAL));
      ASSERT_TRUE(signals->arrived.TimedWait(kWaitMs));
    }
    // Its place is decided as it is accepted. It speaks only where it got
    // one: a byte left unread at a refusal turns the close into a reset.
    const int newcomer = Testing::ConnectLoopbackFrom(c.newcomer_from, port);
    if (c.newcomer_gets_in) {
      ASSERT_EQ(1, ::send(newcomer, "\x16", 1, MSG_NOSIGNAL));
      EXPECT_TRUE(signals->arrived.TimedWait(kWaitMs)) << "the newcomer never reached the callback";
      EXPECT_TRUE(ClosedByServer(stalled.front()));
      EXPECT_TRUE(LogCapture::Get().Contains("", "still not set up after"));
    } else {
      EXPECT_TRUE(ClosedByServer(newcomer));
      EXPECT_TRUE(LogCapture::Get().Contains("", "are being set up already; refusing another"));
    }
    EXPECT_FALSE(LogCapture::Get().Contains("", "sent nothing yet"));
    for (int posts = 0; posts < 10; ++posts) signals->release.Post();
    acceptor_->Terminate();
    for (int socket : stalled) ::close(socket);
    ::close(newcomer);
  }
}

// A signal that interrupts accept does not end listening.
TEST_F(TCPAcceptorTest, InterruptedAcceptIsRetried) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigaction(SIGUSR1, &action, nullptr);  // no SA_RESTART: accept fails with EINTR
  ASSERT_TRUE(Listen(Keep()));
  const pid_t accept_thread = WaitForThreadInAccept();
  ASSERT_NE(accept_thread, 0);
  ASSERT_EQ(syscall(SYS_tgkill, getpid(), accept_thread, SIGUSR1), 0);
  EXPECT_TRUE(LogCapture::Get().WaitForLine("ShouldRetryAccept", "accept() failed: 4; retrying",
                                            std::chrono::milliseconds(kWaitMs)));
  const int client = Testing::ConnectLoopback(port_);
  EXPECT_GE(WaitConnection().socket, 0);
  ::close(client);
}

// Running out of descriptors is transient: the acceptor waits and accepts
// the connection once descriptors are free again.
TEST_F(TCPAcceptorTest, OutOfDescriptorsIsRetriedAfterAPause) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own to report";
#endif
  ASSERT_TRUE(Listen(Keep()));
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(client + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> filler;
  for (int handle; (handle = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(handle);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const bool warned = LogCapture::Get().WaitForLine("ShouldRetryAccept", "accept() failed: 24; retry in a second",
                                                     std::chrono::milliseconds(kWaitMs));
  for (int handle : filler) ::close(handle);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(warned);
  EXPECT_EQ(WaitConnection().peer, "[127.0.0.1]:" + std::to_string(LocalPort(client)));
  ::close(client);
}

#ifndef NDEBUG
// A connection's set-up deadline runs on the watchdog loop only: one run
// from another thread is a fault the debug build stops at once.
TEST(TCPAcceptorDeathTest, ASetupDeadlineOffTheWatchdogAbortsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto acceptor = std::make_shared<TCPAcceptorImpl>(TCPAcceptor::SetupLimits{});
        TCPAcceptorImplTestPeer::SetupDeadline(*acceptor);
      },
      "TCPAcceptorImpl::OnSetupDeadline.*runs outside its work loop 'accept-watchdog'");
}
#endif

}  // namespace
}  // namespace tarvo::Net
