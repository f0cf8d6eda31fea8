// The machine's serial ports: SERIALCOMM names them (its values are device
// names such as "\Device\Serial0", its data the port names), the Ports class
// devices give their friendly names.

#include <map>
#include <memory>
#include <string>

#include "common/Core/Tools.h"
#include "platform/devnodes/DeviceNodes.h"
#include "platform/registry/Registry.h"
#include "platform/text/Unicode.h"
#include "tolmusb/win/notes/Notifications.h"

namespace tarvo::USB {
namespace {

constexpr char16_t kSerialComm[] = u"HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr char16_t kPortsClass[] = u"{4D36E978-E325-11CE-BFC1-08002BE10318}";
constexpr char16_t kVirtualValue[] = u"VSerial";
constexpr char16_t kVirtualDriverIds[] = u"TOL";  // the virtual serial driver's "TOLMSERIAL" ids
constexpr size_t kLongestText = 256;
// Bits, not plain values: a port named by both kinds of SERIALCOMM value gets 1 | 2 = 3, which
// equals neither constant. It therefore passes the virtual-only test below and is still reported
// as also virtual.
constexpr int kReal = 1;
constexpr int kVirtual = 2;

}  // namespace

void EnumerateComPorts(DeviceMap& devices) {
  namespace registry = platform::registry;
  std::map<std::u16string, int> flags;
  std::map<std::u16string, std::u16string> friendly;
  registry::Key key;
  if (registry::Key::Open(registry::Hive::kLocalMachine, kSerialComm, registry::KEY_READ, key) ==
      registry::ERROR_SUCCESS) {
    std::vector<registry::ValueInfo> values;
    key.EnumValues(values);
    for (const registry::ValueInfo& value : values) {
      // A name or data past the buffers ends the enumeration.
      if (value.name.size() > kLongestText || value.data.size() > kLongestText) break;
      const std::u16string port = registry::TextFromData(value.data);
      const bool is_virtual = value.name.find(kVirtualValue) != std::u16string::npos;
      flags[port] |= is_virtual ? kVirtual : kReal;
      // The port's own name is the default until a Ports node supplies a better one. A port with
      // only virtual values gets no entry here, and that is what keeps it out of the final list.
      if (!is_virtual) friendly[port] = port;
    }
  }
  if (flags.empty()) return;
  for (const std::u16string& node : platform::devnodes::NodesOfClass(kPortsClass)) {
    const std::u16string port = platform::devnodes::NodeText(node, u"PortName", true);
    auto flag = flags.find(port);
    // Ports that SERIALCOMM does not name are skipped, so a node left from a device that is gone
    // adds nothing. Whatever passes has the real bit set and thus already has an entry in
    // `friendly` to overwrite.
    if (port.empty() || flag == flags.end() || flag->second == kVirtual) continue;
    const std::u16string hardware_id = platform::devnodes::NodeText(node, u"HardwareID");
    // Three characters are compared, so "TOLMSERIAL\Port" gives "TOL" and the port keeps its plain
    // name.
    if (platform::text::AsciiUpper(hardware_id.substr(0, 3)) == kVirtualDriverIds) continue;
    friendly[port] = platform::devnodes::NodeText(node, u"FriendlyName");
  }
  for (const auto& [port, name] : friendly) {
    auto device = std::make_shared<COM::Device>();
    const std::string port_name = Core::Tools::Utf16StringToUtf8(port);
    // Each port in `friendly` has the real bit, so its flags are 1 or 3 and the last argument is
    // true just for 3.
    device->SetProperties(port_name, port_name, Core::Tools::Utf16StringToUtf8(name), "", "", "", flags[port] != kReal);
    devices[device->GetLocation()] = device;
  }
}

}  // namespace tarvo::USB
