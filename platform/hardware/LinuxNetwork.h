#pragma once

#include <memory>
#include <string>

#include "platform/hardware/HardwareKeys.h"
#include "platform/hardware/LinuxFiles.h"

namespace platform::hardware {

// The network adapter class key, as the identity reads it.
inline constexpr char16_t kNetworkClassKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

// Every interface of /sys/class/net but loopback, named by its interface
// name, with its hardware address (at most 8 bytes).
AdapterList ReadAdapterList(const LinuxFiles& files, uint32_t buffer_size);

// The class key: one subkey "0000", "0001", ... per interface, in name
// order.
std::unique_ptr<StaticHardwareKey> MakeNetworkClassKey(const LinuxFiles& files);
// The subkey of one interface: "NetCfgInstanceId" is the interface name,
// "ComponentId" names the bus that enumerates it (see ComponentIdOf);
// nullptr when there is no such subkey.
std::unique_ptr<StaticHardwareKey> MakeNetworkAdapterKey(const LinuxFiles& files, const std::u16string& subkey);

// "pci\ven_8086&dev_100e&subsys_001e8086&rev_02" for an adapter on PCI,
// "vmbus\{...}" on Hyper-V, "usb\vid_...&pid_..." on USB, "<bus>\<device>"
// on other buses, "root\<kind>" for an interface without a device (bridge,
// veth, tunnel). A virtio adapter is named after its transport, which is
// what a Windows guest sees.
std::string ComponentIdOf(const LinuxFiles& files, const std::string& interface);

}  // namespace platform::hardware
