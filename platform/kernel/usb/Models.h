#pragma once

// The device models: the loopback dongle, an interrupt-in (HID) device that
// reports on a poke, an isochronous sink whose frames pass when told, and
// a scripted device answering control requests from a table.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/kernel/usb/DeviceModel.h"

namespace ksim {
namespace usbsim {

// Class 0xFF; bulk OUT 0x01 feeds a bounded FIFO that bulk IN 0x81 drains
// (an IN pends while it is empty and completes short; an OUT pends while
// it is full); vendor 0x02 OUT stores 16 bytes, vendor 0x01 IN returns them
// inverted.
class LoopbackModel : public DeviceModel {
 public:
  static constexpr uint8_t kBulkOut = 0x01;
  static constexpr uint8_t kBulkIn = 0x81;
  static constexpr uint8_t kVendorStore = 0x02;
  static constexpr uint8_t kVendorTransform = 0x01;

  // Room for four of the largest transfers the function driver sends, or a
  // stream of sixteen 1 MiB ones, so that a script's OUT transfers complete
  // before its IN ones read them back.
  static constexpr size_t kFifoCapacity = 16 * 1024 * 1024;

  explicit LoopbackModel(std::u16string serial, size_t fifo_capacity = kFifoCapacity);
  // The same dongle under other ids (as a device file may name them).
  LoopbackModel(std::u16string serial, uint16_t vendor_id, uint16_t product_id);
  static DeviceDescription Describe(std::u16string serial);

 protected:
  void Serve() override;
  bool VendorOrClass(const SetupPacket& setup, std::span<const uint8_t> out,
                     Completion* result) override;

 private:
  // The FIFO's bytes as the OUT transfers brought them, the first
  // `fifo_taken_` bytes of the front one already read: a transfer's bytes
  // are moved in whole, and an IN that takes a whole one moves it out.
  size_t capacity_;
  std::deque<std::vector<uint8_t>> fifo_;
  size_t fifo_taken_ = 0;
  size_t fifo_bytes_ = 0;
  // Under the lock: up to `count` bytes from the FIFO's front.
  std::vector<uint8_t> TakeFromFifo(size_t count);
  uint8_t stored_[16] = {};
};

// HID; interrupt IN 0x81 returns the reports given to Poke, in order.
class InterruptInModel : public DeviceModel {
 public:
  static constexpr uint8_t kInterruptIn = 0x81;
  InterruptInModel();
  void Poke(std::vector<uint8_t> report);

 protected:
  void Serve() override;

 private:
  std::deque<std::vector<uint8_t>> reports_;
};

// Isochronous OUT 0x03: transfers wait at the device until Pass lets them
// through, in order; the device remembers the most it held at once.
class IsochronousModel : public DeviceModel {
 public:
  static constexpr uint8_t kIsochOut = 0x03;
  IsochronousModel();
  // Lets `count` more transfers complete (held or still to come).
  void Pass(int count);
  size_t Held();
  size_t MostHeld();

 protected:
  void Serve() override;

 private:
  int passes_ = 0;
  size_t most_held_ = 0;
};

// An external hub with `ports` ports (the bus driver gives it ports of its
// own); it answers the hub descriptor request.
class HubModel : public DeviceModel {
 public:
  explicit HubModel(int ports);
  int hub_ports() const override { return ports_; }

 protected:
  void Serve() override {}
  bool VendorOrClass(const SetupPacket& setup, std::span<const uint8_t> out,
                     Completion* result) override;

 private:
  int ports_;
};

// Answers vendor and class requests from a table; anything else stalls.
class ScriptedModel : public DeviceModel {
 public:
  struct Row {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    bool stall;
    std::vector<uint8_t> answer;  // IN data
  };
  ScriptedModel(DeviceDescription description, std::vector<Row> rows);

 protected:
  void Serve() override {}
  bool VendorOrClass(const SetupPacket& setup, std::span<const uint8_t> out,
                     Completion* result) override;

 private:
  std::vector<Row> rows_;
};

}  // namespace usbsim
}  // namespace ksim
