#include "platform/hardware/LinuxNetwork.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace platform::hardware {
namespace {

constexpr uint64_t kLoopbackType = 772;  // ARPHRD_LOOPBACK
constexpr size_t kMaxAddressLength = 8;

std::vector<std::string> Interfaces(const LinuxFiles& files) {
  std::vector<std::string> names;
  for (const std::string& name : files.List("/sys/class/net")) {
    if (files.Exists("/sys/class/net/" + name + "/type")) {
      names.push_back(name);
    }
  }
  return names;
}

std::vector<uint8_t> ParseAddress(const std::string& text, size_t length) {
  std::vector<uint8_t> address;
  size_t wanted = std::min(length, kMaxAddressLength);
  for (size_t i = 0; i < text.size() && address.size() < wanted; i += 3) {
    address.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
  }
  return address;
}

std::string HexField(const LinuxFiles& files, const std::string& path, int digits) {
  unsigned long value = static_cast<unsigned long>(files.ReadNumber(path, 16).value_or(0));
  char text[16];
  std::snprintf(text, sizeof(text), "%0*lx", digits, value);
  return text;
}

// Subkeys are named "0000", "0001", ...; an index past four digits keeps them all.
std::string SubkeyName(size_t index) {
  std::string name = std::to_string(index);
  return name.size() < 4 ? std::string(4 - name.size(), '0') + name : name;
}

}  // namespace

AdapterList ReadAdapterList(const LinuxFiles& files, uint32_t buffer_size) {
  AdapterList list;
  for (const std::string& name : Interfaces(files)) {
    std::string folder = "/sys/class/net/" + name;
    if (files.ReadNumber(folder + "/type").value_or(0) == kLoopbackType) {
      continue;
    }
    NetworkAdapter adapter;
    adapter.name = name;
    size_t length = files.ReadNumber(folder + "/addr_len").value_or(0);
    adapter.address = ParseAddress(files.ReadTrimmed(folder + "/address").value_or(""), length);
    list.adapters.push_back(std::move(adapter));
  }
  list.required_size = static_cast<uint32_t>(list.adapters.size()) * kAdapterInfoSize;
  if (list.adapters.empty()) {
    list.status = AdapterListStatus::kNoData;
  } else if (list.required_size > buffer_size) {
    list.status = AdapterListStatus::kBufferOverflow;
    list.adapters.clear();
  } else {
    list.status = AdapterListStatus::kSuccess;
  }
  return list;
}

std::string ComponentIdOf(const LinuxFiles& files, const std::string& interface) {
  auto device = files.Resolve("/sys/class/net/" + interface + "/device");
  if (!device) {
    auto uevent = files.Read("/sys/class/net/" + interface + "/uevent").value_or("");
    auto kind = uevent.find("DEVTYPE=");
    return "root\\" + (kind == std::string::npos ? std::string("net") : Trim(uevent.substr(kind + 8, uevent.find('\n', kind) - kind - 8)));
  }
  std::string bus = files.SubsystemOf(*device);
  if (bus == "virtio") {
    device = std::filesystem::path(*device).parent_path().string();
    bus = files.SubsystemOf(*device);
  }
  if (bus == "pci") {
    return "pci\\ven_" + HexField(files, *device + "/vendor", 4) + "&dev_" + HexField(files, *device + "/device", 4) +
           "&subsys_" + HexField(files, *device + "/subsystem_device", 4) +
           HexField(files, *device + "/subsystem_vendor", 4) + "&rev_" + HexField(files, *device + "/revision", 2);
  }
  if (bus == "usb") {
    // The interface's parent is the USB device with the ids.
    std::string usb_device = files.Exists(*device + "/idVendor") ? *device : std::filesystem::path(*device).parent_path().string();
    return "usb\\vid_" + HexField(files, usb_device + "/idVendor", 4) + "&pid_" + HexField(files, usb_device + "/idProduct", 4);
  }
  if (bus == "vmbus") {
    return "vmbus\\" + files.ReadTrimmed(*device + "/class_id").value_or("");
  }
  return (bus.empty() ? std::string("unknown") : bus) + "\\" + std::filesystem::path(*device).filename().string();
}

std::unique_ptr<StaticHardwareKey> MakeNetworkClassKey(const LinuxFiles& files) {
  auto key = std::make_unique<StaticHardwareKey>();
  size_t count = Interfaces(files).size();
  for (size_t index = 0; index < count; ++index) {
    std::string name = SubkeyName(index);
    key->AddSubkey(std::u16string(name.begin(), name.end()));
  }
  return key;
}

std::unique_ptr<StaticHardwareKey> MakeNetworkAdapterKey(const LinuxFiles& files, const std::u16string& subkey) {
  auto interfaces = Interfaces(files);
  for (size_t index = 0; index < interfaces.size(); ++index) {
    std::string name = SubkeyName(index);
    if (subkey != std::u16string(name.begin(), name.end())) {
      continue;
    }
    auto key = std::make_unique<StaticHardwareKey>();
    std::string component = ComponentIdOf(files, interfaces[index]);
    key->SetString(u"ComponentId", std::u16string(component.begin(), component.end()));
    key->SetString(u"NetCfgInstanceId", std::u16string(interfaces[index].begin(), interfaces[index].end()));
    return key;
  }
  return nullptr;
}

}  // namespace platform::hardware
