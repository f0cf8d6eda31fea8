#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CBuffer;

namespace tarvo::IO {
class Transport;
}

namespace tarvo::USB {

// The acknowledgements of the parcels a device connection receives: at most
// one write of them waits on the link at a time, and the numbers that come
// meanwhile go out together in the next one. A peer that sends parcels and
// reads nothing so costs a bounded list of numbers, not a queued write per
// parcel. Any thread.
class AckQueue : public std::enable_shared_from_this<AckQueue> {
 public:
  // The bytes acknowledging `numbers`, in a pooled buffer; null when they
  // cannot be made.
  using Builder = std::function<std::shared_ptr<CBuffer>(const std::vector<uint64_t>&)>;

  // Numbers that may wait behind the write under way.
  static constexpr size_t kMaxWaiting = 16384;

  explicit AckQueue(Builder builder);

  // Acknowledges `number` on `network`; those waiting for an older link are
  // dropped (the peer's resend on the new one is acknowledged anew). False
  // when kMaxWaiting numbers already wait, or the bytes could not be made:
  // the link's peer does not read, and the link should go.
  bool Add(const std::shared_ptr<IO::Transport>& network, uint64_t number);

 private:
  // Writes `numbers` as one acknowledgement; false when it could not.
  bool Write(const std::shared_ptr<IO::Transport>& network, const std::vector<uint64_t>& numbers);
  // On the link's send loop, after a write: the next batch, if any.
  void OnWritten(const std::shared_ptr<IO::Transport>& network);

  const Builder builder_;
  std::mutex lock_;  // guards the three below
  // The link the waiting numbers are for; it is not kept alive here.
  std::weak_ptr<IO::Transport> network_;
  bool writing_ = false;
  std::vector<uint64_t> waiting_;
};

}  // namespace tarvo::USB
