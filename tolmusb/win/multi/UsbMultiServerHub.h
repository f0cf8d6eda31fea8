#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Core/Buffer.h"
#include "common/Core/WorkLoop.h"
#include "tolmusb/win/translators/ServerTranslator.h"

namespace tarvo {
class BaseDevice;
}

namespace tarvo::USB {

class UsbMultiServerAdapter;

// Shares one device among several client connections: one client at a time
// owns it, the others' requests wait until the owner has been idle a while;
// each answer goes back to the client whose number is in its record's Tag;
// a repeated SELECT_CONFIGURATION is answered from the first answer's copy.
// A client's records reach the device in the order it sent them; what a
// client that does not own the device may queue is bounded, and a client
// that leaves takes its queued records along.
// Any thread; its loop ("multi:" + device id) runs the queue and releases.
class UsbMultiServerHub : public std::enable_shared_from_this<UsbMultiServerHub> {
 public:
  using TranslatorMaker = std::function<std::shared_ptr<ServerTranslator>(const std::shared_ptr<BaseDevice>&)>;

  struct Options {
    uint32_t idle_ms = 1500;
    uint32_t short_idle_ms = 100;
    // The bytes of records one client may have waiting; a record past it
    // is refused.
    size_t max_queued_bytes = 16u << 20;
  };

  UsbMultiServerHub(std::shared_ptr<BaseDevice> device, TranslatorMaker maker, Options options);
  UsbMultiServerHub(std::shared_ptr<BaseDevice> device, TranslatorMaker maker);
  ~UsbMultiServerHub();

  bool IsTerminated();
  // Empty when terminated. The first one makes the device's translator.
  std::shared_ptr<UsbMultiServerAdapter> AddAdapter();
  // The last one shuts the translator down and terminates the hub. False
  // when terminated already.
  bool RemoveAdapter(const std::shared_ptr<NetTranslator>& adapter);

  // Starts the translator and the reader once; later calls give 0.
  int Startup();
  // From an adapter that is about to go: the translator is interrupted only
  // when no other client uses it.
  void Interrupt(UsbMultiServerAdapter& adapter);
  // A client's record: sent now when the client owns (or takes) the device
  // and has none waiting, else queued. False for a record the device would
  // not take and for one past the client's queue bound.
  bool SendFromAdapter(UsbMultiServerAdapter& adapter, const uint8_t* record, size_t length);
  int32_t GetOwner() const { return owner_; }

  // Records shorter than a whole header never reach the device.
  static constexpr size_t kMinimumRecordBytes = 96;

 private:
  // The tests' way to call a step bound to the loop from another thread.
  friend struct UsbMultiServerHubTestPeer;

  struct Waiting {
    int32_t client;
    std::vector<uint8_t> record;
  };

  bool SendToDriver(int32_t client, uint8_t* record, size_t length);
  // Under queue_lock_: takes the first waiting record off the queue.
  Waiting PopFront();
  void DriverWorker();
  void PostProcessIrpFromDriver(const uint8_t* record, size_t length);
  bool PreProcessIrpToDriver(uint8_t* record, size_t length);
  // On the loop.
  void ProcessQueue();
  void ReleaseOwner();
  void ArmReleaseTimer(uint32_t milliseconds);
  void CancelReleaseTimer();
  bool TakeOwnership(int32_t client);
  bool IsClient(int32_t client);
  std::shared_ptr<ServerTranslator> GetTranslator();
  void PostProcessQueue();

  const Options options_;
  const TranslatorMaker maker_;
  const std::shared_ptr<BaseDevice> device_;
  const std::string device_id_;

  // Guards the flags, the adapters, the client map and the translator;
  // ended_ waits on it. Taken after queue_lock_ where both are held.
  std::mutex hub_lock_;
  bool terminated_ = false;
  bool started_ = false;
  std::vector<std::shared_ptr<UsbMultiServerAdapter>> adapters_;
  std::map<int32_t, UsbMultiServerAdapter*> clients_;
  int32_t last_client_ = 0;
  std::shared_ptr<ServerTranslator> translator_;
  std::atomic<int32_t> owner_{0};

  // Guards the queue and the bytes each client has in it.
  std::mutex queue_lock_;
  std::deque<Waiting> queue_;
  std::map<int32_t, size_t> queued_bytes_;

  // One record's blocks at a time in the device's write pool.
  std::mutex send_lock_;
  // The saved SELECT_CONFIGURATION URB, in the record's layout and in the
  // other one; under send_lock_ on the way in, taken on the way out.
  std::mutex saved_lock_;
  CBuffer saved_configuration_;
  CBuffer other_configuration_;

  std::shared_ptr<Core::WorkLoop> loop_;
  // Guards release_timer_, the handle of the pending release of the owner.
  std::mutex timer_lock_;
  Core::WorkLoop::Handle release_timer_ = 0;
  // Wakes a reader resting after a failed read when the hub ends.
  std::condition_variable ended_;
};

}  // namespace tarvo::USB
