// A TLS link between two network namespaces of the test's, joined by a veth
// pair and set up as the connector and the acceptor set up every link, whose
// path then loses everything (nft drops all that arrives at either end), as
// when a network goes away or a NAT mapping is dropped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "common/Core/Semaphore.h"
#include "common/Net/NATT/testing/NetNamespaces.h"
#include "common/Net/SSLContext.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/Tools.h"
#include "common/Net/testing/LoopbackPair.h"
#include "testing/LogCapture.h"
#include "testing/WaitUntil.h"

namespace tarvo::Net {
namespace {

using velmora::test::LogCapture;

constexpr char kNearAddress[] = "100.64.0.1";
constexpr char kFarAddress[] = "100.64.0.2";
constexpr uint16_t kPort = 5003;
// Both ends must know within this: 20 s of silence is what keep-alive and
// the watch on bytes in flight allow; the rest is room for a loaded machine.
constexpr uint64_t kLinkEndsWithinMs = 40000;

sockaddr_in Address(const char* host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, host, &address.sin_addr);
  return address;
}

// The read a transport has waiting, and how it ended.
struct PendingRead {
  Core::Semaphore done;
  std::atomic<int> error{0};
  std::chrono::steady_clock::time_point ended;
};

class TCPDeadPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NATT::Testing::CanCreateNamespaces()) GTEST_SKIP() << "needs root, ip and nft";
    LogCapture::Get();
    SSL::Initialize();
    ASSERT_TRUE(namespaces_.Add("near") && namespaces_.Add("far"));
    ASSERT_TRUE(namespaces_.Run("near", "ip link add eth0 type veth peer name eth0 netns " +
                                            namespaces_.FullName("far") + " && ip addr add " + kNearAddress +
                                            "/24 dev eth0 && ip link set eth0 up"));
    ASSERT_TRUE(
        namespaces_.Run("far", std::string("ip addr add ") + kFarAddress + "/24 dev eth0 && ip link set eth0 up"));

    // A socket belongs to the namespace of the thread that made it.
    int listener = -1, near_handle = -1;
    ASSERT_TRUE(namespaces_.RunIn("far", [&] {
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = Address(kFarAddress, kPort);
      if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
          ::listen(listener, 1) != 0) {
        ::close(listener);
        listener = -1;
      }
    }));
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(namespaces_.RunIn("near", [&] {
      near_handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = Address(kFarAddress, kPort);
      if (::connect(near_handle, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(near_handle);
        near_handle = -1;
      }
    }));
    const int far_handle = near_handle < 0 ? -1 : ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(near_handle, 0);
    ASSERT_GE(far_handle, 0);
    for (const int handle : {near_handle, far_handle}) {
      Testing::SendAtOnce(handle);
      Tools::SetSocketKeepAlive(handle, 10000, 1000);
    }
    auto context = SSL::CreateContextDH();
    auto far = std::async(std::launch::async, [&] {
      return CreateSSLTransportWithSharedContext("far", far_handle, context, true);
    });
    near_ = CreateSSLTransportWithSharedContext("near", near_handle, context, false);
    far_ = far.get();
    if (!near_) ::close(near_handle);
    if (!far_) ::close(far_handle);
    ASSERT_TRUE(near_ && far_);
    near_handle_ = near_handle;
    far_handle_ = far_handle;
  }

  void TearDown() override {
    if (near_) near_->Terminate();
    if (far_) far_->Terminate();
  }

  // One byte each way, and their acknowledgements, so that the path is known
  // to work and neither end has anything in flight when it dies.
  void Exchange() {
    for (const auto& [from, to] : {std::pair{near_, far_}, std::pair{far_, near_}}) {
      ASSERT_EQ(from->Send("!", 1), 1);
      auto read = std::make_shared<PendingRead>();
      ASSERT_NO_FATAL_FAILURE(Await(to, read));
      ASSERT_TRUE(read->done.TimedWait(kLinkEndsWithinMs));
      ASSERT_EQ(read->error, 0);
    }
    ASSERT_TRUE(velmora::test::WaitUntil([&] { return NothingInFlight(near_handle_) && NothingInFlight(far_handle_); },
                                         std::chrono::milliseconds(kLinkEndsWithinMs)));
  }

  static bool NothingInFlight(int handle) {
    tcp_info figures{};
    socklen_t length = sizeof(figures);
    return getsockopt(handle, IPPROTO_TCP, TCP_INFO, &figures, &length) == 0 && figures.tcpi_unacked == 0;
  }

  static void Await(const std::shared_ptr<IO::Transport>& transport, const std::shared_ptr<PendingRead>& read) {
    ASSERT_TRUE(transport->Recv(100, [read](const uint8_t*, size_t, int error) {
      read->error = error;
      read->ended = std::chrono::steady_clock::now();
      read->done.Post();
    }));
  }

  NATT::Testing::NetNamespaces namespaces_;
  std::shared_ptr<IO::Transport> near_, far_;
  int near_handle_ = -1, far_handle_ = -1;  // owned by the transports
};

// The end whose bytes await an acknowledgement learns it about when the end
// with nothing in flight learns it from keep-alive, so that the owner of a
// link in use, a dongle with a request on its way, asks for a new one in
// time.
TEST_F(TCPDeadPathTest, BothEndsOfAPathThatLosesEverythingFailTheirReads) {
  ASSERT_NO_FATAL_FAILURE(Exchange());
  // Each end loses what arrives: what it sends still leaves, as on a path
  // that died further on (a drop on the way out would fail the send locally
  // and leave the bytes unsent instead of in flight).
  constexpr char kLoseAllThatArrives[] =
      "nft \"add table inet cut; add chain inet cut incoming { type filter hook input priority 0; policy drop; }\"";
  for (const char* end : {"near", "far"}) ASSERT_TRUE(namespaces_.Run(end, kLoseAllThatArrives));
  const auto cut = std::chrono::steady_clock::now();
  auto sender = std::make_shared<PendingRead>(), idle = std::make_shared<PendingRead>();
  ASSERT_NO_FATAL_FAILURE(Await(near_, sender));
  ASSERT_NO_FATAL_FAILURE(Await(far_, idle));
  const std::string request(4000, 'x');
  ASSERT_EQ(near_->Send(request.data(), request.size()), static_cast<int>(request.size()));

  ASSERT_TRUE(sender->done.TimedWait(kLinkEndsWithinMs)) << "the end with bytes in flight kept its link";
  EXPECT_EQ(sender->error, SSL_ERROR_SYSCALL);
  // The peer was last heard just before the cut: judged any sooner, a slow
  // peer would be cut too.
  EXPECT_GE(sender->ended - cut, std::chrono::seconds(10));
  ASSERT_TRUE(idle->done.TimedWait(kLinkEndsWithinMs)) << "the idle end kept its link";
  EXPECT_EQ(idle->error, SSL_ERROR_SYSCALL);
  EXPECT_EQ(LogCapture::Get().Count("the link is lost"), 1u) << "not only the end with bytes in flight was judged";
}

}  // namespace
}  // namespace tarvo::Net
