#pragma once

// The kernel's own record of requests: the driver-allocated ones still live
// (so that an unloaded image's leftovers are found), and the retired ones
// held back in a bounded quarantine before their memory is freed. A pinned
// request is not freed until its last pin goes, however long it has left
// the quarantine.

#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

namespace ksim {

class Image;
struct Irp;

class IrpTracker {
 public:
  static constexpr size_t kQuarantineLimit = 1024;

  ~IrpTracker();

  void AddDriverIrp(Irp* irp);
  void RemoveDriverIrp(Irp* irp);
  std::vector<Irp*> DriverIrpsOf(const Image* image);

  // Takes a retired request into the quarantine; the oldest one leaves.
  void Quarantine(Irp* irp);
  static void Pin(Irp* irp);
  static void Unpin(Irp* irp);

  size_t quarantined();

 private:
  static void Release(Irp* irp);

  std::mutex mutex_;
  std::set<Irp*> driver_irps_;
  std::deque<Irp*> quarantine_;
};

// Holds a pin for the scope.
class IrpPin {
 public:
  explicit IrpPin(Irp* irp) : irp_(irp) { IrpTracker::Pin(irp_); }
  ~IrpPin() { IrpTracker::Unpin(irp_); }
  IrpPin(const IrpPin&) = delete;
  IrpPin& operator=(const IrpPin&) = delete;

 private:
  Irp* irp_;
};

}  // namespace ksim
