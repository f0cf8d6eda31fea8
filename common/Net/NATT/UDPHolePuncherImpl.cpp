/*
 * Punches a UDP hole from a worker thread and hands the socket to a completion. Create keeps a
 * puncher only if its probe succeeds; Bind then makes the socket, Launch starts Worker, and Worker
 * calls PunchUDPHole up to three times. The socket stays in socket_ until someone takes it under
 * lock_, so it has one owner at a time and is closed or handed over once. Shutdown sets stopping_,
 * wakes the worker from its read or pause, joins it and closes what is left. Bind clears
 * stopping_, so it must precede each Launch.
 */
#include "common/Net/NATT/UDPHolePuncherImpl.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "common/Core/Config/Config.h"
#include "common/Core/Logging.h"
#include "common/Core/Semaphore.h"
#include "common/Core/Tools.h"
#include "common/Net/Tools.h"

namespace tarvo::Net::NATT {
namespace {

constexpr int kAttempts = 3;
constexpr int kSocketTimeoutMs = 500;
// Pause between sending and reading. With the 500 ms read deadline, three attempts nominally take
// 3 * (1000 + 500) = 4500 ms, name lookup aside.
constexpr int kAnswerWaitMs = 1000;
constexpr size_t kPunchLength = 4;
const uint8_t kPunch[kPunchLength] = {0, 0, 0, 0};

}  // namespace

// The object must be owned by a shared_ptr, since Launch calls shared_from_this.
std::shared_ptr<UDPHolePuncher> UDPHolePuncher::Create(const IPv4& local_ip, uint16_t port) {
  auto puncher = std::make_shared<UDPHolePuncherImpl>(local_ip, port);
  if (!puncher->Probe()) return {};
  return puncher;
}

UDPHolePuncherImpl::UDPHolePuncherImpl(const IPv4& local_ip, uint16_t port)
    : local_ip_(local_ip), port_(port), socket_(Net::Tools::kNoSocket) {}

// The worker's lambda holds a reference, so this cannot run before Worker has returned. If that
// reference is the last, it runs on the worker thread, where Join does nothing; the detach is then
// required, as destroying a joinable std::thread terminates the process.
UDPHolePuncherImpl::~UDPHolePuncherImpl() {
  Shutdown();
  // The last owner may be the worker itself, which cannot join itself.
  if (worker_.joinable()) worker_.detach();
}

// Keeps the external address for Bind to report. A changed port counts as failure, because Bind
// gives the peer the local port as the external one.
bool UDPHolePuncherImpl::Probe() {
  bool port_kept = false;
  return Tools::PollEIPD(local_ip_, external_ip_, port_kept) && port_kept;
}

bool UDPHolePuncherImpl::Bind(IPv4& external_ip, uint16_t& port) {
  // Set first, so that each failure path below leaves the outputs cleared.
  external_ip = IPv4::any();
  port = 0;
  int socket = Net::Tools::kNoSocket;
  if (!Tools::CreateBoundUDPSocket(local_ip_, socket, port_)) return false;
  if (!Net::Tools::SetSocketTimeouts(socket, kSocketTimeoutMs)) {
    close(socket);
    // Forgets the port of the closed socket; the next Bind asks for a random one.
    port_ = 0;
    return false;
  }
  {
    std::lock_guard guard(lock_);
    // A socket from an earlier Bind that was never handed over is still owned here and would leak.
    if (socket_ != Net::Tools::kNoSocket) close(socket_);
    socket_ = socket;
    stopping_ = false;
  }
  external_ip = external_ip_;
  port = port_;
  return true;
}

void UDPHolePuncherImpl::Launch(const std::string& host, const std::string& port, Completion completion) {
  TARVO_LOGGER(logger);
  logger.Info("Punching UDP hole to '%s:%s'", host.c_str(), port.c_str());
  Join();  // the worker of an earlier run has ended or is ending
  // Still joinable only when Launch is called on the worker itself, from its completion. Assigning
  // to a joinable std::thread would terminate the process.
  if (worker_.joinable()) worker_.detach();
  Core::Semaphore started;
  // Keeps the puncher alive until the worker ends, even if the owner drops it meanwhile.
  auto self = shared_from_this();
  worker_ = std::thread([self, &started, host, port, completion]() mutable {
    started.Post();
    self->Worker(std::move(host), std::move(port), std::move(completion));
  });
  // The lambda refers to the semaphore on this stack frame, so returning before the post would
  // leave it dangling.
  started.Wait();
}

void UDPHolePuncherImpl::Shutdown() {
  TARVO_LOGGER(logger);
  logger.Debug("Terminating...");
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    // A read in progress returns at once; the socket is closed only after
    // the worker has let go of it.
    if (socket_ != Net::Tools::kNoSocket) shutdown(socket_, SHUT_RDWR);
  }
  // The flag was set under lock_, so a worker about to pause either sees it in its predicate or is
  // already waiting and gets this wake-up.
  stop_signal_.notify_all();
  Join();
  // Empty if the worker has handed the socket over or closed it; only a socket nobody took is
  // closed here.
  const int socket = TakeSocket();
  if (socket != Net::Tools::kNoSocket) close(socket);
  logger.Debug("Terminated.");
}

void UDPHolePuncherImpl::Join() {
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

int UDPHolePuncherImpl::TakeSocket() {
  std::lock_guard guard(lock_);
  return std::exchange(socket_, Net::Tools::kNoSocket);
}

int UDPHolePuncherImpl::TakeSocketUnlessStopping() {
  std::lock_guard guard(lock_);
  return stopping_ ? Net::Tools::kNoSocket : std::exchange(socket_, Net::Tools::kNoSocket);
}

bool UDPHolePuncherImpl::Stopping() {
  std::lock_guard guard(lock_);
  return stopping_;
}

// True when the full time passed, false on a stop. The predicate covers spurious wake-ups and a
// stop that came before the wait.
bool UDPHolePuncherImpl::WaitUnlessStopped(int milliseconds) {
  std::unique_lock guard(lock_);
  return !stop_signal_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
}

void UDPHolePuncherImpl::Worker(std::string host, std::string port, Completion completion) {
  TARVO_LOGGER(logger);
  const std::string name = "[" + host + "]:" + port;
  Core::Tools::SetThreadName("udp:ph:" + name);
  logger.Debug("Thread started");
  int socket;
  {
    std::lock_guard guard(lock_);
    // A copy for use only; socket_ keeps ownership, so that Shutdown can interrupt a read in
    // progress.
    socket = socket_;
  }
  bool punched = false;
  for (int attempt = 1; attempt <= kAttempts && !punched && !Stopping(); ++attempt) {
    logger.Debug("Trying UDP with %s:%s (#%d retry)", host.c_str(), port.c_str(), attempt);
    if (PunchUDPHole(socket, host, port, attempt - 1)) {
      logger.Info("UDP hole punched with %s:%s at %d retry", host.c_str(), port.c_str(), attempt);
      punched = true;
    }
  }
  // Deciding and taking are one step: a Shutdown that begins between them
  // would shut down the socket the completion is about to own.
  const int punched_socket = punched ? TakeSocketUnlessStopping() : Net::Tools::kNoSocket;
  if (punched_socket != Net::Tools::kNoSocket) {
    completion(punched_socket, name);
  } else {
    // Also reached when the punch succeeded but a Shutdown had begun; the socket is then still in
    // socket_ and is closed here.
    const int taken = TakeSocket();
    if (taken != Net::Tools::kNoSocket) close(taken);
    port_ = 0;
    logger.Error("Failed to punch UDP hole to %s:%s", host.c_str(), port.c_str());
    completion(Net::Tools::kNoSocket, name);
  }
  logger.Debug("Thread stopped");
}

// One attempt: a datagram to the decoy, one to the peer, a pause, then a read that must yield 1 to
// 4 bytes from the peer. The bytes themselves are not compared. Blocks for the lookups and the
// pause, but a Shutdown cuts the pause short.
bool UDPHolePuncherImpl::PunchUDPHole(int socket, const std::string& host, const std::string& port, int delta) {
  TARVO_LOGGER(logger);
  const std::string decoy_host = Core::Config::GetUtf8CStr(kDecoyAddressValue, kDefaultDecoyAddress);
  auto peer = Net::Tools::GetAddrInfoPtr(host, port);
  auto decoy = Net::Tools::GetAddrInfoPtr(decoy_host, std::to_string(kDecoyPort));
  // The family check must precede the copies below, which read a sockaddr_in out of ai_addr.
  if (!peer || !decoy || peer->ai_family != AF_INET || decoy->ai_family != AF_INET) {
    logger.Error("Canceling probe due to resolving failure.");
    return false;
  }
  sockaddr_in peer_address{};
  std::memcpy(&peer_address, peer->ai_addr, sizeof(peer_address));
  sockaddr_in decoy_address{};
  std::memcpy(&decoy_address, decoy->ai_addr, sizeof(decoy_address));
  // The first attempt uses the decoy as configured. Later ones move the port up by delta and
  // replace the last octet: a draw of 300 gives 1 + 300 % 254 = 47. The range 1 to 254 leaves out
  // 0 and 255.
  if (delta > 0) {
    decoy_address.sin_port = htons(static_cast<uint16_t>(kDecoyPort + delta));
    uint32_t address = ntohl(decoy_address.sin_addr.s_addr);
    address = (address & 0xFFFFFF00u) | static_cast<uint32_t>(1 + Core::Tools::Random() % 254);
    decoy_address.sin_addr.s_addr = htonl(address);
  }
  sendto(socket, kPunch, sizeof(kPunch), 0, reinterpret_cast<const sockaddr*>(&decoy_address), sizeof(decoy_address));
  // Sent from the same socket that later reads, so the NAT mapping it opens is the one the peer's
  // datagram comes in through. Send errors are not checked; they show up as a missing answer.
  sendto(socket, kPunch, sizeof(kPunch), 0, reinterpret_cast<const sockaddr*>(&peer_address), sizeof(peer_address));
  // Datagrams that arrive during the pause wait in the socket's queue for the read below.
  if (!WaitUnlessStopped(kAnswerWaitMs)) return false;

  // One byte more than an answer, so that a longer datagram shows.
  uint8_t answer[kPunchLength + 1];
  const ssize_t length = Tools::ReceiveFrom(socket, peer_address, answer, sizeof(answer),
                                            Core::Tools::SteadyClockNow() + kSocketTimeoutMs);
  if (length < 1 || length > static_cast<ssize_t>(kPunchLength)) return false;
  // The first datagram may have reached the peer's NAT before it was open to this side; now that
  // the peer has been heard, another one gives it an answer to receive.
  sendto(socket, kPunch, sizeof(kPunch), 0, reinterpret_cast<const sockaddr*>(&peer_address), sizeof(peer_address));
  return true;
}

}  // namespace tarvo::Net::NATT
