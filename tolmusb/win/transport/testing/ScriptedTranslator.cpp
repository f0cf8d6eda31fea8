/*
 * Plays the driver side from a queue: reads block until an entry, a stop or a shutdown ends the
 * wait, and records sent the other way are kept or just counted. One mutex guards the queue and
 * counters, and one condition variable serves both the blocked reads and the timed waits, which
 * re-check their own condition at each wake-up. After Interrupt or Shutdown, reads give false
 * until Startup clears the stop.
 */
#include "tolmusb/win/transport/testing/ScriptedTranslator.h"

#include "common/Core/Buffer.h"
#include "tolmusb/win/transport/PacketFormat.h"

namespace tarvo::USB::Testing {

ScriptedTranslator::ScriptedTranslator(int startup_result, Keep keep) : startup_result_(startup_result), keep_(keep) {}

int ScriptedTranslator::Startup() {
  std::lock_guard lock(lock_);
  ++starts_;
  stopped_ = false;
  return startup_result_;
}

int ScriptedTranslator::Shutdown() {
  std::shared_future<void> gate;
  {
    std::lock_guard lock(lock_);
    ++shutdowns_;
    // A Startup that follows at once clears stopped_ before a blocked read may have woken; the
    // changed epoch still ends that read.
    ++epoch_;
    stopped_ = true;
    changed_.notify_all();
    gate = shutdown_gate_;
  }
  // Waits on a copy of the gate with the lock released, so the other methods keep working
  // meanwhile.
  if (gate.valid()) gate.wait_for(std::chrono::seconds(20));
  return 0;
}

void ScriptedTranslator::HoldShutdown(std::shared_future<void> gate) {
  std::lock_guard lock(lock_);
  shutdown_gate_ = std::move(gate);
}

void ScriptedTranslator::Interrupt() {
  std::lock_guard lock(lock_);
  stopped_ = true;
  changed_.notify_all();
}

bool ScriptedTranslator::GetDataFromDriver(CBuffer& buffer) {
  std::unique_lock lock(lock_);
  ++reads_;
  changed_.notify_all();
  const uint64_t epoch = epoch_;
  changed_.wait(lock, [&] { return stopped_ || epoch != epoch_ || !queue_.empty(); });
  // A stop wins over a queued record, which stays in the queue for a read after the next Startup.
  if (stopped_ || epoch != epoch_) return false;
  Entry& entry = queue_.front();
  if (!entry.record) {
    queue_.pop_front();
    changed_.notify_all();
    return false;
  }
  const Bytes& record = *entry.record;
  buffer.Resize(record.size() + Packet::kHeaderBytes);
  Packet::WriteHeader(buffer.GetData(), Packet::kRequest, static_cast<uint32_t>(record.size()));
  std::memcpy(buffer.GetData() + Packet::kHeaderBytes, record.data(), record.size());
  // An entry pushed with count 3 stays at the front for two reads and leaves with the third.
  if (--entry.count == 0) queue_.pop_front();
  changed_.notify_all();
  return true;
}

bool ScriptedTranslator::SendDataToDriver(const uint8_t* data, uint32_t length) {
  size_t count;
  {
    std::lock_guard lock(lock_);
    if (keep_ == Keep::kRecords) received_.emplace_back(data, data + length);
    count = ++received_count_;
    received_bytes_ += length;
    changed_.notify_all();
  }
  // Called without the lock, so the hook may use this object's own methods.
  if (receive_hook_) receive_hook_(count);
  return true;
}

void ScriptedTranslator::Push(Bytes record, size_t count) {
  std::lock_guard lock(lock_);
  queue_.push_back({std::make_shared<const Bytes>(std::move(record)), count});
  changed_.notify_all();
}

void ScriptedTranslator::PushGone() {
  std::lock_guard lock(lock_);
  queue_.push_back({nullptr, 1});
  changed_.notify_all();
}

std::vector<Bytes> ScriptedTranslator::Received() {
  std::lock_guard lock(lock_);
  return received_;
}

uint64_t ScriptedTranslator::ReceivedBytes() {
  std::lock_guard lock(lock_);
  return received_bytes_;
}

bool ScriptedTranslator::WaitForReceived(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, timeout, [&] { return received_count_ >= count; });
}

bool ScriptedTranslator::WaitForReceivedBytes(uint64_t bytes, std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, timeout, [&] { return received_bytes_ >= bytes; });
}

bool ScriptedTranslator::WaitForReads(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  // Reads are counted on entry, before they block, so a read still waiting for a record counts
  // too.
  return changed_.wait_for(lock, timeout, [&] { return reads_ >= count; });
}

bool ScriptedTranslator::WaitUntilDrained(std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, timeout, [&] { return queue_.empty(); });
}

int ScriptedTranslator::starts() {
  std::lock_guard lock(lock_);
  return starts_;
}

int ScriptedTranslator::shutdowns() {
  std::lock_guard lock(lock_);
  return shutdowns_;
}

}  // namespace tarvo::USB::Testing
