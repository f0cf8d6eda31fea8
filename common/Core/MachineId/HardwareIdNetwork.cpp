/*
 * Lists the addresses of the machine's network adapters, leaving out those the registry shows to
 * be virtual or plugged in. RawAdapterText gets the adapter list, asks PhysicalAdapters for a map
 * built from the network class key, and drops an adapter only if the map says it is not physical.
 * What is left is sorted and freed of duplicates, so the order in which the system reports
 * adapters does not change the text.
 */
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "common/Core/MachineId/HardwareRawTexts.h"
#include "common/Core/Tools.h"

namespace tarvo::hardware {
namespace {

using platform::hardware::AdapterList;
using platform::hardware::AdapterListStatus;
using platform::hardware::HardwareSource;
using platform::hardware::RegistryValue;

constexpr uint32_t kAdapterBufferSize = 0x2C00;
constexpr char16_t kNetworkClassKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr uint32_t kMaxSubkeys = 1024;
constexpr size_t kSubkeyNameBuffer = 256;
constexpr size_t kMaxValueSize = 1024;

// A usable REG_SZ whose size in bytes lies strictly between the bounds.
std::optional<std::u16string> SizedString(const std::optional<RegistryValue>& value, size_t above) {
  // Sizes are in bytes with the terminator: with a lower bound of 4, "a" (4 bytes) is refused and
  // "p\" (6 bytes) is accepted.
  if (!value || value->kind != platform::hardware::kRegSz || value->data.size() <= above ||
      value->data.size() >= kMaxValueSize) {
    return std::nullopt;
  }
  return RegistryText(*value);
}

// The prefix must be lower case and count must not exceed either length. Only ASCII letters are
// folded.
bool StartsWithNoCase(const std::u16string& text, const char* prefix, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') {
      c = static_cast<char16_t>(c - u'A' + u'a');
    }
    if (c != static_cast<char16_t>(prefix[i])) {
      return false;
    }
  }
  return true;
}

// Adapters that the bus enumerates (PCI, and Hyper-V's VMBus in virtual
// machines) are the machine's own; anything else is software or plugged in.
bool IsPhysicalComponent(const std::u16string& component_id) {
  // A backslash in front would give a count of 0, and comparing nothing always matches. Otherwise
  // the shorter of bus name and prefix decides: "pcie\x" is compared on three characters and
  // "pc\x" on two, and both match.
  size_t backslash = component_id.find(u'\\');
  if (backslash == std::u16string::npos || backslash == 0) {
    return false;
  }
  return StartsWithNoCase(component_id, "pci", std::min<size_t>(backslash, 3)) ||
         StartsWithNoCase(component_id, "vmbus", std::min<size_t>(backslash, 5));
}

// Adapter identifier -> physical, from the network adapter class.
std::map<std::string, bool> PhysicalAdapters(HardwareSource& source) {
  // An empty map makes RawAdapterText keep every adapter.
  std::map<std::string, bool> physical;
  auto class_key = source.OpenMachineKey(kNetworkClassKey);
  if (!class_key) {
    return physical;
  }
  for (uint32_t index = 0; index < kMaxSubkeys; ++index) {
    auto name = class_key->EnumerateSubkey(index);
    // A missing or overlong name ends the enumeration, while an empty name or an unreadable entry
    // is only skipped.
    if (!name || name->size() >= kSubkeyNameBuffer) {
      break;
    }
    if (name->empty()) {
      continue;
    }
    auto entry = source.OpenMachineKey(std::u16string(kNetworkClassKey) + u"\\" + *name);
    if (!entry) {
      continue;
    }
    // An entry without a usable component id stays out of the map, so its adapter is kept as
    // unknown.
    auto component_id = SizedString(entry->QueryValue(u"ComponentId"), 4);
    if (!component_id) {
      continue;
    }
    auto instance_id = SizedString(entry->QueryValue(u"NetCfgInstanceId"), 1);
    if (instance_id) {
      // The key must equal the adapter's name exactly, including case.
      physical[Core::Tools::Utf16StringToUtf8(*instance_id)] = IsPhysicalComponent(*component_id);
    }
  }
  return physical;
}

std::string AddressText(const std::vector<uint8_t>& address) {
  std::string text;
  for (uint8_t byte : address) {
    char hex[4];
    std::snprintf(hex, sizeof(hex), "%02x", byte);
    if (!text.empty()) text += '-';
    text += hex;
  }
  return text;
}

}  // namespace

std::string RawAdapterText(HardwareSource& source) {
  AdapterList list = source.GetAdaptersInfo(kAdapterBufferSize);
  if (list.status == AdapterListStatus::kBufferOverflow) {
    // A machine with many virtual adapters (containers, VPNs) must not lose
    // its physical addresses: ask again with the size the list needs.
    list = source.GetAdaptersInfo(list.required_size);
  }
  // Also catches a second overflow, when the list grew between the two calls.
  if (list.status != AdapterListStatus::kSuccess) {
    return "";
  }
  std::map<std::string, bool> physical = PhysicalAdapters(source);
  std::set<std::string> addresses;
  for (const auto& adapter : list.adapters) {
    // Not in the map means unknown, and unknown adapters are kept.
    auto entry = physical.find(adapter.name);
    if (entry == physical.end() || entry->second) {
      addresses.insert(AddressText(adapter.address));
    }
  }
  std::string text;
  for (const std::string& address : addresses) {
    text += address + ";";
  }
  return text;
}

}  // namespace tarvo::hardware
