#include "platform/hardware/LinuxStorage.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "platform/hardware/WideText.h"

namespace platform::hardware {
namespace {

constexpr int kMaxLayers = 8;
constexpr uint32_t kGptNameLength = 36;
constexpr uint32_t kWindowsHeads = 255;
constexpr uint32_t kWindowsSectorsPerTrack = 63;

// STORAGE_DEVICE_DESCRIPTOR: its fixed part, then the texts it points at.
constexpr uint32_t kDescriptorHeaderSize = 40;
constexpr size_t kVendorOffsetField = 12;
constexpr size_t kProductOffsetField = 16;
constexpr size_t kRevisionOffsetField = 20;
constexpr size_t kSerialOffsetField = 24;
constexpr size_t kBusTypeField = 28;

// STORAGE_BUS_TYPE values.
constexpr uint32_t kBusUnknown = 0;
constexpr uint32_t kBusScsi = 1;
constexpr uint32_t kBusUsb = 7;
constexpr uint32_t kBusNvme = 0x11;

// Identify words whose texts Linux hands out in reading order while the
// drive (and SMART on Windows) keeps the first character in the high byte.
struct IdentifyText {
  size_t first_word;
  size_t words;
};
constexpr IdentifyText kIdentifyTexts[] = {{10, 10}, {23, 4}, {27, 20}};

void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint64_t ParseNumber(const std::string& text, int base) {
  return std::strtoull(text.c_str(), nullptr, base);
}

class LinuxStorageDevice : public StorageDevice {
 public:
  LinuxStorageDevice(const LinuxFiles& files, KernelQueries& kernel, BlockDevice device, BlockDevice disk)
      : files_(files), kernel_(kernel), device_(std::move(device)), disk_(std::move(disk)) {}

  std::optional<PartitionInformationEx> GetPartitionInfoEx() override {
    PartitionInformationEx info;
    auto length = Bytes(device_, "size");
    if (!length) {
      return std::nullopt;
    }
    info.partition_length = *length;
    if (!device_.is_partition) {
      return info;  // a file system straight on the disk: one raw extent
    }
    auto entry = files_.UdevProperties(device_.major_minor);
    const std::string& scheme = entry["ID_PART_ENTRY_SCHEME"];
    if (scheme == "dos") {
      info.style = kPartitionStyleMbr;
    } else if (scheme == "gpt") {
      info.style = kPartitionStyleGpt;
    } else {
      return std::nullopt;  // without the partition entry only the older request answers
    }
    info.starting_offset = Bytes(device_, "start").value_or(0);
    info.partition_number = PartitionNumber();
    if (info.style == kPartitionStyleMbr) {
      info.partition_type = static_cast<uint8_t>(ParseNumber(entry["ID_PART_ENTRY_TYPE"], 16));
      info.boot_indicator = (ParseNumber(entry["ID_PART_ENTRY_FLAGS"], 16) & 0x80) != 0;
      info.recognized_partition = IsRecognizedPartitionType(info.partition_type);
      info.hidden_sectors = HiddenSectors(info.starting_offset);
    } else {
      info.partition_type_guid = ParseGuid(entry["ID_PART_ENTRY_TYPE"]).value_or(Guid{});
      info.partition_id = ParseGuid(entry["ID_PART_ENTRY_UUID"]).value_or(Guid{});
      info.attributes = ParseNumber(entry["ID_PART_ENTRY_FLAGS"], 16);
      info.name = Utf8ToWide(UdevUnescape(entry["ID_PART_ENTRY_NAME"])).substr(0, kGptNameLength);
    }
    return info;
  }

  std::optional<PartitionInformation> GetPartitionInfo() override {
    if (!device_.is_partition) {
      return std::nullopt;
    }
    auto start = Bytes(device_, "start");
    auto length = Bytes(device_, "size");
    if (!start || !length) {
      return std::nullopt;
    }
    auto entry = files_.UdevProperties(device_.major_minor);
    if (entry["ID_PART_ENTRY_SCHEME"] == "gpt") {
      return std::nullopt;  // the older request knows only MBR disks
    }
    PartitionInformation info;
    info.starting_offset = *start;
    info.partition_length = *length;
    info.hidden_sectors = HiddenSectors(*start);
    info.partition_number = PartitionNumber();
    info.partition_type = static_cast<uint8_t>(ParseNumber(entry["ID_PART_ENTRY_TYPE"], 16));
    info.boot_indicator = (ParseNumber(entry["ID_PART_ENTRY_FLAGS"], 16) & 0x80) != 0;
    info.recognized_partition = IsRecognizedPartitionType(info.partition_type);
    return info;
  }

  std::optional<DiskGeometry> GetDriveGeometry() override {
    auto size = Bytes(disk_, "size");
    if (!size) {
      return std::nullopt;
    }
    DiskGeometry geometry;
    geometry.bytes_per_sector = SectorSize();
    geometry.tracks_per_cylinder = kWindowsHeads;
    geometry.sectors_per_track = kWindowsSectorsPerTrack;
    geometry.cylinders = *size / (int64_t{kWindowsHeads} * kWindowsSectorsPerTrack * geometry.bytes_per_sector);
    geometry.media_type = files_.ReadNumber(disk_.path + "/removable").value_or(0) ? kRemovableMedia : kFixedMedia;
    return geometry;
  }

  bool QueryDeviceDescriptor(uint32_t buffer_size, std::vector<uint8_t>& descriptor) override {
    if (buffer_size < 8 || !files_.Exists(disk_.path + "/device")) {
      return false;
    }
    std::vector<uint8_t> full = BuildDescriptor();
    full.resize(std::min<size_t>(full.size(), buffer_size));
    descriptor = std::move(full);
    return true;
  }

  std::optional<SmartVersion> GetSmartVersion() override {
    if (!kernel_.AtaIdentity(disk_.name)) {
      return std::nullopt;
    }
    SmartVersion version;
    version.ide_device_map = 0x01;  // one ATA drive, no ATAPI
    version.capabilities = 0x07;    // identify, ATAPI identify, SMART commands
    return version;
  }

  std::optional<std::vector<uint8_t>> ReceiveDriveData(const SmartCommand& command) override {
    if (command.command != kAtaIdentify || command.drive_number != 0 || command.buffer_size < 512) {
      return std::nullopt;
    }
    auto identity = kernel_.AtaIdentity(disk_.name);
    if (!identity) {
      return std::nullopt;
    }
    for (const IdentifyText& text : kIdentifyTexts) {
      for (size_t word = text.first_word; word < text.first_word + text.words; ++word) {
        std::swap((*identity)[2 * word], (*identity)[2 * word + 1]);
      }
    }
    std::vector<uint8_t> answer(kSmartAnswerHeader);
    PutU32(answer, 0, 512);
    answer.insert(answer.end(), identity->begin(), identity->end());
    return answer;
  }

 private:
  // A sysfs size or start (512-byte units) in bytes.
  std::optional<int64_t> Bytes(const BlockDevice& device, const char* file) const {
    auto sectors = files_.ReadNumber(device.path + "/" + file);
    if (!sectors) {
      return std::nullopt;
    }
    return static_cast<int64_t>(*sectors * 512);
  }

  uint32_t SectorSize() const {
    auto size = files_.ReadNumber(disk_.path + "/queue/logical_block_size");
    return size && *size > 0 ? static_cast<uint32_t>(*size) : 512;
  }

  uint32_t HiddenSectors(int64_t starting_offset) const {
    return static_cast<uint32_t>(starting_offset / SectorSize());
  }

  uint32_t PartitionNumber() const {
    return static_cast<uint32_t>(files_.ReadNumber(device_.path + "/partition").value_or(0));
  }

  std::string FirstText(std::initializer_list<std::string> paths) const {
    for (const std::string& path : paths) {
      if (auto text = files_.ReadTrimmed(path); text && !text->empty()) {
        return *text;
      }
    }
    return "";
  }

  std::string SerialNumber() const {
    std::string serial = FirstText({disk_.path + "/serial", disk_.path + "/device/serial"});
    if (serial.empty()) {
      // SCSI unit serial number page: 4-byte header, then the text.
      if (auto page = files_.Read(disk_.path + "/device/vpd_pg80"); page && page->size() > 4) {
        size_t length = static_cast<uint8_t>((*page)[3]);
        serial = Trim(page->substr(4, length));
      }
    }
    if (serial.empty()) {
      serial = Trim(files_.UdevProperties(disk_.major_minor)["ID_SERIAL_SHORT"]);
    }
    return serial;
  }

  uint32_t BusType() const {
    std::string bus = files_.SubsystemOf(disk_.path + "/device");
    if (bus == "scsi") {
      auto transport = files_.UdevProperties(disk_.major_minor)["ID_BUS"];
      return transport == "usb" ? kBusUsb : kBusScsi;
    }
    if (bus == "nvme") {
      return kBusNvme;
    }
    return kBusUnknown;
  }

  std::vector<uint8_t> BuildDescriptor() const {
    std::vector<uint8_t> descriptor(kDescriptorHeaderSize);
    auto append = [&descriptor](size_t field, const std::string& text) {
      if (text.empty()) {
        return;  // absent texts have offset 0
      }
      PutU32(descriptor, field, static_cast<uint32_t>(descriptor.size()));
      descriptor.insert(descriptor.end(), text.begin(), text.end());
      descriptor.push_back(0);
    };
    std::string device = disk_.path + "/device";
    append(kVendorOffsetField, FirstText({device + "/vendor"}));
    append(kProductOffsetField, FirstText({device + "/model"}));
    append(kRevisionOffsetField, FirstText({device + "/rev", device + "/firmware_rev"}));
    append(kSerialOffsetField, SerialNumber());
    PutU32(descriptor, 0, kDescriptorHeaderSize);
    PutU32(descriptor, 4, static_cast<uint32_t>(descriptor.size()));
    descriptor[10] = files_.ReadNumber(disk_.path + "/removable").value_or(0) ? 1 : 0;
    PutU32(descriptor, kBusTypeField, BusType());
    return descriptor;
  }

  const LinuxFiles& files_;
  KernelQueries& kernel_;
  BlockDevice device_;
  BlockDevice disk_;
};

}  // namespace

std::optional<std::string> LinuxBlockDevices::RootMajorMinor() const {
  auto table = files_.Read("/proc/self/mountinfo");
  if (!table) {
    return std::nullopt;
  }
  std::optional<std::string> found;
  std::istringstream lines(*table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, major_minor, root, mount_point;
    if (!(fields >> id >> parent >> major_minor >> root >> mount_point) || mount_point != "/") {
      continue;
    }
    // A later mount on "/" hides the earlier ones.
    found = major_minor;
    if (major_minor.compare(0, 2, "0:") == 0) {
      // Anonymous device numbers (btrfs): go by the mounted device's name.
      std::string field;
      while (fields >> field && field != "-") {
      }
      std::string type, source;
      fields >> type >> source;
      found.reset();
      if (source.compare(0, 5, "/dev/") == 0) {
        std::string name = std::filesystem::path(source).filename().string();
        if (auto number = files_.ReadTrimmed("/sys/class/block/" + name + "/dev")) {
          found = *number;
        }
      }
    }
  }
  return found;
}

std::optional<BlockDevice> LinuxBlockDevices::AtPath(const std::string& sysfs_path) const {
  auto path = files_.Resolve(sysfs_path);
  if (!path) {
    return std::nullopt;
  }
  BlockDevice device;
  device.path = *path;
  device.name = std::filesystem::path(*path).filename().string();
  device.major_minor = files_.ReadTrimmed(*path + "/dev").value_or("");
  device.is_partition = files_.Exists(*path + "/partition");
  if (device.major_minor.empty()) {
    return std::nullopt;
  }
  return device;
}

std::optional<BlockDevice> LinuxBlockDevices::ByMajorMinor(const std::string& major_minor) const {
  return AtPath("/sys/dev/block/" + major_minor);
}

std::optional<BlockDevice> LinuxBlockDevices::SystemVolume() const {
  auto major_minor = RootMajorMinor();
  if (!major_minor) {
    return std::nullopt;
  }
  auto device = ByMajorMinor(*major_minor);
  // Encryption, LVM and RAID stack block devices; the volume Windows would
  // see is the partition at the bottom.
  for (int layer = 0; device && layer < kMaxLayers; ++layer) {
    auto lower = files_.List(device->path + "/slaves");
    if (lower.empty()) {
      return device;
    }
    device = AtPath("/sys/class/block/" + lower.front());
  }
  return std::nullopt;
}

std::optional<BlockDevice> LinuxBlockDevices::DiskOf(const BlockDevice& device) const {
  if (!device.is_partition) {
    return device;
  }
  return AtPath(std::filesystem::path(device.path).parent_path().string());
}

std::optional<BlockDevice> LinuxBlockDevices::FirstDisk() const {
  if (auto volume = SystemVolume()) {
    if (auto disk = DiskOf(*volume)) {
      return disk;
    }
  }
  for (const std::string& name : files_.List("/sys/block")) {
    if (files_.Exists("/sys/block/" + name + "/device")) {
      return AtPath("/sys/block/" + name);
    }
  }
  return std::nullopt;
}

std::unique_ptr<StorageDevice> CreateLinuxStorageDevice(const LinuxFiles& files, KernelQueries& kernel, BlockDevice device) {
  auto disk = LinuxBlockDevices(files).DiskOf(device);
  if (!disk) {
    return nullptr;
  }
  return std::make_unique<LinuxStorageDevice>(files, kernel, std::move(device), std::move(*disk));
}

bool IsRecognizedPartitionType(uint8_t type) {
  constexpr uint8_t kFat12 = 0x01, kFat16 = 0x04, kHuge = 0x06, kIfs = 0x07, kFat32 = 0x0B, kFat32Lba = 0x0C,
                    kLba = 0x0E;
  // Members of a fault-tolerant set carry these bits over the base type.
  constexpr uint8_t kFaultTolerant = 0xC0;
  if (type & 0x80) {
    uint8_t base = type & ~kFaultTolerant;
    return base == kHuge || base == kIfs || base == kFat32 || base == kFat32Lba;
  }
  return type == kFat12 || type == kFat16 || type == kHuge || type == kIfs || type == kFat32 || type == kFat32Lba ||
         type == kLba;
}

std::optional<Guid> ParseGuid(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c != '-' && c != '{' && c != '}') {
      hex.push_back(c);
    }
  }
  if (hex.size() != 32 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return std::nullopt;
  }
  auto field = [&hex](size_t offset, size_t digits) { return ParseNumber(hex.substr(offset, digits), 16); };
  Guid guid;
  guid.data1 = static_cast<uint32_t>(field(0, 8));
  guid.data2 = static_cast<uint16_t>(field(8, 4));
  guid.data3 = static_cast<uint16_t>(field(12, 4));
  for (size_t i = 0; i < 8; ++i) {
    guid.data4[i] = static_cast<uint8_t>(field(16 + 2 * i, 2));
  }
  return guid;
}

}  // namespace platform::hardware
