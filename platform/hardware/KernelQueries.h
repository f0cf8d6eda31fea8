#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hardware/HardwareSource.h"

namespace platform::hardware {

// What the Linux hardware source cannot read from a file: the processor
// instruction, the block-device ioctl, the page size and machine name, and
// the Windows folder of the simulated machine. A fixture answers them from
// files of its "kernel" folder.
class KernelQueries {
 public:
  virtual ~KernelQueries() = default;
  // std::nullopt when the simulated GetSystemWindowsDirectoryW fails.
  virtual std::optional<std::u16string> WindowsDirectory() = 0;
  // uname's machine ("x86_64").
  virtual std::string MachineName() = 0;
  virtual uint32_t PageSize() = 0;
  // nullptr when the instruction is missing.
  virtual std::unique_ptr<ProcessorIdentification> OpenProcessorIdentification() = 0;
  // HDIO_GET_IDENTITY on /dev/`device_name`: 512 bytes as Linux returns
  // them (the serial, firmware and model texts in reading order).
  virtual std::optional<std::vector<uint8_t>> AtaIdentity(const std::string& device_name) = 0;
};

std::unique_ptr<KernelQueries> CreateNativeKernelQueries();
// `folder` holds "windows_directory", "machine", "page_size", "cpuid" (lines
// "leaf subleaf eax ebx ecx edx" in hex) and "ata_identity/<device>" (512
// bytes); see README.md.
std::unique_ptr<KernelQueries> CreateFixtureKernelQueries(const std::string& folder);

}  // namespace platform::hardware
