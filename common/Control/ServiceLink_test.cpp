// Where the client's side of the link goes, and whom it takes for the
// service there.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/Control/ServiceEnd.h"
#include "common/Control/ServiceLink.h"
#include "common/Core/Config/Config.h"
#include "common/Net/testing/LoopbackPair.h"
#include "platform/service/ServiceManager.h"
#include "platform/tcptable/testing/OtherUserListener.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo::Control {
namespace {

TEST(ServiceEndpointTest, SettingsWithTheirDefaultsAndTheAnyAddresses) {
  const struct {
    const char* host;  // null: not set
    const char* port;
    const char* expected_host;
    const char* expected_port;
  } kCases[] = {
      {nullptr, nullptr, "127.0.0.1", "11239"},
      // The service listening on every interface is reached on loopback.
      {"0.0.0.0", "5000", "127.0.0.1", "5000"},
      {"::0", nullptr, "127.0.0.1", "11239"},
      {"::1", nullptr, "::1", "11239"},
      {"127.0.0.2", "7", "127.0.0.2", "7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host ? c.host : "not set");
    velmora::test::ScopedMachineRoot machine;
    if (c.host) Core::Config::SetUtf8("gui_host", c.host);
    if (c.port) Core::Config::SetUtf8("gui_port", c.port);
    const ServiceAddress address = ServiceEndpoint();
    EXPECT_EQ(address.host, c.expected_host);
    EXPECT_EQ(address.port, c.expected_port);
  }
}

// A socket closed with its owner.
struct Socket {
  explicit Socket(int fd = -1) : fd(fd) {}
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

class ServiceEndTest : public ::testing::Test {
 protected:
  // The service's record names `account`.
  void InstallService(const char16_t* account) {
    platform::service::ServiceConfig record{kServiceName, u"Velmora", u"velmora.exe"};
    record.account = account;
    ASSERT_EQ(platform::service::InstallService(record), 0u);
  }

  velmora::test::ScopedMachineRoot machine_;
};

TEST_F(ServiceEndTest, ThisUsersListenerIsTheServiceOfTheMachinesAccountOnly) {
  Net::Testing::LoopbackListener listener;
  const int port = listener.port();
  ASSERT_NE(port, 0);
  const passwd* nobody = getpwnam("nobody");
  const bool other_account = nobody && nobody->pw_uid != geteuid();
  const struct {
    const char16_t* account;  // null: no record, the service run by hand
    bool accept_first;
    ServiceEnd expected;
  } kCases[] = {
      {nullptr, false, ServiceEnd::kService},  // the listener's owner stands for the waiting link
      {nullptr, true, ServiceEnd::kService},
      {u"LocalSystem", true, ServiceEnd::kService},
      {u"no-such-user-here", true, ServiceEnd::kUnknown},
      {other_account ? u"nobody" : nullptr, false, other_account ? ServiceEnd::kOtherProgram : ServiceEnd::kService},
      {other_account ? u"nobody" : nullptr, true, other_account ? ServiceEnd::kOtherProgram : ServiceEnd::kService},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.account ? "an account" : "no record") << (c.accept_first ? ", accepted" : ""));
    if (c.account) {
      InstallService(c.account);
    } else {
      platform::service::DeleteService(kServiceName);
    }
    Socket client(Net::Testing::ConnectLoopback(port));
    ASSERT_GE(client.fd, 0);
    Socket accepted(c.accept_first ? listener.Accept() : -1);
    EXPECT_EQ(CheckServiceEnd(client.fd), c.expected);
    // Taken from the backlog, so the next round's link is the one waiting.
    if (!c.accept_first) accepted.fd = listener.Accept();
  }
}

TEST_F(ServiceEndTest, AnotherUsersListenerIsNotTheService) {
  platform::tcptable::testing::OtherUserListener other;
  std::string why;
  if (!other.Start(0, why)) GTEST_SKIP() << why;
  // Before and after the other user's program takes the link.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Socket client(Net::Testing::ConnectLoopback(other.port()));
    ASSERT_GE(client.fd, 0);
    EXPECT_EQ(CheckServiceEnd(client.fd), ServiceEnd::kOtherProgram);
  }
}

// Another user's IPv6-only listener on the port cannot take a link to the
// service's IPv4 address, and so does not make the service a stranger.
TEST_F(ServiceEndTest, AListenerThatCannotHaveTakenTheLinkDoesNotCount) {
  Net::Testing::LoopbackListener listener;
  const int port = listener.port();
  ASSERT_NE(port, 0);
  platform::tcptable::testing::OtherUserListener other;
  std::string why;
  if (!other.Start(static_cast<uint16_t>(port), why, platform::tcptable::testing::OtherUserListener::Address::kAnyIpv6Only)) {
    GTEST_SKIP() << why;
  }
  for (const bool accept_first : {false, true}) {
    SCOPED_TRACE(accept_first ? "accepted" : "waiting");
    Socket client(Net::Testing::ConnectLoopback(port));
    ASSERT_GE(client.fd, 0);
    Socket accepted(accept_first ? listener.Accept() : -1);
    EXPECT_EQ(CheckServiceEnd(client.fd), ServiceEnd::kService);
    if (!accept_first) accepted.fd = listener.Accept();
  }
}

TEST_F(ServiceEndTest, ASocketWithNoFarEndIsUnknown) {
  Socket unconnected(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(CheckServiceEnd(unconnected.fd), ServiceEnd::kUnknown);
  EXPECT_EQ(CheckServiceEnd(-1), ServiceEnd::kUnknown);
}

}  // namespace
}  // namespace tarvo::Control
