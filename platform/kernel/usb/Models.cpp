/*
 * Gives simulated USB devices their behavior: a bulk loopback, an interrupt source, an isochronous
 * sink, a hub and a device that answers from a table. A constructor hands the base class a
 * description. Serve then pairs transfers waiting in an endpoint's queue with data, room or
 * permission and completes them with Finish, while VendorOrClass answers control requests and
 * returns false for those it does not take. Poke, Pass, Held and MostHeld reach the models' state
 * through Update.
 */
#include "platform/kernel/usb/Models.h"

#include <algorithm>

#include "platform/kernel/usb/Urb.h"

namespace ksim {
namespace usbsim {

using usb::UsbdStatus;

// The vendor id of the project's fixture devices.
constexpr uint16_t kFixtureVendor = 0xFEE0;

LoopbackModel::LoopbackModel(std::u16string serial, size_t fifo_capacity)
    : DeviceModel(Describe(std::move(serial))), capacity_(fifo_capacity) {}

namespace {

DeviceDescription WithIds(DeviceDescription description, uint16_t vendor_id, uint16_t product_id) {
  description.vendor_id = vendor_id;
  description.product_id = product_id;
  return description;
}

}  // namespace

LoopbackModel::LoopbackModel(std::u16string serial, uint16_t vendor_id, uint16_t product_id)
    : DeviceModel(WithIds(Describe(std::move(serial)), vendor_id, product_id)), capacity_(kFifoCapacity) {}

DeviceDescription LoopbackModel::Describe(std::u16string serial) {
  DeviceDescription d;
  d.device_class = 0xFF;
  d.vendor_id = kFixtureVendor;
  d.product_id = 0x0001;
  d.manufacturer = u"Velmora test";
  d.product = u"Loopback dongle";
  d.serial = std::move(serial);
  d.interface_class = 0xFF;
  d.endpoints = {{kBulkOut, 2, 512, 0}, {kBulkIn, 2, 512, 0}};
  return d;
}

// Takes OUT data into the FIFO first, then answers waiting INs from it. An OUT is accepted whole
// or left in the queue. With a capacity of 1024 and 1000 bytes held, a 100-byte OUT waits; a
// 512-byte IN leaves 488, and the check at the end calls Serve again to take the OUT.
void LoopbackModel::Serve() {
  std::deque<Pending>& outs = Queue(kBulkOut);
  while (!outs.empty() && fifo_bytes_ + outs.front().out.size() <= capacity_) {
    Pending pending = std::move(outs.front());
    outs.pop_front();
    uint32_t count = static_cast<uint32_t>(pending.out.size());
    fifo_bytes_ += count;
    // An empty OUT completes but leaves no block, so it does not show up as an empty IN.
    if (count) fifo_.push_back(std::move(pending.out));
    Finish(std::move(pending), Completion{UsbdStatus::kSuccess, {}, count});
  }
  std::deque<Pending>& ins = Queue(kBulkIn);
  while (!ins.empty() && fifo_bytes_ != 0) {
    Pending pending = std::move(ins.front());
    ins.pop_front();
    std::vector<uint8_t> data = TakeFromFifo(pending.in_length);
    uint32_t count = static_cast<uint32_t>(data.size());
    Finish(std::move(pending), Completion{UsbdStatus::kSuccess, std::move(data), count});
  }
  // Draining may have made room for a waiting OUT.
  if (!outs.empty() && fifo_bytes_ + outs.front().out.size() <= capacity_) Serve();
}

// Needs at least one block in the FIFO, as front() is read at once; Serve checks fifo_bytes_
// first. Block borders are not kept: with blocks of 512 and 100, taking 600 yields 512 + 88 bytes,
// leaves fifo_taken_ at 88 and 12 bytes for the next call.
std::vector<uint8_t> LoopbackModel::TakeFromFifo(size_t count) {
  count = std::min(count, fifo_bytes_);
  fifo_bytes_ -= count;
  // An untouched block of exactly the wanted size is moved out rather than copied.
  if (fifo_taken_ == 0 && fifo_.front().size() == count) {
    std::vector<uint8_t> whole = std::move(fifo_.front());
    fifo_.pop_front();
    return whole;
  }
  std::vector<uint8_t> data;
  data.reserve(count);
  while (data.size() < count) {
    const std::vector<uint8_t>& front = fifo_.front();
    const size_t piece = std::min(count - data.size(), front.size() - fifo_taken_);
    const auto from = front.begin() + static_cast<ptrdiff_t>(fifo_taken_);
    data.insert(data.end(), from, from + static_cast<ptrdiff_t>(piece));
    fifo_taken_ += piece;
    if (fifo_taken_ == front.size()) {
      fifo_.pop_front();
      fifo_taken_ = 0;
    }
  }
  return data;
}

bool LoopbackModel::VendorOrClass(const SetupPacket& setup, std::span<const uint8_t> out,
                                  Completion* result) {
  if (setup.type() != 2) return false;
  if (!setup.in() && setup.request == kVendorStore) {
    // A longer store is cut to the size of stored_, yet the completion counts all bytes sent; a
    // shorter one leaves the old tail in place.
    size_t count = std::min<size_t>(out.size(), sizeof(stored_));
    std::copy_n(out.begin(), count, stored_);
    *result = Completion{UsbdStatus::kSuccess, {}, static_cast<uint32_t>(out.size())};
    return true;
  }
  if (setup.in() && setup.request == kVendorTransform) {
    std::vector<uint8_t> data;
    for (size_t i = 0; i < sizeof(stored_) && i < setup.length; ++i) {
      // The complement is computed as an int, so the cast keeps the low byte: 0x0F comes back as
      // 0xF0.
      data.push_back(static_cast<uint8_t>(~stored_[i]));
    }
    uint32_t count = static_cast<uint32_t>(data.size());
    *result = Completion{UsbdStatus::kSuccess, std::move(data), count};
    return true;
  }
  return false;
}

namespace {
DeviceDescription HidDescription() {
  DeviceDescription d;
  d.vendor_id = kFixtureVendor;
  d.product_id = 0x0002;
  d.product = u"Interrupt device";
  d.interface_class = 0x03;
  d.endpoints = {{InterruptInModel::kInterruptIn, 3, 8, 10}};
  return d;
}
}  // namespace

InterruptInModel::InterruptInModel() : DeviceModel(HidDescription()) {}

void InterruptInModel::Poke(std::vector<uint8_t> report) {
  Update([&] { reports_.push_back(std::move(report)); });
}

void InterruptInModel::Serve() {
  std::deque<Pending>& ins = Queue(kInterruptIn);
  while (!ins.empty() && !reports_.empty()) {
    Pending pending = std::move(ins.front());
    ins.pop_front();
    std::vector<uint8_t> report = std::move(reports_.front());
    reports_.pop_front();
    // One report answers one IN, and what does not fit is lost: a 10-byte report for an 8-byte IN
    // gives its first 8 bytes.
    if (report.size() > pending.in_length) report.resize(pending.in_length);
    uint32_t count = static_cast<uint32_t>(report.size());
    Finish(std::move(pending), Completion{UsbdStatus::kSuccess, std::move(report), count});
  }
}

namespace {
DeviceDescription IsochronousDescription() {
  DeviceDescription d;
  d.vendor_id = kFixtureVendor;
  d.product_id = 0x0004;
  d.product = u"Isochronous sink";
  d.interface_class = 0xFF;
  d.endpoints = {{IsochronousModel::kIsochOut, 1, 1024, 1}};
  return d;
}
}  // namespace

IsochronousModel::IsochronousModel() : DeviceModel(IsochronousDescription()) {}

// Each pass lets Serve complete one OUT, and unused passes stay for later ones. With three OUTs
// held, Pass(2) allows two to complete and the third waits.
void IsochronousModel::Pass(int count) {
  Update([&] { passes_ += count; });
}

size_t IsochronousModel::Held() {
  size_t held = 0;
  Update([&] { held = Queue(kIsochOut).size(); });
  return held;
}

size_t IsochronousModel::MostHeld() {
  size_t most = 0;
  Update([&] { most = most_held_; });
  return most;
}

void IsochronousModel::Serve() {
  std::deque<Pending>& outs = Queue(kIsochOut);
  // Noted before any OUT is released, so the peak includes those this call is about to complete.
  most_held_ = std::max(most_held_, outs.size());
  while (!outs.empty() && passes_ > 0) {
    --passes_;
    Pending pending = std::move(outs.front());
    outs.pop_front();
    uint32_t count = static_cast<uint32_t>(pending.out.size());
    Finish(std::move(pending), Completion{UsbdStatus::kSuccess, {}, count});
  }
}

namespace {
DeviceDescription HubDescription() {
  DeviceDescription d;
  d.device_class = 0x09;
  d.vendor_id = kFixtureVendor;
  d.product_id = 0x0003;
  d.product = u"Hub";
  d.interface_class = 0x09;
  d.endpoints = {{0x81, 3, 1, 12}};
  return d;
}
}  // namespace

HubModel::HubModel(int ports) : DeviceModel(HubDescription()), ports_(ports) {}

bool HubModel::VendorOrClass(const SetupPacket& setup, std::span<const uint8_t>,
                             Completion* result) {
  // GET_DESCRIPTOR (hub): length, type 0x29, ports, characteristics,
  // power-on time, current, the removable and power-control masks.
  if (setup.request_type != 0xA0 || setup.request != usb::StandardRequest::kGetDescriptor) {
    return false;
  }
  std::vector<uint8_t> descriptor = {9, 0x29, static_cast<uint8_t>(ports_), 0, 0, 50, 0, 0, 0xFF};
  // A short request gets the front of the descriptor, whose first byte still tells the full length
  // of 9.
  if (descriptor.size() > setup.length) descriptor.resize(setup.length);
  uint32_t count = static_cast<uint32_t>(descriptor.size());
  *result = Completion{UsbdStatus::kSuccess, std::move(descriptor), count};
  return true;
}

ScriptedModel::ScriptedModel(DeviceDescription description, std::vector<Row> rows)
    : DeviceModel(std::move(description)), rows_(std::move(rows)) {}

// The first row matching all four setup fields decides, so a later duplicate is never reached; the
// setup length is not compared.
bool ScriptedModel::VendorOrClass(const SetupPacket& setup, std::span<const uint8_t> out,
                                  Completion* result) {
  for (const Row& row : rows_) {
    if (row.request_type != setup.request_type || row.request != setup.request ||
        row.value != setup.value || row.index != setup.index) {
      continue;
    }
    // Gives the same false as a request that no row matches.
    if (row.stall) return false;
    std::vector<uint8_t> data;
    if (setup.in()) {
      data.assign(row.answer.begin(),
                  row.answer.begin() + std::min<size_t>(row.answer.size(), setup.length));
    }
    // An OUT request ignores the row's answer and reports the bytes received.
    uint32_t count = static_cast<uint32_t>(setup.in() ? data.size() : out.size());
    *result = Completion{UsbdStatus::kSuccess, std::move(data), count};
    return true;
  }
  return false;
}

}  // namespace usbsim
}  // namespace ksim
