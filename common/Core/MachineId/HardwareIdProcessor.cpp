/*
 * Describes the processor in one text made of registry values, system information and CPUID
 * leaves. RawProcessorText joins the three parts in a fixed order, and a part or value that cannot
 * be read is left out without a placeholder. The CPUID part keeps only what is the same on every
 * core and at every time, so that the text does not depend on where the thread happens to run.
 */
#include <cinttypes>
#include <cstdio>
#include <string>

#include "common/Core/MachineId/HardwareRawTexts.h"
#include "common/Core/Tools.h"

namespace tarvo::hardware {
namespace {

using platform::hardware::CpuidRegisters;
using platform::hardware::HardwareSource;
using platform::hardware::ProcessorIdentification;

constexpr char16_t kProcessorKey[] = u"Hardware\\Description\\System\\CentralProcessor\\0";
constexpr uint32_t kFirstExtendedLeaf = 0x80000000;
// Leaves that change between processors or over time (APIC ids, thermal
// state, feature flags the system toggles) are left out; leaf 11 keeps all
// but the low byte of the x2APIC id.
constexpr uint32_t kSkippedStandardLeaves[] = {1, 6, 7, 10};
constexpr uint32_t kTopologyLeaf = 11;
constexpr uint32_t kWrittenExtendedLeaves[] = {0x80000002, 0x80000003, 0x80000004, 0x80000006,
                                               0x80000008, 0x8000000A, 0x8000001A};

bool IsString(const platform::hardware::RegistryValue& value) {
  return value.kind == platform::hardware::kRegSz || value.kind == platform::hardware::kRegMultiSz;
}

std::string RegistryPart(HardwareSource& source) {
  auto key = source.OpenMachineKey(kProcessorKey);
  if (!key) {
    return "";
  }
  std::string part;
  if (auto vendor = key->QueryValue(u"VendorIdentifier"); vendor && IsString(*vendor) && !vendor->data.empty()) {
    part += Core::Tools::Utf16StringToUtf8(RegistryText(*vendor)) + ";";
  }
  // LittleEndian32 reads four bytes without a check of its own, so the size is tested first.
  if (auto megahertz = key->QueryValue(u"~MHz");
      megahertz && megahertz->kind == platform::hardware::kRegDword && megahertz->data.size() == 4) {
    part += std::to_string(LittleEndian32(megahertz->data.data())) + ";";
  }
  return part;
}

std::string SystemInfoPart(HardwareSource& source) {
  platform::hardware::SystemInfo info = source.GetSystemInfo();
  char text[512];
  // Addresses are padded to 16 hex digits and everything else is decimal; the format is part of
  // what gets hashed.
  std::snprintf(text, sizeof(text),
                "%u,%u,%u,%016" PRIX64 ",%016" PRIX64 ",%" PRIu64 ",%u,%u,%u,%u,%u;", info.processor_architecture,
                info.reserved, info.page_size, info.minimum_application_address, info.maximum_application_address,
                info.active_processor_mask, info.number_of_processors, info.processor_type,
                info.allocation_granularity, info.processor_level, info.processor_revision);
  return text;
}

// The leaf is printed unsigned and the registers signed: leaf 0x80000002 starts with
// "2147483650=", and a register of 0xFFFFFFFF becomes -1.
std::string LeafText(uint32_t leaf, const CpuidRegisters& registers) {
  char text[96];
  std::snprintf(text, sizeof(text), "%u=%d-%d-%d-%d;", leaf, static_cast<int32_t>(registers.eax),
                static_cast<int32_t>(registers.ebx), static_cast<int32_t>(registers.ecx),
                static_cast<int32_t>(registers.edx));
  return text;
}

template <size_t N>
bool Contains(const uint32_t (&leaves)[N], uint32_t leaf) {
  for (uint32_t listed : leaves) {
    if (listed == leaf) {
      return true;
    }
  }
  return false;
}

std::string IdentificationPart(HardwareSource& source) {
  std::unique_ptr<ProcessorIdentification> processor = source.OpenProcessorIdentification();
  if (!processor) {
    return "";
  }
  std::string part;
  // Leaf 0 returns the highest standard leaf in eax. It bounds the loop below and is then zeroed,
  // so the limit itself does not enter the text.
  CpuidRegisters first = processor->Read(0, 0);
  uint32_t highest = first.eax;
  first.eax = 0;
  part += LeafText(0, first);
  // The test against 0 ends the loop if the counter wraps after a highest leaf of 0xFFFFFFFF.
  for (uint32_t leaf = 1; leaf != 0 && leaf <= highest; ++leaf) {
    if (Contains(kSkippedStandardLeaves, leaf)) {
      continue;
    }
    CpuidRegisters registers = processor->Read(leaf, 0);
    // The low byte differs from core to core: 0x123 and 0x105 both become 0x100.
    if (leaf == kTopologyLeaf) {
      registers.edx &= ~uint32_t{0xFF};
    }
    part += LeafText(leaf, registers);
  }
  // Listed leaves above this limit are skipped: with 0x80000008, the last two are not written.
  uint32_t highest_extended = processor->Read(kFirstExtendedLeaf, 0).eax;
  // Only the listed leaves are written, so only they are read.
  for (uint32_t leaf : kWrittenExtendedLeaves) {
    if (leaf <= highest_extended) {
      part += LeafText(leaf, processor->Read(leaf, 0));
    }
  }
  return part;
}

}  // namespace

// The system information part is never empty, so this text is not either, and GetCPUId needs no
// fallback.
std::string RawProcessorText(HardwareSource& source) {
  return RegistryPart(source) + SystemInfoPart(source) + IdentificationPart(source);
}

}  // namespace tarvo::hardware
