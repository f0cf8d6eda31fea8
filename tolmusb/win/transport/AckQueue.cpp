/*
 * Sends acknowledgements over a link with one write outstanding at a time. Add either starts a
 * write or parks its number in waiting_. The write's completion reaches OnWritten, which sends all
 * parked numbers as the next write, until none wait and writing_ goes back to false. lock_ guards
 * that state only and is released before builder_ or Send runs.
 */
#include "tolmusb/win/transport/AckQueue.h"

#include "common/Core/Buffer.h"
#include "common/Core/BufferPool.h"
#include "common/Net/Transport.h"

namespace tarvo::USB {

AckQueue::AckQueue(Builder builder) : builder_(std::move(builder)) {}

bool AckQueue::Add(const std::shared_ptr<IO::Transport>& network, uint64_t number) {
  {
    std::lock_guard lock(lock_);
    if (network_.lock() != network) {
      network_ = network;
      writing_ = false;
      waiting_.clear();
    }
    if (writing_) {
      if (waiting_.size() >= kMaxWaiting) return false;
      waiting_.push_back(number);
      return true;
    }
    writing_ = true;
  }
  // writing_ was set under the lock, so an Add running meanwhile parks its number instead of
  // starting a second write.
  return Write(network, {number});
}

bool AckQueue::Write(const std::shared_ptr<IO::Transport>& network, const std::vector<uint64_t>& numbers) {
  std::shared_ptr<CBuffer> bytes = builder_(numbers);
  if (!bytes) return false;
  // Holds the link weakly: the completion waits in the link's own queue.
  const bool queued = network->Send(bytes->GetData(), bytes->GetSize(),
                                    [weak = weak_from_this(), link = std::weak_ptr<IO::Transport>(network)](
                                        size_t, int error) {
                                      auto self = weak.lock();
                                      auto network = link.lock();
                                      if (self && network && error == 0) self->OnWritten(network);
                                    });
  CBufferPool::Instance()->ReturnBuffer(std::move(bytes));
  if (!queued) {
    // A link that refuses writes has ended; its reads fail too.
    std::lock_guard lock(lock_);
    writing_ = false;
  }
  return true;
}

void AckQueue::OnWritten(const std::shared_ptr<IO::Transport>& network) {
  std::vector<uint64_t> numbers;
  {
    std::lock_guard lock(lock_);
    // A late completion from a replaced link must not clear writing_ or take numbers meant for the
    // new one.
    if (network_.lock() != network) return;
    if (waiting_.empty()) {
      writing_ = false;
      return;
    }
    numbers.swap(waiting_);
  }
  // No caller waits for a result here, so a failed build ends the link directly.
  if (!Write(network, numbers)) network->Terminate();
}

}  // namespace tarvo::USB
