/*
 * Checks the probe from outside, with a plain loopback socket against a whole test server. One
 * test walks through the probe modes and compares the answer's bytes with the client's own port
 * and address; the other sends malformed requests and then a good one. An expected silence is
 * tested by a short wait that runs out, an expected answer by a long one that ends as soon as it
 * arrives.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/account-server/testing/TestServer.h"

namespace tarvo::AccountServer {
namespace {

// A UDP socket on 127.0.0.1 that asks the probe and reads its answer.
class ProbeClient {
 public:
  // The local port is left 0, so the system picks a free one. getsockname then reads it back, as
  // the tests compare it with the port in the answer.
  ProbeClient() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~ProbeClient() { ::close(socket_); }

  uint16_t port() const { return port_; }

  // Sends `request` to the probe; the answer, or empty when none came.
  std::vector<uint8_t> Ask(int probe_port, const std::vector<uint8_t>& request, int wait_ms) {
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(static_cast<uint16_t>(probe_port));
    probe.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(socket_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&probe), sizeof probe);
    pollfd readable{socket_, POLLIN, 0};
    if (::poll(&readable, 1, wait_ms) <= 0) return {};
    // Has room for more than the 8 bytes expected, so a longer answer would show in the size after
    // the resize.
    std::vector<uint8_t> answer(64);
    const ssize_t count = ::recv(socket_, answer.data(), answer.size(), 0);
    answer.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return answer;
  }

 private:
  int socket_ = -1;
  uint16_t port_ = 0;
};

const std::vector<uint8_t> kRequest = {0x08, 0xE1, 0, 0, 0, 0, 0, 0};

TEST(UdpProbe, AnswersWithTheObservedPortAndAddressAsSwitched) {
  Testing::TestServer server;
  ASSERT_TRUE(server.ok());
  ProbeClient client;
  struct Case {
    const char* name;
    AccountServer::ProbeMode mode;
    bool answered;
    uint16_t port_offset;
  };
  const Case cases[] = {
      {"answer", AccountServer::ProbeMode::kAnswer, true, 0},
      {"port not kept", AccountServer::ProbeMode::kRemapPort, true, 1000},
      {"drop", AccountServer::ProbeMode::kDrop, false, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    server->SetProbeMode(test.mode);
    // A dropped request costs the full 300 ms, while 5000 ms is just the upper limit for an
    // answer.
    const std::vector<uint8_t> answer = client.Ask(server->ProbePort(), kRequest, test.answered ? 5000 : 300);
    if (!test.answered) {
      EXPECT_TRUE(answer.empty());
      continue;
    }
    ASSERT_EQ(answer.size(), 8u);
    EXPECT_EQ(answer[0], 0x08);
    EXPECT_EQ(answer[1], 0xE1);
    // The port comes low byte first: 8A 13 reads as 0x138A, 5002.
    const uint16_t port = static_cast<uint16_t>(answer[2] | (answer[3] << 8));
    // The cast wraps as the probe's own addition does, so a client port above 64535 still matches.
    EXPECT_EQ(port, static_cast<uint16_t>(client.port() + test.port_offset));
    EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 4, answer.end()), (std::vector<uint8_t>{127, 0, 0, 1}));
  }
  // Silence alone could also mean a lost datagram. The event with "answered" false shows that the
  // probe received the request and dropped it.
  Json::Value match;
  match["type"] = "probe";
  match["answered"] = false;
  EXPECT_TRUE(server->Wait(match, 5000, 0, nullptr));
}

TEST(UdpProbe, IgnoresDatagramsThatAreNotRequests) {
  Testing::TestServer server;
  ASSERT_TRUE(server.ok());
  ProbeClient client;
  const std::vector<std::vector<uint8_t>> cases = {
      {0x08, 0xE2, 0, 0, 0, 0, 0, 0},     // wrong magic
      {0x08, 0xE1, 0, 0},                 // short
      {0x08, 0xE1, 0, 0, 0, 0, 0, 0, 0},  // long
  };
  // Each bad request must run into the timeout, so this line takes about 900 ms.
  for (const auto& request : cases) EXPECT_TRUE(client.Ask(server->ProbePort(), request, 300).empty());
  EXPECT_EQ(client.Ask(server->ProbePort(), kRequest, 5000).size(), 8u);  // still serving
}

}  // namespace
}  // namespace tarvo::AccountServer
