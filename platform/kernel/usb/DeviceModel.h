#pragma once

// A simulated USB device: descriptors, the standard requests, and queues of
// transfers per endpoint that a model serves in its own way. Every transfer
// is asynchronous: its `Done` may run at once on the submitting thread or
// later on whichever thread makes it complete (more OUT data, a poke, a
// disconnect), never under the model's lock. A cancelled transfer's `Done`
// never runs.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel/usb/Usb.h"

namespace ksim {
namespace usbsim {

using usb::SetupPacket;

struct Completion {
  uint32_t usbd_status = 0;
  std::vector<uint8_t> data;  // IN: the bytes returned
  uint32_t transferred = 0;   // bytes moved either way
};
using Done = std::function<void(Completion)>;

struct EndpointDescription {
  uint8_t address;     // bit 7: IN
  uint8_t attributes;  // 1 isochronous, 2 bulk, 3 interrupt
  uint16_t max_packet;
  uint8_t interval;
};

// What a device file describes: the descriptors are built from these.
struct DeviceDescription {
  uint16_t bcd_usb = 0x0200;
  uint8_t device_class = 0;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint16_t bcd_device = 0x0100;
  std::u16string manufacturer;
  std::u16string product;
  std::u16string serial;
  uint8_t interface_class = 0xFF;
  uint8_t interface_sub_class = 0;
  uint8_t interface_protocol = 0;
  std::vector<EndpointDescription> endpoints;
  // A second configuration (same interface) for deconfigure cases.
  bool two_configurations = false;
};

std::vector<uint8_t> DeviceDescriptor(const DeviceDescription& description);
std::vector<uint8_t> ConfigurationDescriptor(const DeviceDescription& description, uint8_t value);

enum class Fault {
  kStall,             // the endpoint's next transfer stalls it (halted until cleared)
  kNakForever,        // the endpoint's transfers never complete (until cancelled)
  kDisconnect,        // the endpoint's next transfer starts, then the device drops off
  kFailedSelection,   // SET_CONFIGURATION stalls
  kBadAddress,        // the port reports capabilities Address 0xFFFFFFFF
  kBadStrings,        // string descriptors claim one byte more than they hold (an odd length)
  kOddStrings,        // string descriptors lose their last byte, their length saying so (odd, but whole)
  kUntypedStrings,    // string descriptors come with a type byte other than the string type
  kShortHubAnswers,   // the hub's answers about the port (names, descriptors) lose their last bytes
  kOlderHub,          // the hub refuses the port's extended connection information (only the older form)
  kHungHub,           // the hub's connection-information requests for the port stay pending until cancelled
};

class DeviceModel {
 public:
  explicit DeviceModel(DeviceDescription description);
  virtual ~DeviceModel();

  const DeviceDescription& description() const { return description_; }
  // The ports of a hub model (0 for any other device).
  virtual int hub_ports() const { return 0; }
  // Called (once, on the thread that hit it) when the model drops off by
  // itself, so that its port reports the unplug.
  void SetDropHandler(std::function<void()> handler);

  // Control transfers on the default pipe. Returns the transfer's id.
  uint64_t Control(const SetupPacket& setup, std::vector<uint8_t> out, Done done);
  // Bulk and interrupt transfers.
  uint64_t Transfer(uint8_t endpoint, std::vector<uint8_t> out, uint32_t in_length, Done done);
  // True when the transfer was still pending; its Done then never runs.
  bool Cancel(uint64_t id);
  // Completes the endpoint's pending transfers with USBD_STATUS_CANCELED.
  void Abort(uint8_t endpoint);
  void ClearHalt(uint8_t endpoint);
  // Completes everything pending with USBD_STATUS_DEVICE_GONE; later
  // transfers fail the same way at once.
  void Disconnect();
  bool connected();

  void Inject(Fault fault, uint8_t endpoint = 0);
  bool Has(Fault fault);
  uint8_t configuration();

 protected:
  struct Pending {
    uint64_t id;
    uint8_t endpoint;
    std::vector<uint8_t> out;
    uint32_t in_length;
    Done done;
  };

  // Under the lock: finish what the queues allow (Finish), leave the rest.
  virtual void Serve() = 0;
  // Under the lock: a vendor or class request; false stalls it.
  virtual bool VendorOrClass(const SetupPacket& setup, std::span<const uint8_t> out,
                             Completion* result);

  // Changes the model's own state under the lock, then serves the queues.
  void Update(const std::function<void()>& change);
  std::deque<Pending>& Queue(uint8_t endpoint) { return queues_[endpoint]; }
  // Under the lock: `Done` runs once the lock is dropped.
  void Finish(Pending pending, Completion completion);

 private:
  bool Standard(const SetupPacket& setup, Completion* result);
  void RunFinished(std::unique_lock<std::mutex>& lock);

  DeviceDescription description_;
  std::mutex mutex_;
  std::map<uint8_t, std::deque<Pending>> queues_;
  std::deque<Pending> stuck_;  // NAK forever
  std::vector<std::pair<Done, Completion>> finished_;
  std::set<uint8_t> halted_;
  std::multiset<std::pair<Fault, uint8_t>> faults_;
  std::function<void()> drop_handler_;
  uint64_t next_id_ = 1;
  uint8_t configuration_ = 0;
  bool connected_ = true;
};

}  // namespace usbsim
}  // namespace ksim
