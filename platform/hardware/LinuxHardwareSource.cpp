/*
 * Routes each Windows-style request to the code that answers it from Linux files or from the
 * KernelQueries object. Host and fixture share one class and differ only in the root and the
 * queries they are built with. Device and key paths are lower-cased and compared with the few
 * supported names; other paths yield nullptr. The class stores no answers, so each request is
 * worked out again.
 */
#include "platform/hardware/LinuxHardwareSource.h"

#include <filesystem>

#include "platform/hardware/HardwareKeys.h"
#include "platform/hardware/LinuxFiles.h"
#include "platform/hardware/LinuxFirmware.h"
#include "platform/hardware/LinuxNetwork.h"
#include "platform/hardware/LinuxProcessor.h"
#include "platform/hardware/LinuxStorage.h"
#include "platform/machine/MachineRoot.h"

namespace platform::hardware {
namespace {

// These are compared with lower-cased paths, so they must stay in lower case themselves; a capital
// letter would never match.
constexpr char16_t kProcessorKey[] = u"hardware\\description\\system\\centralprocessor\\0";
constexpr char16_t kSystemKey[] = u"hardware\\description\\system";
constexpr char16_t kVolumePrefix[] = u"\\dosdevices\\";
constexpr char16_t kFirstDisk[] = u"\\device\\harddisk0\\dr0";

class LinuxHardwareSource : public HardwareSource {
 public:
  LinuxHardwareSource(const std::string& root, std::unique_ptr<KernelQueries> kernel)
      : files_(root), kernel_(std::move(kernel)) {}

  std::optional<std::u16string> SystemWindowsDirectory() override { return kernel_->WindowsDirectory(); }

  uint32_t LogicalDrives() override {
    if (!LinuxBlockDevices(files_).SystemVolume()) {
      return 0;
    }
    // At most one drive is reported: for letter D the shift is 3 and the mask is 8. SystemLetter
    // gives A to Z, so the shift stays within 0 to 25.
    return uint32_t{1} << (SystemLetter() - u'A');
  }

  std::unique_ptr<StorageDevice> OpenDevice(const std::u16string& nt_path) override {
    std::u16string path = LowerCase(nt_path);
    LinuxBlockDevices devices(files_);
    std::optional<BlockDevice> device;
    // SystemLetter returns a capital, which must be lowered to match path: a Windows folder on D
    // gives "\dosdevices\d:".
    std::u16string system_volume = std::u16string(kVolumePrefix) + LowerCase(std::u16string(1, SystemLetter())) + u":";
    if (path == system_volume) {
      device = devices.SystemVolume();
    } else if (path == kFirstDisk) {
      device = devices.FirstDisk();
    }
    // Covers both an unsupported path and a supported one for which no block device was found.
    return device ? CreateLinuxStorageDevice(files_, *kernel_, std::move(*device)) : nullptr;
  }

  std::unique_ptr<HardwareKey> OpenMachineKey(const std::u16string& key_path) override {
    std::u16string path = LowerCase(key_path);
    if (path == kProcessorKey) {
      return MakeProcessorKey(files_);
    }
    if (path == kSystemKey) {
      return MakeSystemKey(files_);
    }
    // Lowered here so that the match does not depend on how the constant is spelled.
    std::u16string network = LowerCase(kNetworkClassKey);
    if (path == network) {
      return MakeNetworkClassKey(files_);
    }
    // Requires a backslash and at least one character after it: a path ending in "\0001" passes on
    // "0001", while a bare trailing backslash falls through to nullptr.
    if (path.size() > network.size() + 1 && path.compare(0, network.size() + 1, network + u"\\") == 0) {
      return MakeNetworkAdapterKey(files_, path.substr(network.size() + 1));
    }
    return nullptr;
  }

  SystemInfo GetSystemInfo() override { return ReadSystemInfo(files_, *kernel_); }

  std::unique_ptr<ProcessorIdentification> OpenProcessorIdentification() override {
    return kernel_->OpenProcessorIdentification();
  }

  AdapterList GetAdaptersInfo(uint32_t buffer_size) override { return ReadAdapterList(files_, buffer_size); }

  // The qualified name is needed because this member hides the free function of the same name.
  SmbiosStatus ReadSmbiosTable(SmbiosTable& table) override { return platform::hardware::ReadSmbiosTable(files_, table); }

 private:
  // Linux's root file system is the volume of the Windows folder's drive.
  char16_t SystemLetter() { return SystemDriveLetter(kernel_->WindowsDirectory()); }

  LinuxFiles files_;
  std::unique_ptr<KernelQueries> kernel_;
};

}  // namespace

std::unique_ptr<HardwareSource> CreateLinuxHardwareSource(const std::string& root, std::unique_ptr<KernelQueries> kernel) {
  return std::make_unique<LinuxHardwareSource>(root, std::move(kernel));
}

std::unique_ptr<HardwareSource> CreateFixtureHardwareSource(const std::string& folder) {
  // The folder serves twice: as the root for system paths and, through its "kernel" subfolder, for
  // the kernel's answers.
  return CreateLinuxHardwareSource(folder, CreateFixtureKernelQueries(folder + "/kernel"));
}

std::unique_ptr<HardwareSource> CreateHardwareSource() {
  std::string fixture = MachinePath("hardware");
  std::error_code error;
  // With the error code, a missing or unreadable path returns false instead of throwing, and the
  // host is used.
  if (std::filesystem::is_directory(fixture, error)) {
    return CreateFixtureHardwareSource(fixture);
  }
  return CreateLinuxHardwareSource("/", CreateNativeKernelQueries());
}

}  // namespace platform::hardware
