#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "common/Core/Semaphore.h"
#include "tolmusb/win/translators/NetTranslator.h"

class CBuffer;

namespace tarvo::USB {

class UsbMultiServerHub;

// One client connection's view of a device shared through the multi-client
// hub: a translator whose requests go to the hub and whose answers come
// from the hub's inbox for this client. The hub outlives its adapters.
class UsbMultiServerAdapter : public NetTranslator {
 public:
  UsbMultiServerAdapter(UsbMultiServerHub& hub, int32_t client_number);
  ~UsbMultiServerAdapter() override;

  int Startup() override;
  // Nothing: the hub shuts the device's translator down with its last
  // adapter.
  int Shutdown() override;
  // Ends this client's waiting read; the device's translator is left to
  // the other clients.
  void Interrupt() override;
  // The next answer for this client; false for a failed read of the device
  // or once interrupted.
  bool GetDataFromDriver(CBuffer& buffer) override;
  bool SendDataToDriver(const uint8_t* data, uint32_t length) override;

  int32_t client_number() const { return client_number_; }
  // Moves the packet out of `packet` into this client's inbox.
  static void PushDataFromDriverToAdapter(UsbMultiServerAdapter& adapter, bool ok, CBuffer& packet);
  size_t GetInboxSize();

 private:
  const int32_t client_number_;
  UsbMultiServerHub& hub_;
  std::mutex inbox_lock_;
  std::deque<std::pair<bool, std::shared_ptr<CBuffer>>> inbox_;
  bool interrupted_ = false;
  Core::Semaphore inbox_count_;
};

}  // namespace tarvo::USB
