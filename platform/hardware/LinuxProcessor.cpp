#include "platform/hardware/LinuxProcessor.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace platform::hardware {
namespace {

// PROCESSOR_ARCHITECTURE_* and PROCESSOR_* of GetSystemInfo.
struct Architecture {
  const char* machine_prefix;
  uint16_t architecture;
  uint32_t processor_type;
  bool wide_addresses;
};
constexpr Architecture kArchitectures[] = {
    {"x86_64", 9, 8664, true},
    {"amd64", 9, 8664, true},
    {"aarch64", 12, 0, true},
    {"arm", 5, 0, false},
    {"i", 0, 586, false},  // i386 to i686
};
constexpr uint16_t kUnknownArchitecture = 0xFFFF;

constexpr uint64_t kLowestApplicationAddress = 0x10000;
constexpr uint64_t kHighestApplicationAddress64 = 0x00007FFFFFFEFFFFull;
constexpr uint64_t kHighestApplicationAddress32 = 0x7FFEFFFF;
constexpr uint32_t kAllocationGranularity = 0x10000;

uint32_t KilohertzToMegahertz(uint64_t kilohertz) {
  return static_cast<uint32_t>((kilohertz + 500) / 1000);
}

}  // namespace

std::map<std::string, std::string> FirstProcessorFields(const LinuxFiles& files) {
  std::map<std::string, std::string> fields;
  auto text = files.Read("/proc/cpuinfo");
  if (!text) {
    return fields;
  }
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (Trim(line).empty()) {
      if (!fields.empty()) {
        break;
      }
      continue;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      fields.emplace(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
  }
  return fields;
}

uint32_t RatedMegahertz(const LinuxFiles& files) {
  for (const char* file : {"base_frequency", "cpuinfo_max_freq"}) {
    if (auto kilohertz = files.ReadNumber(std::string("/sys/devices/system/cpu/cpu0/cpufreq/") + file)) {
      return KilohertzToMegahertz(*kilohertz);
    }
  }
  auto fields = FirstProcessorFields(files);
  std::istringstream flags(fields["flags"]);
  std::string flag;
  while (flags >> flag) {
    if (flag == "aperfmperf") {
      return 0;  // "cpu MHz" is then the momentary clock
    }
  }
  const std::string& megahertz = fields["cpu MHz"];
  return megahertz.empty() ? 0 : static_cast<uint32_t>(std::lround(std::strtod(megahertz.c_str(), nullptr)));
}

std::unique_ptr<StaticHardwareKey> MakeProcessorKey(const LinuxFiles& files) {
  auto key = std::make_unique<StaticHardwareKey>();
  auto fields = FirstProcessorFields(files);
  const std::string& vendor = fields["vendor_id"];
  if (!vendor.empty()) {
    key->SetString(u"VendorIdentifier", std::u16string(vendor.begin(), vendor.end()));
  }
  if (uint32_t megahertz = RatedMegahertz(files)) {
    key->SetDword(u"~MHz", megahertz);
  }
  return key;
}

SystemInfo ReadSystemInfo(const LinuxFiles& files, KernelQueries& kernel) {
  SystemInfo info;
  info.processor_architecture = kUnknownArchitecture;
  bool wide_addresses = sizeof(void*) == 8;
  std::string machine = kernel.MachineName();
  for (const Architecture& architecture : kArchitectures) {
    if (machine.rfind(architecture.machine_prefix, 0) == 0) {
      info.processor_architecture = architecture.architecture;
      info.processor_type = architecture.processor_type;
      wide_addresses = architecture.wide_addresses;
      break;
    }
  }
  info.page_size = kernel.PageSize();
  info.minimum_application_address = kLowestApplicationAddress;
  info.maximum_application_address = wide_addresses ? kHighestApplicationAddress64 : kHighestApplicationAddress32;
  info.allocation_granularity = kAllocationGranularity;

  // All processors of the machine, not this process's affinity, so that
  // every process sees the same.
  auto online = files.Read("/sys/devices/system/cpu/online");
  for (unsigned cpu : online ? ParseCpuList(*online) : std::vector<unsigned>()) {
    if (cpu < 64) {
      info.active_processor_mask |= uint64_t{1} << cpu;
      ++info.number_of_processors;
    }
  }

  auto fields = FirstProcessorFields(files);
  if (fields.count("cpu family")) {
    auto number = [&fields](const char* name) { return std::strtoul(fields[name].c_str(), nullptr, 10); };
    info.processor_level = static_cast<uint16_t>(number("cpu family"));
    info.processor_revision = static_cast<uint16_t>((number("model") << 8) | (number("stepping") & 0xFF));
  }
  return info;
}

}  // namespace platform::hardware
