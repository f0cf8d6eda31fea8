#pragma once

// The service's side of one nodrak virtual device, for tests and
// benchmarks: its control handle, the two shared pools, and a thread that
// answers the device's plug and play queries from a table (the ids below)
// and hands every other request record to a caller's function.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/common/testing/ScriptedPoolService.h"
#include "platform/kernel/Types.h"

namespace ksim {
class UserProcess;
}

namespace pemk {
namespace testing {

// The identity the service gives its virtual device (a loopback dongle).
inline constexpr char16_t kDeviceId[] = u"USB\\VID_FFF0&PID_0001";
inline constexpr char16_t kHardwareIds[] = u"USB\\VID_FFF0&PID_0001&REV_0100\0USB\\VID_FFF0&PID_0001\0";
inline constexpr char16_t kCompatibleIds[] = u"USB\\Class_FF&SubClass_00&Prot_00\0USB\\Class_FF\0";
inline constexpr char16_t kInstanceId[] = u"LOOP0001";
inline constexpr char16_t kDescription[] = u"Velmora loopback";
inline constexpr char16_t kLocation[] = u"Port_#0001.Hub_#0001";

// Multi-strings keep their inner zeros and end in two.
template <size_t N>
std::vector<uint8_t> WideBytes(const char16_t (&text)[N]) {
  std::vector<uint8_t> bytes(sizeof(text));
  memcpy(bytes.data(), text, sizeof(text));
  return bytes;
}

// The service's answer to `request`: its header (the information as the
// request had it), with the lengths and `status` of the answer, then `data`.
std::vector<uint8_t> AnswerTo(const std::vector<uint8_t>& request, const std::vector<uint8_t>& data,
                              uint32_t status = 0);

// A notice of the service, answering no request: `major`, `information`,
// then `data`.
std::vector<uint8_t> NoticeOf(uint8_t major, uint64_t information,
                              const std::vector<uint8_t>& data = {});

// The answer the service gives a plug and play request record of the
// device: its ids and texts from the table above, success for the rest.
std::vector<uint8_t> PnpAnswer(const std::vector<uint8_t>& request);

class DeviceService {
 public:
  struct Seen {
    uint8_t major;
    uint8_t minor;
    uint64_t word0;
  };

  // Requests other than plug and play ones (and cancel notices) go to
  // `forward`, whose answers are handed to Reply.
  using Forward = std::function<void(const std::vector<uint8_t>& record)>;

  DeviceService(std::shared_ptr<ksim::UserProcess> process, ksim::Handle control,
                uint32_t block_size = 512, Forward forward = nullptr);
  ~DeviceService();

  // Sees every request first (before StartAnswering): true when it has
  // answered it (through Reply).
  void Intercept(std::function<bool(const std::vector<uint8_t>& request)> intercept) {
    intercept_ = std::move(intercept);
  }

  ksim::NtStatus SetupPools();
  void StartAnswering();
  void StopAnswering();
  // Writes an answer at once when the write pool has room for it and no
  // answer waits before it, else queues it for the service's thread. Any
  // thread, a DPC among them: it never waits for room.
  void Reply(std::vector<uint8_t> answer);
  std::vector<Seen> seen();
  // Blocks of the request pool that hold bytes the service has not taken.
  uint32_t RequestBlocksFilled() const { return to_service_.Get(pool_testing::layout::kFilledCountOffset); }

 private:
  void Answer(const std::vector<uint8_t>& request);
  // Writes the queued answers in turn (the service's thread).
  void WriteReplies();

  std::shared_ptr<ksim::UserProcess> process_;
  ksim::Handle control_;
  pool_testing::ScriptedService to_service_;
  pool_testing::ScriptedService from_service_;
  Forward forward_;
  std::function<bool(const std::vector<uint8_t>&)> intercept_;
  std::vector<std::vector<uint8_t>> replies_;
  // Held by whoever writes to the write pool, the service's thread from
  // taking the queued answers until they are written: an answer written
  // at once never overtakes one queued before it.
  std::mutex writing_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Between StartAnswering and StopAnswering: the pools are there, and an
  // answer may be written on the thread that gives it.
  std::atomic<bool> answering_{false};
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace testing
}  // namespace pemk
