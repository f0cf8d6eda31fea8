/*
 * Checks the helpers against fixed texts, loopback addresses and real descriptors. Socket options
 * are read back from the kernel, so a helper that reports success without effect is caught.
 * Failures are checked by their result and, for several, by the log line in the shared LogCapture,
 * which is cleared before the step under test.
 */
#include "common/Net/Tools.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "testing/LogCapture.h"

namespace tarvo::Net::Tools {
namespace {

using velmora::test::LogCapture;

TEST(NetToolsTest, SplitHostPort) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
  } const kCases[] = {
      {"[fe80::1]:12063", "fe80::1", "12063"},
      {"[::1]:80", "::1", "80"},
      {"10.0.0.5:12063", "10.0.0.5", "12063"},
      {"12063", "unchanged", "12063"},  // only a port: the host stays
      {"a:b:c", "a", "b:c"},
      {"fe80::1", "fe80", ":1"},       // no brackets: the first colon splits
      {"[::1]", "[", ":1]"},           // brackets without a port
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.text);
    // Both start with a marker, so the port-only case shows that the host was left alone and not
    // emptied.
    std::string host = "unchanged", port = "unchanged";
    EXPECT_TRUE(SplitHostPort(test.text, host, port));
    EXPECT_EQ(host, test.host);
    EXPECT_EQ(port, test.port);
  }
}

TEST(NetToolsTest, FormatMAC) {
  // The bytes 0x00 and 0x09 check that leading zeros are kept; the single byte below checks that
  // no dash trails.
  const uint8_t address[] = {0x00, 0x1a, 0x2b, 0xcd, 0xef, 0x09};
  const uint8_t single[] = {0xab};
  EXPECT_EQ(FormatMAC(address, sizeof(address)), "00-1a-2b-cd-ef-09");
  EXPECT_EQ(FormatMAC(single, 1), "ab");
  EXPECT_EQ(FormatMAC(nullptr, 0), "00-00-00-00-00-00");
}

// Numeric hosts and ports resolve without a name server.
TEST(NetToolsTest, GetAddrInfoPtrPicksTheFamilyFromTheHostText) {
  auto v4 = GetAddrInfoPtr("127.0.0.1", "80");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->ai_family, AF_INET);
  EXPECT_EQ(v4->ai_socktype, SOCK_STREAM);
  auto v6 = GetAddrInfoPtr("::1", "80");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ai_family, AF_INET6);
  LogCapture::Get().Clear();
  // The host is valid here, so the failure comes from the service name.
  EXPECT_FALSE(GetAddrInfoPtr("127.0.0.1", "no-such-service"));
  // The expected text stops before the resolver's code, which is left open.
  EXPECT_TRUE(LogCapture::Get().Contains("Net::Tools::GetAddrInfoPtr", "getaddrinfo(127.0.0.1, no-such-service) failed:"));
}

TEST(NetToolsTest, SockAddrToStringGivesNumericTextsWithoutBrackets) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(12063);
  std::string host, port;
  ASSERT_TRUE(SockAddrToString(reinterpret_cast<sockaddr*>(&address), sizeof(address), host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, "12063");
  // No address family has this number, so getnameinfo refuses it.
  sockaddr bad{};
  bad.sa_family = 12345;
  // Filled beforehand, so the empty texts below prove that the failure cleared them.
  host = port = "stale";
  EXPECT_FALSE(SockAddrToString(&bad, sizeof(bad), host, port));
  EXPECT_EQ(host, "");
  EXPECT_EQ(port, "");
}

TEST(NetToolsTest, SocketOptionsOnASocketAndOnSomethingElse) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_TRUE(SetSocketTimeouts(socket, 1500));
  timeval timeout{};
  socklen_t length = sizeof(timeout);
  // The send time-out is set second, so finding it in place shows that the helper got past the
  // receive one.
  getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, &length);
  EXPECT_EQ(timeout.tv_sec, 1);
  EXPECT_EQ(timeout.tv_usec, 500000);
  EXPECT_TRUE(SetSocketBlocking(socket, false));
  // The mode set through ioctl shows up in the descriptor's status flags, which gives a check
  // independent of the helper.
  EXPECT_TRUE(fcntl(socket, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(SetSocketBlocking(socket, true));
  EXPECT_FALSE(fcntl(socket, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(SetSocketKeepAlive(socket, 10000, 1000));
  // A link whose peer is gone fails 10 s idle plus ten probes a second apart
  // later, as on the target platform.
  for (const auto& [option, value] : {std::pair{TCP_KEEPIDLE, 10}, {TCP_KEEPINTVL, 1}, {TCP_KEEPCNT, 10}}) {
    int set = 0;
    // getsockopt takes the buffer size in and writes the used size back, so it is set anew each
    // round; before the first it still holds the size of a timeval.
    length = sizeof(set);
    ASSERT_EQ(getsockopt(socket, IPPROTO_TCP, option, &set, &length), 0);
    EXPECT_EQ(set, value) << "option " << option;
  }
  ::close(socket);

  LogCapture::Get().Clear();
  // The helper turns -1 away itself, before any system call, hence its own message and no error
  // number.
  EXPECT_FALSE(SetSocketKeepAlive(kNoSocket, 10000, 1000));
  EXPECT_TRUE(LogCapture::Get().Contains("SetSocketKeepAlive", "no socket"));
  // An open descriptor that is no socket makes setsockopt fail with ENOTSOCK, logged as 128 after
  // translation.
  const int file = ::open("/dev/null", O_RDONLY);
  EXPECT_FALSE(SetSocketTimeouts(file, 1000));
  EXPECT_TRUE(LogCapture::Get().Contains("SetSocketTimeouts", "setsockopt(SO_RCVTIMEO) failed: 128"));
  // The receive option failed first, so the send option was not tried and left no message.
  EXPECT_FALSE(LogCapture::Get().Contains("SetSocketTimeouts", "SO_SNDTIMEO"));
  ::close(file);
}

}  // namespace
}  // namespace tarvo::Net::Tools
