#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the machine identity asks of the operating system, answered the way
// Windows answers it: the volume and disk requests, the hardware keys of the
// registry, the system information, the processor identification
// instruction, the adapter list and the raw SMBIOS table. On Linux the
// answers are made from /proc, /sys, udev's data and a few ioctls; in tests a
// fixture folder stands in for all of them (see README.md).
namespace platform::hardware {

// A GUID in its four fields, as StringFromCLSID writes it.
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
};

enum PartitionStyle : uint32_t {
  kPartitionStyleMbr = 0,
  kPartitionStyleGpt = 1,
  kPartitionStyleRaw = 2,
};

// The answer to IOCTL_DISK_GET_PARTITION_INFO_EX. Only the fields of `style`
// carry meaning.
struct PartitionInformationEx {
  uint32_t style = kPartitionStyleRaw;
  int64_t starting_offset = 0;
  int64_t partition_length = 0;
  uint32_t partition_number = 0;
  bool rewrite_partition = false;
  // MBR
  uint8_t partition_type = 0;
  bool boot_indicator = false;
  bool recognized_partition = false;
  uint32_t hidden_sectors = 0;
  // GPT
  Guid partition_type_guid;
  Guid partition_id;
  uint64_t attributes = 0;
  std::u16string name;  // at most 36 characters
};

// The answer to the older IOCTL_DISK_GET_PARTITION_INFO.
struct PartitionInformation {
  int64_t starting_offset = 0;
  int64_t partition_length = 0;
  uint32_t hidden_sectors = 0;
  uint32_t partition_number = 0;
  uint8_t partition_type = 0;
  bool boot_indicator = false;
  bool recognized_partition = false;
  bool rewrite_partition = false;
};

enum MediaType : uint32_t {
  kRemovableMedia = 11,
  kFixedMedia = 12,
};

// The answer to IOCTL_DISK_GET_DRIVE_GEOMETRY.
struct DiskGeometry {
  int64_t cylinders = 0;
  uint32_t media_type = kFixedMedia;
  uint32_t tracks_per_cylinder = 0;
  uint32_t sectors_per_track = 0;
  uint32_t bytes_per_sector = 0;
};

// The answer to SMART_GET_VERSION; bit n of the device map is drive n, bit
// n + 4 says that drive n is an ATAPI device.
struct SmartVersion {
  uint8_t version = 1;
  uint8_t revision = 1;
  uint8_t ide_device_map = 0;
  uint32_t capabilities = 0;
};

// The registers of a SMART_RCV_DRIVE_DATA request.
struct SmartCommand {
  uint32_t buffer_size = 512;
  uint8_t features = 0;
  uint8_t sector_count = 1;
  uint8_t sector_number = 1;
  uint8_t cylinder_low = 0;
  uint8_t cylinder_high = 0;
  uint8_t drive_head = 0xA0;
  uint8_t command = 0xEC;
  uint8_t drive_number = 0;
};

inline constexpr uint8_t kAtaIdentify = 0xEC;
inline constexpr uint8_t kAtapiIdentify = 0xA1;
// Size of the SENDCMDOUTPARAMS header in front of the identify data.
inline constexpr size_t kSmartAnswerHeader = 16;

// A volume or disk opened with "\DosDevices\X:" or "\Device\HarddiskN\DRN".
// Every request reads the machine afresh; std::nullopt or false is a failed
// request.
class StorageDevice {
 public:
  virtual ~StorageDevice() = default;
  virtual std::optional<PartitionInformationEx> GetPartitionInfoEx() = 0;
  virtual std::optional<PartitionInformation> GetPartitionInfo() = 0;
  virtual std::optional<DiskGeometry> GetDriveGeometry() = 0;
  // IOCTL_STORAGE_QUERY_PROPERTY for the standard device descriptor: the
  // first `buffer_size` bytes of the descriptor (its header says its full
  // size); false when the device has no descriptor or the buffer cannot hold
  // the descriptor's first 8 bytes.
  virtual bool QueryDeviceDescriptor(uint32_t buffer_size, std::vector<uint8_t>& descriptor) = 0;
  virtual std::optional<SmartVersion> GetSmartVersion() = 0;
  // The 528-byte SMART answer: kSmartAnswerHeader bytes, then the 512 bytes
  // of identify data in the drive's own word order.
  virtual std::optional<std::vector<uint8_t>> ReceiveDriveData(const SmartCommand& command) = 0;
};

enum RegistryKind : uint32_t {
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
};

// A value as the registry stores it: strings as UTF-16LE with their
// terminators, a DWORD as 4 little-endian bytes.
struct RegistryValue {
  uint32_t kind = kRegSz;
  std::vector<uint8_t> data;
};

// One key of the hardware part of the machine's registry.
class HardwareKey {
 public:
  virtual ~HardwareKey() = default;
  virtual std::optional<RegistryValue> QueryValue(const std::u16string& name) = 0;
  // The name of the subkey at `index`; std::nullopt past the last one.
  virtual std::optional<std::u16string> EnumerateSubkey(uint32_t index) = 0;
};

// The part of GetSystemInfo that the identity reads.
struct SystemInfo {
  uint16_t processor_architecture = 0;
  uint16_t reserved = 0;
  uint32_t page_size = 0;
  uint64_t minimum_application_address = 0;
  uint64_t maximum_application_address = 0;
  uint64_t active_processor_mask = 0;
  uint32_t number_of_processors = 0;
  uint32_t processor_type = 0;
  uint32_t allocation_granularity = 0;
  uint16_t processor_level = 0;
  uint16_t processor_revision = 0;
};

struct CpuidRegisters {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// The processor identification instruction. Values that differ between
// processors (APIC ids, core types of hybrid parts) are read on one fixed
// processor for as long as the object lives.
class ProcessorIdentification {
 public:
  virtual ~ProcessorIdentification() = default;
  virtual CpuidRegisters Read(uint32_t leaf, uint32_t subleaf) = 0;
};

// Size of one entry of the adapter list (IP_ADAPTER_INFO of a 64-bit
// program): how many adapters fit a buffer.
inline constexpr uint32_t kAdapterInfoSize = 704;

struct NetworkAdapter {
  std::string name;              // the adapter identifier ("AdapterName")
  std::vector<uint8_t> address;  // the hardware address, at most 8 bytes
};

enum class AdapterListStatus {
  kSuccess,
  kBufferOverflow,  // `required_size` says how much would hold them all
  kNoData,          // no adapter at all
};

struct AdapterList {
  AdapterListStatus status = AdapterListStatus::kNoData;
  uint32_t required_size = 0;
  std::vector<NetworkAdapter> adapters;
};

enum class SmbiosStatus {
  kUnavailable,  // the table's provider could not be reached
  kNoInstance,   // the machine publishes no table
  kFound,
};

struct SmbiosTable {
  uint8_t major_version = 0;
  uint8_t minor_version = 0;
  std::vector<uint8_t> data;  // the structure table, unbounded here
};

class HardwareSource {
 public:
  virtual ~HardwareSource() = default;

  // GetSystemWindowsDirectoryW; std::nullopt when the call fails.
  virtual std::optional<std::u16string> SystemWindowsDirectory() = 0;
  // GetLogicalDrives: bit 0 is drive A.
  virtual uint32_t LogicalDrives() = 0;
  // Opens "\DosDevices\X:" or "\Device\HarddiskN\DRN"; nullptr when there is
  // no such device.
  virtual std::unique_ptr<StorageDevice> OpenDevice(const std::u16string& nt_path) = 0;

  // A key under HKEY_LOCAL_MACHINE (names compared without regard to case);
  // nullptr when it does not exist.
  virtual std::unique_ptr<HardwareKey> OpenMachineKey(const std::u16string& path) = 0;

  virtual SystemInfo GetSystemInfo() = 0;
  // nullptr when the processor has no identification instruction.
  virtual std::unique_ptr<ProcessorIdentification> OpenProcessorIdentification() = 0;

  // GetAdaptersInfo into a buffer of `buffer_size` bytes.
  virtual AdapterList GetAdaptersInfo(uint32_t buffer_size) = 0;

  virtual SmbiosStatus ReadSmbiosTable(SmbiosTable& table) = 0;
};

// The system drive: the upper-cased first character of the Windows folder,
// "C" when there is no folder or it does not begin with a letter A to Z.
char16_t SystemDriveLetter(const std::optional<std::u16string>& windows_folder);

// The machine's hardware: the fixture folder "hardware" of the machine root
// when it exists, else this host. The machine root is read on every call so
// that tests can switch machines.
std::unique_ptr<HardwareSource> CreateHardwareSource();

}  // namespace platform::hardware
