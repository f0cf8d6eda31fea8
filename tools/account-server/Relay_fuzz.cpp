// What nodes send the relay: link 7 between nodes 1 and 2 is announced, with
// a one-time secret for side 0 when bit 0 of the first byte is set and for
// side 1 when bit 1 is; three connections are made to the relay, and each
// chunk of the rest, {u8 connection, u16 length, bytes}, is sent on its
// connection (so the two sides, a third claimant and anything else meet the
// relay's records, secrets and relaying). Then every connection ends its
// sending and is read to its end: the relay must close each within the time
// its deadlines allow, or it hangs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "testing/fuzz/FuzzSupport.h"
#include "tools/account-server/Relay.h"

namespace {

using tarvo::AccountServer::Relay;

constexpr int64_t kLink = 7;
constexpr size_t kConnections = 3;
// Side 0's secret and side 1's, as the seed corpus shows them.
const std::string kSecrets[2] = {std::string(32, 'a'), std::string(32, 'b')};
// Past the relay's request and pairing deadlines.
constexpr int kEndWithinMs = 5000;

Relay& TheRelay() {
  static std::shared_ptr<Relay> relay = [] {
    Relay::Limits limits;
    limits.pair_deadline_ms = 1000;
    limits.request_deadline_ms = 1000;
    limits.buffer_bytes = 4096;
    std::shared_ptr<Relay> made = Relay::Create(limits, [](Json::Value) {});
    std::string error;
    if (!made->Start("127.0.0.1", 0, error)) __builtin_trap();
    return made;
  }();
  return *relay;
}

// libFuzzer's timer interrupts a connect that waits for the handshake; the
// connection still completes, and is waited for.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(static_cast<uint16_t>(port));
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = 0;
  if (fd < 0) __builtin_trap();
  if (connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof(relay)) != 0) {
    pollfd connected{fd, POLLOUT, 0};
    socklen_t length = sizeof(error);
    if (errno != EINTR || poll(&connected, 1, kEndWithinMs) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      __builtin_trap();
    }
  }
  return fd;
}

// Reads every connection until the relay has closed it.
void ReadToTheEnd(const std::array<int, kConnections>& fds) {
  std::array<pollfd, kConnections> open{};
  for (size_t i = 0; i < kConnections; ++i) open[i] = {fds[i], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndWithinMs);
  size_t ended = 0;
  while (ended < kConnections) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) __builtin_trap();
    if (poll(open.data(), open.size(), static_cast<int>(left.count())) < 0) continue;
    for (pollfd& entry : open) {
      if (entry.fd < 0 || entry.revents == 0) continue;
      uint8_t bytes[4096];
      const ssize_t got = recv(entry.fd, bytes, sizeof(bytes), 0);
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      entry.fd = -1;
      ++ended;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Relay& relay = TheRelay();
  relay.Forget(kLink);
  const Relay::Secrets secrets = {(data[0] & 1) ? kSecrets[0] : "", (data[0] & 2) ? kSecrets[1] : ""};
  if (!relay.Expect(kLink, 1, 2, secrets)) __builtin_trap();
  std::array<int, kConnections> fds;
  for (int& fd : fds) fd = Connect(relay.port());
  velmora::fuzz::ForEachChunk(data + 1, size - 1, [&fds](uint8_t connection, const uint8_t* bytes, size_t length) {
    // A connection the relay refused is closed already: its sends fail.
    send(fds[connection % kConnections], bytes, length, MSG_NOSIGNAL);
  });
  for (int fd : fds) shutdown(fd, SHUT_WR);
  ReadToTheEnd(fds);
  for (int fd : fds) close(fd);
  return 0;
}
