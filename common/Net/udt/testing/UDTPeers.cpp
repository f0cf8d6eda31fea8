/*
 * Builds the two ends of a UDT connection over a pair of bound UDP sockets, either as raw UDT
 * handles or as finished transports. Both set-ups run at the same time, one on an async thread and
 * the other on the caller's, and the results are joined before the pair is returned. A small
 * reader then finds the first block with content on such a transport, queueing its next read from
 * the callback of the one before.
 */
#include "common/Net/udt/testing/UDTPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "common/Core/Semaphore.h"
#include "common/Net/udt/UDTHandshake.h"

namespace tarvo::Net::Testing {

LoopbackUdp::LoopbackUdp(const char* address) {
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  if (inet_pton(AF_INET, address, &bound.sin_addr) != 1) return;
  const int handle = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (handle < 0) return;
  socklen_t length = sizeof(bound);
  // The port in `bound` is still 0, so the kernel picks a free one and getsockname writes it back
  // for endpoint_. The address stays in network order while the port is stored in host order.
  if (::bind(handle, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 ||
      ::getsockname(handle, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    ::close(handle);
    return;
  }
  handle_ = handle;
  endpoint_ = {bound.sin_addr.s_addr, ntohs(bound.sin_port)};
}

LoopbackUdp::~LoopbackUdp() {
  if (handle_ >= 0) ::close(handle_);
}

UDTHandlePair ConnectUDTPair(const LoopbackUdp& master, const LoopbackUdp& slave) {
  constexpr uint64_t kAcceptLimitMs = 20000;
  // The lambda borrows both sockets by reference, which holds because get() below waits for it
  // before this function returns.
  auto accepting = std::async(std::launch::async, [&] {
    return ConnectUDT(slave.handle(), master.endpoint(), UDTRole::kSlave, kAcceptLimitMs);
  });
  UDTHandlePair pair;
  pair.master = ConnectUDT(master.handle(), slave.endpoint(), UDTRole::kMaster, kAcceptLimitMs);
  pair.slave = accepting.get();
  return pair;
}

UDTTransportPair MakeUDTTransportPair(LoopbackUdp& first, LoopbackUdp& second, const UDTTransportLimits& limits) {
  auto set_up = [&limits](LoopbackUdp* local, const LoopbackUdp* remote) {
    return CreateUDTTransportWithLimits(local->handle(), local->endpoint(), remote->endpoint(), limits);
  };
  auto second_side = std::async(std::launch::async, set_up, &second, &first);
  UDTTransportPair pair;
  pair.first = set_up(&first, &second);
  pair.second = second_side.get();
  // Ownership moves only for a side that has a transport; the socket of a failed side is still
  // closed by its LoopbackUdp.
  if (pair.first) first.Release();
  if (pair.second) second.Release();
  return pair;
}

namespace {

// Chains exact reads of one block until a block that is not all zero.
class BlockSkipper : public std::enable_shared_from_this<BlockSkipper> {
 public:
  explicit BlockSkipper(IO::Transport& transport) : transport_(transport) {}

  // The queued read holds the skipper (and the transport) until it ran.
  bool Request() {
    auto self = shared_from_this();
    return transport_.RecvExact(kUDTHandshakeBlockSize,
                                [self](const uint8_t* data, size_t count, int error) { self->OnBlock(data, count, error); });
  }

  std::string Wait(uint64_t wait_ms) {
    // After a timeout the queued read still owns the skipper, so a late callback finds its members
    // alive.
    if (!done_.TimedWait(wait_ms)) return "";
    std::lock_guard guard(lock_);
    return block_;
  }

 private:
  void OnBlock(const uint8_t* data, size_t count, int error) {
    const std::string block(reinterpret_cast<const char*>(data), count);
    // A zero block whose follow-up read was queued returns without posting, so done_ is posted
    // once, when the chain ends.
    if (error == 0 && block == std::string(kUDTHandshakeBlockSize, '\0') && Request()) return;
    if (error == 0) {
      std::lock_guard guard(lock_);
      block_ = block;
    }
    done_.Post();
  }

  IO::Transport& transport_;
  std::mutex lock_;
  std::string block_;
  Core::Semaphore done_;
};

}  // namespace

std::string ReadFirstBlockAfterHandshake(IO::Transport& transport, uint64_t wait_ms) {
  // Request calls shared_from_this, which needs the skipper to be owned by a shared_ptr already.
  auto skipper = std::make_shared<BlockSkipper>(transport);
  if (!skipper->Request()) return "";
  return skipper->Wait(wait_ms);
}

}  // namespace tarvo::Net::Testing
