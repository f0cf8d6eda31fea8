/*
 * Plays the service for a virtual device over two shared pools: one thread takes request records
 * from the first, and answers go back through the second. A request is noted, offered to the
 * interceptor, then forwarded or answered from the table; forwarded ones come back through Reply.
 * SetupPools comes before StartAnswering, and StopAnswering before the pools go. writing_ guards
 * the write pool, mutex_ the queue and the seen requests; where both are held, writing_ is taken
 * first.
 */
#include "drivers/pemk/testing/DeviceService.h"

#include "drivers/common/PoolLayout.h"
#include "drivers/pemk/ControlCodes.h"
#include "platform/kernel/Irp.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/UserProcess.h"

namespace pemk {
namespace testing {

using namespace ksim;
namespace layout = pool_layout;

// The request must hold a whole header, since its fields are read at fixed offsets. An id type
// outside the four gets 0xC00000BB and no data; without a forward function, requests other than
// plug and play ones land here too and get success with no data.
std::vector<uint8_t> PnpAnswer(const std::vector<uint8_t>& request) {
  uint8_t major = request[48];
  uint8_t minor = request[49];
  uint64_t word0;
  memcpy(&word0, request.data() + 56, 8);
  std::vector<uint8_t> data;
  uint32_t status = 0;
  if (major == MajorFunction::kPnp && minor == PnpMinor::kQueryId) {
    switch (word0) {
      case BusQueryId::kDeviceId: data = WideBytes(kDeviceId); break;
      case BusQueryId::kHardwareIds: data = WideBytes(kHardwareIds); break;
      case BusQueryId::kCompatibleIds: data = WideBytes(kCompatibleIds); break;
      case BusQueryId::kInstanceId: data = WideBytes(kInstanceId); break;
      default: status = 0xC00000BB; break;
    }
  } else if (major == MajorFunction::kPnp && minor == PnpMinor::kQueryDeviceText) {
    data = word0 == DeviceTextType::kDescription ? WideBytes(kDescription) : WideBytes(kLocation);
  }
  return AnswerTo(request, data, status);
}

DeviceService::DeviceService(std::shared_ptr<UserProcess> process, Handle control,
                             uint32_t block_size, Forward forward)
    : process_(std::move(process)),
      control_(control),
      to_service_(process_, block_size, 8),
      from_service_(process_, block_size, 8),
      forward_(std::move(forward)) {}

DeviceService::~DeviceService() { StopAnswering(); }

NtStatus DeviceService::SetupPools() {
  NtStatus read = to_service_.Setup(control_, IOCTL_NODRAK_SETUP_READ_POOL);
  if (!NtSuccess(read)) return read;
  return from_service_.Setup(control_, IOCTL_NODRAK_SETUP_WRITE_POOL);
}

void DeviceService::StartAnswering() {
  answering_ = true;
  thread_ = std::thread([this] {
    while (!stop_) {
      std::vector<uint8_t> request = to_service_.ReadRecord(forward_ ? 1 : 5);
      // Anything shorter than a header is no request, but the turn still goes on to the queued
      // answers, which Reply counts on when it wakes the thread.
      if (request.size() >= layout::kRecordHeaderBytes) Answer(request);
      WriteReplies();
    }
  });
}

void DeviceService::WriteReplies() {
  std::lock_guard<std::mutex> writing(writing_);
  std::vector<std::vector<uint8_t>> replies;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the whole queue at once leaves mutex_ free for Reply and seen() while the writes go
    // on.
    replies.swap(replies_);
  }
  for (const std::vector<uint8_t>& reply : replies) from_service_.WriteRecord(reply);
}

// stop_ is never cleared, so a stopped service cannot be started again. Not for the service's own
// thread, which would join itself.
void DeviceService::StopAnswering() {
  stop_ = true;
  answering_ = false;
  // A write on an answering thread that began before is over once the
  // lock is had; later answers are only queued, since the pool may go.
  { std::lock_guard<std::mutex> settled(writing_); }
  if (thread_.joinable()) thread_.join();
}

void DeviceService::Reply(std::vector<uint8_t> answer) {
  // The completing thread writes the answer itself when it can: handing it
  // to the service's thread cost the answer a wake-up.
  std::unique_lock<std::mutex> writing(writing_, std::try_to_lock);
  // Only writers fill blocks, and they hold writing_: the room only grows.
  if (writing.owns_lock() && answering_ && from_service_.HasRoomFor(answer)) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      first = replies_.empty();
    }
    if (first) {
      from_service_.WriteRecord(answer);
      return;
    }
  }
  if (writing.owns_lock()) writing.unlock();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued before the event is set, so that the turn it wakes finds the answer.
    replies_.push_back(std::move(answer));
  }
  // Wakes the thread from its wait for the next request: an answer waits
  // for no request (a wait of the whole time-out per answer would be what
  // a benchmark of the path measures).
  process_->SetEvent(to_service_.data());
}

std::vector<DeviceService::Seen> DeviceService::seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

void DeviceService::Answer(const std::vector<uint8_t>& request) {
  uint8_t major = request[48];
  uint8_t minor = request[49];
  uint64_t word0;
  memcpy(&word0, request.data() + 56, 8);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({major, minor, word0});
  }
  if (intercept_ && intercept_(request)) return;
  uint32_t cancel;
  memcpy(&cancel, request.data() + 40, 4);
  // A plug and play record with 0 at offset 40 is answered from the table; with 1 there it goes to
  // forward_, as other majors do.
  if (forward_ && (major != MajorFunction::kPnp || cancel)) {
    forward_(request);
    return;
  }
  // Locked only after the callbacks: a forward function may call Reply on this very thread, and
  // try_lock on a std::mutex its thread already holds is undefined.
  std::lock_guard<std::mutex> writing(writing_);
  from_service_.Write(PnpAnswer(request));
}

std::vector<uint8_t> NoticeOf(uint8_t major, uint64_t information,
                              const std::vector<uint8_t>& data) {
  std::vector<uint8_t> header(layout::kRecordHeaderBytes, 0);
  uint32_t notice = 0xFFFFFFFF;
  memcpy(header.data() + 20, &notice, 4);
  memcpy(header.data() + 32, &information, 8);
  header[48] = major;
  return AnswerTo(header, data);
}

// For the instance id, 8 characters and a zero make 18 bytes of data: both length fields get the
// header size plus 18, and offset 88 gets 18. Request bytes past the header are not copied.
std::vector<uint8_t> AnswerTo(const std::vector<uint8_t>& request, const std::vector<uint8_t>& data,
                              uint32_t status) {
  std::vector<uint8_t> answer;
  answer.reserve(layout::kRecordHeaderBytes + data.size());
  answer.assign(request.begin(), request.begin() + layout::kRecordHeaderBytes);
  answer.insert(answer.end(), data.begin(), data.end());
  auto length = static_cast<uint32_t>(answer.size());
  auto data_length = static_cast<uint32_t>(data.size());
  memcpy(answer.data() + layout::kTotalLengthOffset, &length, 4);
  memcpy(answer.data() + layout::kLengthOffset, &length, 4);
  memcpy(answer.data() + 24, &status, 4);
  memcpy(answer.data() + 88, &data_length, 4);
  return answer;
}

}  // namespace testing
}  // namespace pemk
