#pragma once

// The storage stack of a USB mass-storage device, as far as drivers that
// watch disks need it: one driver that is the function driver of the
// storage device (its children below it), of devices between it and the
// disks (a hub or composite device, whose children follow), and of each
// disk. A started disk has its volume device "\Device\HarddiskVolume<n+1>",
// the link "\Device\Harddisk<n>\Partition1" and the links "\GLOBAL??\<L>:"
// and "\GLOBAL??\Volume{<n>}" to it, answers the storage device-number
// request, and enables the disk interface.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/Objects.h"
#include "platform/kernel/Types.h"

namespace ksim {
class Image;
class Kernel;

namespace testing {

class StorageStack {
 public:
  struct Disk {
    uint32_t number;
    char16_t letter;
    // False: the device-number request pends until it is cancelled.
    bool answers = true;
  };
  // A device below the storage device: a disk, or a device whose own
  // children follow. Ids are device and hardware ids at once.
  struct Child {
    std::u16string id;
    std::optional<Disk> disk;
    std::vector<Child> children;
  };

  // The driver's entry; load it and hand its image in.
  static NtStatus Entry(DriverObject* driver, const UnicodeString* registry_path);
  // Becomes the function driver of devices with hardware id `storage_id`
  // (reporting `children` below them) and of every child.
  StorageStack(Kernel* kernel, Image* image, const std::u16string& storage_id,
               std::vector<Child> children);
  ~StorageStack();

  const std::vector<Child>& children() const { return children_; }

 private:
  DriverObject* driver_;
  std::vector<Child> children_;
};

}  // namespace testing
}  // namespace ksim
