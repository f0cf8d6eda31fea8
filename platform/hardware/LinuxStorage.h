#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/hardware/HardwareSource.h"
#include "platform/hardware/KernelQueries.h"
#include "platform/hardware/LinuxFiles.h"

namespace platform::hardware {

// A block device as sysfs shows it.
struct BlockDevice {
  std::string path;         // resolved sysfs folder ("/sys/devices/.../vda/vda1")
  std::string name;         // "vda1"
  std::string major_minor;  // "254:1"
  bool is_partition = false;
};

// Finds the Linux counterparts of the Windows system volume and of physical
// disk 0: the block device that holds "/" (through device-mapper and md
// layers down to a partition or disk), and the disk it lies on.
class LinuxBlockDevices {
 public:
  explicit LinuxBlockDevices(const LinuxFiles& files) : files_(files) {}

  std::optional<BlockDevice> SystemVolume() const;
  // The disk of the system volume, else the first disk (by name) that sits
  // on a device.
  std::optional<BlockDevice> FirstDisk() const;
  // The disk that a partition lies on; the device itself when it is a disk.
  std::optional<BlockDevice> DiskOf(const BlockDevice& device) const;

 private:
  std::optional<BlockDevice> ByMajorMinor(const std::string& major_minor) const;
  std::optional<BlockDevice> AtPath(const std::string& sysfs_path) const;
  std::optional<std::string> RootMajorMinor() const;

  const LinuxFiles& files_;
};

// The volume or disk requests answered for one block device: the volume
// requests from sysfs and udev's partition entry, the geometry from sysfs in
// the shape the Windows disk driver reports (255 heads, 63 sectors), the
// device descriptor from sysfs and udev, SMART from HDIO_GET_IDENTITY.
std::unique_ptr<StorageDevice> CreateLinuxStorageDevice(const LinuxFiles& files, KernelQueries& kernel, BlockDevice device);

// Whether Windows counts an MBR partition type as one of its own file
// systems (FAT, NTFS and their fault-tolerant variants).
bool IsRecognizedPartitionType(uint8_t type);

// "c12a7328-f81f-11d2-ba4b-00a0c93ec93b" (any case, braces allowed).
std::optional<Guid> ParseGuid(const std::string& text);

}  // namespace platform::hardware
