#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolmusb/win/devices/BaseDevice.h"
#include "tolmusb/win/translators/NetTranslator.h"
#include "tolmusb/win/transport/UsbTransport.h"

// Test stand-ins for the driver side of a device transport.
namespace tarvo::USB::Testing {

using Bytes = std::vector<uint8_t>;

// A translator whose driver gives the records pushed into it and keeps (or
// only counts) the records the transport hands it. Any thread.
class ScriptedTranslator : public NetTranslator {
 public:
  enum class Keep { kRecords, kCountOnly };
  explicit ScriptedTranslator(int startup_result = 0, Keep keep = Keep::kRecords);

  int Startup() override;
  int Shutdown() override;
  void Interrupt() override;
  // Waits for a pushed record (or a pushed "gone") until stopped.
  bool GetDataFromDriver(CBuffer& buffer) override;
  bool SendDataToDriver(const uint8_t* data, uint32_t length) override;

  // `record` given out `count` times.
  void Push(Bytes record, size_t count = 1);
  // Called on the transport's receive loop after each received record, with
  // the count so far; set before any traffic.
  void SetReceiveHook(std::function<void(size_t count)> hook) { receive_hook_ = std::move(hook); }
  // The device vanishes once: the next read gives false.
  void PushGone();
  // Shutdown, once it has stopped the reads, waits for `gate` (at most
  // 20 s): a translator that takes its time to restart.
  void HoldShutdown(std::shared_future<void> gate);
  std::vector<Bytes> Received();
  uint64_t ReceivedBytes();
  // Until `count` records came; false after `timeout`.
  bool WaitForReceived(size_t count, std::chrono::milliseconds timeout);
  bool WaitForReceivedBytes(uint64_t bytes, std::chrono::milliseconds timeout);
  // Until the pushed records were all taken.
  bool WaitUntilDrained(std::chrono::milliseconds timeout);
  // Until the driver was asked for a record `count` times: the transport
  // is done with each record it had before the last of them.
  bool WaitForReads(size_t count, std::chrono::milliseconds timeout);
  int starts();
  int shutdowns();

 private:
  struct Entry {
    std::shared_ptr<const Bytes> record;  // null: the device is gone
    size_t count;
  };

  const int startup_result_;
  const Keep keep_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Entry> queue_;
  bool stopped_ = false;
  // Each Shutdown begins a new one; a read waiting since an older one ends.
  uint64_t epoch_ = 0;
  std::vector<Bytes> received_;
  size_t received_count_ = 0;
  size_t reads_ = 0;
  uint64_t received_bytes_ = 0;
  std::function<void(size_t)> receive_hook_;
  std::shared_future<void> shutdown_gate_;
  int starts_ = 0;
  int shutdowns_ = 0;
};

// A USB device with a fixed id.
class FakeUsbDevice : public Device {
 public:
  explicit FakeUsbDevice(std::string id, bool dongle = false) : id_(std::move(id)), dongle_(dongle) {}
  std::string GetId() const override { return id_; }
  bool IsKnownDongle() const override { return dongle_; }

 private:
  std::string id_;
  bool dongle_;
};

// Hands out the translators it was given and counts the returns.
class ScriptedSource : public TranslatorSource {
 public:
  std::shared_ptr<NetTranslator> MakeClientTranslator() override { return client; }
  std::shared_ptr<NetTranslator> GetServerTranslator(const std::shared_ptr<BaseDevice>&) override { return server; }
  void DestroyServerTranslator(const std::string&, const std::shared_ptr<NetTranslator>&) override { ++destroyed; }

  std::shared_ptr<NetTranslator> client;
  std::shared_ptr<NetTranslator> server;
  std::atomic<int> destroyed{0};
};

}  // namespace tarvo::USB::Testing
