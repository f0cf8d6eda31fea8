/*
 * Checks the probe exchange, the answer reader and the socket binder over loopback, with a
 * ProbeServer playing the account server. The table tests run each case with outputs preset to
 * values the case does not expect, so an output left unwritten fails. The binder tests compare the
 * port reported to the caller with the one the kernel holds, and keep sockets open while ports
 * must stay taken.
 */
#include "common/Net/NATT/NATTTools.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "common/Net/NATT/testing/ProbeServer.h"
#include "common/Net/Tools.h"
#include "testing/LogCapture.h"

namespace tarvo::Net::NATT {
namespace {

using Testing::ProbeServer;

// Asks the kernel for the port. If getsockname fails the zeroed address gives 0, which matches no
// port drawn from 20000 upwards.
uint16_t BoundPort(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST(PollEIPD, ReadsTheObservedEndpointAndRefusesMalformedAnswers) {
  struct Case {
    const char* name;
    ProbeServer::Options options;
    bool answered;
    // For a refused answer this is false, the value PollEIPDAt resets it to.
    bool port_kept;
  } cases[] = {
      {"same port", {.answer_length = 8}, true, true},
      {"another port", {.answer_length = 8, .port_offset = 1}, true, false},
      {"seven bytes", {.answer_length = 7}, false, false},
      {"nine bytes", {.answer_length = 9}, false, false},
      // Anybody may send to the probe socket; only the server's word counts.
      {"stranger", {.answer_length = 8, .answer_from_other_port = true}, false, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh server for each case, so the request count checked at the end belongs to this case
    // alone.
    ProbeServer server(test.options);
    ASSERT_TRUE(server.ok());
    IPv4 external = IPv4::broadcast();
    bool port_kept = !test.port_kept;
    EXPECT_EQ(Tools::PollEIPDAt(IPv4::loopback(), "127.0.0.1", server.port_text(), external, port_kept),
              test.answered);
    EXPECT_EQ(port_kept, test.port_kept);
    EXPECT_EQ(external, test.answered ? IPv4::loopback() : IPv4::any());
    // One request even when the answer is refused: the exchange does not ask again.
    EXPECT_EQ(server.requests(), 1);
  }
}

TEST(ReadProbeAnswer, TakesAnyEightByteAnswer) {
  // Sent from port 0x1234; the answers name 10.1.2.3.
  struct Case {
    const char* name;
    // Bytes 2 and 3 are the port, low byte first: 0x34, 0x12 reads as 0x1234, the sending port,
    // while 0x12, 0x34 reads as 0x3412 and so counts as a changed port.
    std::vector<uint8_t> answer;
    bool answered;
    bool port_kept;
  } cases[] = {
      {"same port", {0x08, 0xE1, 0x34, 0x12, 10, 1, 2, 3}, true, true},
      {"port bytes swapped", {0x08, 0xE1, 0x12, 0x34, 10, 1, 2, 3}, true, false},
      // The first two bytes are not examined.
      {"other first bytes", {0x09, 0xE1, 0x34, 0x12, 10, 1, 2, 3}, true, true},
      {"other second byte", {0x08, 0xE0, 0x34, 0x12, 10, 1, 2, 3}, true, true},
      {"seven bytes", {0x08, 0xE1, 0x34, 0x12, 10, 1, 2}, false, false},
      {"nine bytes", {0x08, 0xE1, 0x34, 0x12, 10, 1, 2, 3, 0}, false, false},
      {"empty", {}, false, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    IPv4 external = IPv4::broadcast();
    bool port_kept = !test.port_kept;
    // The empty case may pass a null pointer with length 0, so the length has to be checked before
    // a byte is read.
    EXPECT_EQ(Tools::ReadProbeAnswer(test.answer.data(), test.answer.size(), 0x1234, external, port_kept),
              test.answered);
    EXPECT_EQ(port_kept, test.port_kept);
    EXPECT_EQ(external, test.answered ? IPv4::from_string("10.1.2.3") : IPv4::any());
  }
}

TEST(PollEIPD, SendsTheProbeRequestFromItsOwnPort) {
  ProbeServer server({});
  ASSERT_TRUE(server.ok());
  IPv4 external;
  bool port_kept = false;
  ASSERT_TRUE(Tools::PollEIPDAt(IPv4::loopback(), "127.0.0.1", server.port_text(), external, port_kept));
  const std::array<uint8_t, 8> request = server.last_request();
  EXPECT_EQ(request[0], 0x08);
  EXPECT_EQ(request[1], 0xE1);
  // The probe socket's port, least significant byte first: a random port
  // of 20000 to 49999, which the server saw as the source.
  const unsigned port = request[2] | (request[3] << 8);
  // The bounds also catch a wrong byte order in many draws: port 20000 is 0x4E20, sent as 20 4E,
  // and read the other way round it would be 8270.
  EXPECT_GE(port, 20000u);
  EXPECT_LT(port, 50000u);
  // A request carries zeros where an answer carries the observed address.
  EXPECT_EQ((std::array<uint8_t, 4>{request[4], request[5], request[6], request[7]}),
            (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

TEST(CreateBoundUDPSocket, DrawsARandomPortWhenAskedOrWhenThePortIsTaken) {
  int taken = Net::Tools::kNoSocket;
  uint16_t taken_port = 0;
  ASSERT_TRUE(Tools::CreateBoundUDPSocket(IPv4::loopback(), taken, taken_port));
  EXPECT_GE(taken_port, 20000);
  EXPECT_LT(taken_port, 50000);
  // The reported port must be the one really bound, since the probe request carries it as the
  // local port.
  EXPECT_EQ(BoundPort(taken), taken_port);

  int other = Net::Tools::kNoSocket;
  // The first socket is still open on this port, so trying it fails and the call has to fall back
  // to a random draw. Closing the first socket earlier would free the port and defeat the test.
  uint16_t port = taken_port;
  ASSERT_TRUE(Tools::CreateBoundUDPSocket(IPv4::loopback(), other, port));
  EXPECT_NE(port, taken_port);
  EXPECT_GE(port, 20000);
  EXPECT_LT(port, 50000);
  EXPECT_EQ(BoundPort(other), port);
  close(taken);
  close(other);
}

// Sockets of one process on different addresses (as nodes in network
// namespaces of their own are in a test) get different ports, even when
// drawn within one millisecond: UDT would put both on one multiplexer.
TEST(CreateBoundUDPSocket, SocketsOfOneProcessGetDifferentPortsOnDifferentAddresses) {
  for (int pair = 0; pair < 20; ++pair) {
    int first = Net::Tools::kNoSocket;
    int second = Net::Tools::kNoSocket;
    uint16_t first_port = 0;
    uint16_t second_port = 0;
    ASSERT_TRUE(Tools::CreateBoundUDPSocket(IPv4::from_string("127.0.0.1"), first, first_port));
    ASSERT_TRUE(Tools::CreateBoundUDPSocket(IPv4::from_string("127.0.0.2"), second, second_port));
    EXPECT_NE(first_port, second_port) << "pair " << pair;
    close(first);
    close(second);
  }
}

TEST(CreateBoundUDPSocket, FailsWithoutSocketOnAnAddressThatIsNotLocal) {
  auto& log = velmora::test::LogCapture::Get();
  // A marker that is no socket of this test: finding it unchanged shows that a failed call leaves
  // the caller's variable alone.
  int socket = 12345;
  uint16_t port = 0;
  // A documentation address is never assigned here, so the bind fails.
  EXPECT_FALSE(Tools::CreateBoundUDPSocket(IPv4::from_string("198.51.100.9"), socket, port));
  EXPECT_EQ(socket, 12345);
  EXPECT_EQ(port, 0);
  EXPECT_TRUE(log.Contains("CreateBoundUDPSocket", "Failed to bind socket: 101"));
}

}  // namespace
}  // namespace tarvo::Net::NATT
