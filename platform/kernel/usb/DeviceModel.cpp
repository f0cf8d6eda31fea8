/*
 * Simulates the device side of USB transfers: it answers standard control requests from a
 * description, and queues endpoint transfers for a derived model's Serve to finish. One mutex
 * guards the queues, halted endpoints, injected faults and connection state. A transfer that ends
 * is moved to finished_ with its result, and RunFinished then drops the lock and runs the
 * callbacks. Public methods that can end a transfer therefore finish their state changes first and
 * call RunFinished after them.
 */
#include "platform/kernel/usb/DeviceModel.h"

#include <algorithm>

#include "platform/kernel/usb/Urb.h"

namespace ksim {
namespace usbsim {
namespace {

using usb::DescriptorType;
using usb::StandardRequest;
using usb::UsbdStatus;

void Put16(std::vector<uint8_t>* bytes, uint16_t value) {
  bytes->push_back(static_cast<uint8_t>(value));
  bytes->push_back(static_cast<uint8_t>(value >> 8));
}

// The length byte counts the two header bytes plus two per UTF-16 unit, so it can describe at most
// 126 units (2 + 252 = 254).
std::vector<uint8_t> StringDescriptor(const std::u16string& text) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(2 + 2 * text.size()), DescriptorType::kString};
  for (char16_t c : text) Put16(&bytes, c);
  return bytes;
}

Completion Stall() { return Completion{UsbdStatus::kStallPid, {}, 0}; }

// Cuts the answer to the length the host asked for, as a device does. An 18-byte device descriptor
// requested with length 8 returns 8 bytes and reports 8 transferred.
Completion In(std::vector<uint8_t> bytes, uint16_t length) {
  if (bytes.size() > length) bytes.resize(length);
  uint32_t count = static_cast<uint32_t>(bytes.size());
  return Completion{UsbdStatus::kSuccess, std::move(bytes), count};
}

}  // namespace

std::vector<uint8_t> DeviceDescriptor(const DeviceDescription& d) {
  std::vector<uint8_t> bytes = {18, DescriptorType::kDevice};
  Put16(&bytes, d.bcd_usb);
  bytes.insert(bytes.end(), {d.device_class, 0, 0, 64});
  Put16(&bytes, d.vendor_id);
  Put16(&bytes, d.product_id);
  Put16(&bytes, d.bcd_device);
  // String indexes 1, 2 and 3 must match the order of `texts` in Standard; 0 tells the host that
  // there is no such string.
  bytes.insert(bytes.end(), {static_cast<uint8_t>(d.manufacturer.empty() ? 0 : 1),
                             static_cast<uint8_t>(d.product.empty() ? 0 : 2),
                             static_cast<uint8_t>(d.serial.empty() ? 0 : 3),
                             static_cast<uint8_t>(d.two_configurations ? 2 : 1)});
  return bytes;
}

std::vector<uint8_t> ConfigurationDescriptor(const DeviceDescription& d, uint8_t value) {
  std::vector<uint8_t> bytes = {9, DescriptorType::kConfiguration, 0, 0, 1, value, 0, 0x80, 50};
  bytes.insert(bytes.end(), {9, DescriptorType::kInterface, 0, 0,
                             static_cast<uint8_t>(d.endpoints.size()), d.interface_class,
                             d.interface_sub_class, d.interface_protocol, 0});
  for (const EndpointDescription& e : d.endpoints) {
    bytes.insert(bytes.end(), {7, DescriptorType::kEndpoint, e.address, e.attributes});
    Put16(&bytes, e.max_packet);
    bytes.push_back(e.interval);
  }
  // The total length covers the interface and endpoint descriptors too, so it is filled in last,
  // low byte first. With two endpoints it is 9 + 9 + 2 * 7 = 32.
  bytes[2] = static_cast<uint8_t>(bytes.size());
  bytes[3] = static_cast<uint8_t>(bytes.size() >> 8);
  return bytes;
}

DeviceModel::DeviceModel(DeviceDescription description) : description_(std::move(description)) {}

DeviceModel::~DeviceModel() = default;

void DeviceModel::SetDropHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_handler_ = std::move(handler);
}

// Control requests are answered at once and never queued, so `done` runs on this thread before the
// id is returned, and Cancel finds nothing to remove. A request that Standard or VendorOrClass
// refuses becomes a stall.
uint64_t DeviceModel::Control(const SetupPacket& setup, std::vector<uint8_t> out, Done done) {
  std::unique_lock<std::mutex> lock(mutex_);
  uint64_t id = next_id_++;
  Completion result;
  if (!connected_) {
    result.usbd_status = UsbdStatus::kDeviceGone;
  } else if (setup.type() == 0) {
    if (!Standard(setup, &result)) result = Stall();
  } else if (!VendorOrClass(setup, out, &result)) {
    result = Stall();
  }
  finished_.emplace_back(std::move(done), std::move(result));
  RunFinished(lock);
  return id;
}

// The checks go from strongest to weakest: a gone device, a halted endpoint, then injected faults,
// and only then the ordinary queue. Depending on what Serve does, `done` may run before this
// returns the id.
uint64_t DeviceModel::Transfer(uint8_t endpoint, std::vector<uint8_t> out, uint32_t in_length,
                               Done done) {
  std::unique_lock<std::mutex> lock(mutex_);
  Pending pending{next_id_++, endpoint, std::move(out), in_length, std::move(done)};
  // Copied now because `pending` is moved away in each branch below.
  uint64_t id = pending.id;
  bool drop = false;
  if (!connected_) {
    Finish(std::move(pending), Completion{UsbdStatus::kDeviceGone, {}, 0});
  } else if (halted_.count(endpoint)) {
    Finish(std::move(pending), Stall());
  } else if (auto stall = faults_.find({Fault::kStall, endpoint}); stall != faults_.end()) {
    // Erasing by iterator removes one injected stall, not all equal ones. The endpoint stays
    // halted, so later transfers stall as well until the halt is cleared.
    faults_.erase(stall);
    halted_.insert(endpoint);
    Finish(std::move(pending), Stall());
  } else if (faults_.count({Fault::kNakForever, endpoint})) {
    stuck_.push_back(std::move(pending));
  } else {
    auto gone = faults_.find({Fault::kDisconnect, endpoint});
    drop = gone != faults_.end();
    if (drop) {
      faults_.erase(gone);
      // Parked rather than finished, so that Disconnect completes it with the device-gone status
      // like anything else still pending.
      stuck_.push_back(std::move(pending));
    } else {
      queues_[endpoint].push_back(std::move(pending));
      Serve();
    }
  }
  // Copied while the lock is still held, because RunFinished releases it. The handler runs
  // unlocked, as Disconnect takes the same non-recursive mutex. When a handler is set, bringing
  // about the disconnect is left to it.
  std::function<void()> handler = drop ? drop_handler_ : nullptr;
  RunFinished(lock);
  if (handler) {
    handler();
  } else if (drop) {
    Disconnect();
  }
  return id;
}

// Erasing the entry destroys its callback, which is why it never runs. Transfers already moved to
// finished_ are not searched, so for a valid id false means its callback has run or is about to.
bool DeviceModel::Cancel(uint64_t id) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto remove = [id](std::deque<Pending>& queue) {
    auto it = std::find_if(queue.begin(), queue.end(), [id](const Pending& p) { return p.id == id; });
    if (it == queue.end()) return false;
    queue.erase(it);
    return true;
  };
  bool found = remove(stuck_);
  for (auto it = queues_.begin(); !found && it != queues_.end(); ++it) found = remove(it->second);
  // A queue that moved may let others finish (a full FIFO, for one).
  if (found) Serve();
  RunFinished(lock);
  return found;
}

// Takes both queued and parked transfers of the endpoint. The queued ones complete first, in their
// order, followed by the parked ones.
void DeviceModel::Abort(uint8_t endpoint) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::deque<Pending> taken;
  taken.swap(queues_[endpoint]);
  for (auto it = stuck_.begin(); it != stuck_.end();) {
    if (it->endpoint == endpoint) {
      taken.push_back(std::move(*it));
      it = stuck_.erase(it);
    } else {
      ++it;
    }
  }
  for (Pending& pending : taken) {
    Finish(std::move(pending), Completion{UsbdStatus::kCanceled, {}, 0});
  }
  RunFinished(lock);
}

void DeviceModel::ClearHalt(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  halted_.erase(endpoint);
}

// No method sets connected_ back to true, so a model that has gone stays gone. Calling this again
// finds nothing pending and does no harm.
void DeviceModel::Disconnect() {
  std::unique_lock<std::mutex> lock(mutex_);
  connected_ = false;
  std::deque<Pending> taken;
  taken.swap(stuck_);
  for (auto& [endpoint, queue] : queues_) {
    for (Pending& pending : queue) taken.push_back(std::move(pending));
    queue.clear();
  }
  for (Pending& pending : taken) {
    Finish(std::move(pending), Completion{UsbdStatus::kDeviceGone, {}, 0});
  }
  RunFinished(lock);
}

bool DeviceModel::connected() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

// Stall and disconnect faults are used up one per transfer, so injecting twice affects two
// transfers. The others stay in force for the life of the model.
void DeviceModel::Inject(Fault fault, uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.insert({fault, endpoint});
}

// Looks only at endpoint 0, the default under which device-wide faults are injected; a fault set
// on another endpoint is not reported.
bool DeviceModel::Has(Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_.count({fault, 0}) != 0;
}

uint8_t DeviceModel::configuration() {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_;
}

// The base model knows no such requests; returning false makes Control stall them.
bool DeviceModel::VendorOrClass(const SetupPacket&, std::span<const uint8_t>, Completion*) {
  return false;
}

// `change` runs with the mutex held, so it must not call methods that lock it, such as Cancel or
// connected. Serving afterwards lets transfers that waited for the new state complete.
void DeviceModel::Update(const std::function<void()>& change) {
  std::unique_lock<std::mutex> lock(mutex_);
  change();
  Serve();
  RunFinished(lock);
}

void DeviceModel::Finish(Pending pending, Completion completion) {
  finished_.emplace_back(std::move(pending.done), std::move(completion));
}

bool DeviceModel::Standard(const SetupPacket& setup, Completion* result) {
  *result = Completion{};
  switch (setup.request) {
    case StandardRequest::kGetDescriptor: {
      // The value holds the type in its high byte and the index in its low byte: 0x0302 asks for
      // string 2, the product name.
      uint8_t type = static_cast<uint8_t>(setup.value >> 8);
      uint8_t index = static_cast<uint8_t>(setup.value);
      if (type == DescriptorType::kDevice) {
        *result = In(DeviceDescriptor(description_), setup.length);
      } else if (type == DescriptorType::kConfiguration) {
        // Indexes start at 0 but configuration values at 1, hence the + 1 below.
        if (index >= (description_.two_configurations ? 2 : 1)) return false;
        *result = In(ConfigurationDescriptor(description_, static_cast<uint8_t>(index + 1)),
                     setup.length);
      } else if (type == DescriptorType::kString) {
        const std::u16string* texts[] = {&description_.manufacturer, &description_.product,
                                         &description_.serial};
        if (index == 0) {
          *result = In({4, DescriptorType::kString, 0x09, 0x04}, setup.length);
        } else if (index <= 3 && !texts[index - 1]->empty()) {
          std::vector<uint8_t> bytes = StringDescriptor(*texts[index - 1]);
          // The text "Toy" makes 8 bytes. kBadStrings claims 9 while 8 are there; kOddStrings
          // leaves 7 and claims 7. Empty texts were ruled out above, so there is always a byte to
          // drop.
          if (faults_.count({Fault::kBadStrings, 0})) ++bytes[0];
          if (faults_.count({Fault::kOddStrings, 0})) {
            bytes.pop_back();
            --bytes[0];
          }
          if (faults_.count({Fault::kUntypedStrings, 0})) bytes[1] = DescriptorType::kConfiguration;
          *result = In(std::move(bytes), setup.length);
        } else {
          return false;
        }
      } else {
        return false;
      }
      return true;
    }
    case StandardRequest::kSetConfiguration:
      if (faults_.count({Fault::kFailedSelection, 0})) return false;
      // Value 0 is accepted and leaves the device unconfigured. The full 16-bit value is checked,
      // so the cast below loses nothing.
      if (setup.value > (description_.two_configurations ? 2 : 1)) return false;
      configuration_ = static_cast<uint8_t>(setup.value);
      // Selecting a configuration resets its endpoints, so earlier halts end here.
      halted_.clear();
      return true;
    case StandardRequest::kGetConfiguration:
      *result = In({configuration_}, setup.length);
      return true;
    case StandardRequest::kGetStatus: {
      uint8_t endpoint = static_cast<uint8_t>(setup.index);
      // Recipient 2 is an endpoint, whose address with its direction bit is the low byte of the
      // index. Other recipients get a status of zero.
      bool halted = setup.recipient() == 2 && halted_.count(endpoint);
      *result = In({static_cast<uint8_t>(halted ? 1 : 0), 0}, setup.length);
      return true;
    }
    case StandardRequest::kClearFeature:
      if (setup.recipient() == 2 && setup.value == usb::kFeatureEndpointHalt) {
        halted_.erase(static_cast<uint8_t>(setup.index));
      }
      return true;
    case StandardRequest::kSetFeature:
      if (setup.recipient() == 2 && setup.value == usb::kFeatureEndpointHalt) {
        // Has the same effect as an injected stall's halt: Transfer refuses the endpoint until it
        // is cleared.
        halted_.insert(static_cast<uint8_t>(setup.index));
      }
      return true;
    case StandardRequest::kSetInterface:
    case StandardRequest::kSetAddress:
      return true;
    case StandardRequest::kGetInterface:
      *result = In({0}, setup.length);
      return true;
    default:
      return false;
  }
}

// Takes the finished list out under the lock, then runs the callbacks without it, so a callback
// may submit or cancel transfers on this model. The lock stays released on return, so callers must
// not touch guarded state afterwards.
void DeviceModel::RunFinished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::pair<Done, Completion>> finished;
  finished.swap(finished_);
  lock.unlock();
  for (auto& [done, completion] : finished) done(std::move(completion));
}

}  // namespace usbsim
}  // namespace ksim
