/*
 * Adds and removes a machine's serial ports on an operator's command. Run checks the name, opens
 * the SERIALCOMM key and looks for the value that already names the port; both commands turn on
 * that one lookup. An add publishes the link to the tty, writes the value and posts the arrival,
 * while a remove deletes the value, withdraws the link and posts the removal. No state is kept
 * here between calls: the registry and the links hold it.
 */
#include "platform/kernel/host/SerialPorts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/registry/Registry.h"
#include "platform/serial/MachinePorts.h"
#include "platform/text/Unicode.h"

namespace ksim::serial_ports {
namespace {

namespace registry = platform::registry;

constexpr char16_t kSerialComm[] = u"HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr char16_t kDevicePrefix[] = u"\\Device\\Serial";
// GUID_DEVINTERFACE_COMPORT {86E0D1E0-8089-11D0-9CE4-08003E301F73}.
constexpr Guid kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kAlreadyExists = 183;
constexpr size_t kLongestName = 32;

// The name becomes a link's name and part of an interface path, so slashes, dots and blanks are
// refused: "COM3" passes, "../x" does not.
bool IsPortName(const std::string& name) {
  return !name.empty() && name.size() <= kLongestName && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

bool IsTty(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a carrier or a pipe's other end, and O_NOCTTY keeps
  // the tty from becoming the host's controlling terminal.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool tty = isatty(fd);
  close(fd);
  return tty;
}

// The SERIALCOMM value of a real port named `port`, or empty.
std::u16string ValueOf(const registry::Key& key, const std::u16string& port) {
  std::vector<registry::ValueInfo> values;
  key.EnumValues(values);
  for (const registry::ValueInfo& value : values) {
    if (value.name.rfind(kDevicePrefix, 0) == 0 && registry::TextFromData(value.data) == port) return value.name;
  }
  return {};
}

// The lowest "\Device\SerialN" no value takes.
std::u16string FreeValue(const registry::Key& key) {
  std::vector<registry::ValueInfo> values;
  key.EnumValues(values);
  std::set<std::u16string> taken;
  for (const registry::ValueInfo& value : values) taken.insert(value.name);
  // With Serial0 and Serial2 taken this gives Serial1, so a removed port's number is used again.
  for (int number = 0;; ++number) {
    std::u16string name = kDevicePrefix + platform::text::Utf8ToUtf16(std::to_string(number));
    if (!taken.count(name)) return name;
  }
}

void Announce(DeviceNotices& notices, uint32_t event, const std::u16string& port) {
  notices.Post({event, kComPortInterface, u"\\\\?\\" + port});
}

}  // namespace

bool IsCommand(const std::vector<std::string>& words) {
  return (words.size() == 3 && words[0] == "serial-add") || (words.size() == 2 && words[0] == "serial-remove");
}

// Call this only with words that IsCommand accepts: words[1], and words[2] for an add, are read
// without a size check.
uint32_t Run(const std::vector<std::string>& words, DeviceNotices& notices, std::string* text) {
  const std::string& name = words[1];
  if (!IsPortName(name)) {
    *text = "not a port name: " + name + "\n";
    return kInvalidParameter;
  }
  const std::u16string port = platform::text::Utf8ToUtf16(name);
  registry::Key key;
  if (registry::Key::Create(registry::Hive::kLocalMachine, kSerialComm, registry::KEY_ALL_ACCESS, key) !=
      registry::ERROR_SUCCESS) {
    *text = "SERIALCOMM cannot be written\n";
    return kInvalidParameter;
  }
  const std::u16string value = ValueOf(key, port);
  if (words[0] == "serial-remove") {
    if (value.empty()) {
      *text = "no serial port " + name + "\n";
      return kFileNotFound;
    }
    key.DeleteValue(value);
    platform::serial::machine_ports::Withdraw(name, platform::serial::machine_ports::LinkTarget(name));
    Announce(notices, DeviceNotice::kDeviceRemoveComplete, port);
    *text = "removed " + name + "\n";
    return kSuccess;
  }
  const std::string& tty = words[2];
  if (!IsTty(tty)) {
    *text = "not a tty: " + tty + "\n";
    return kInvalidParameter;
  }
  // A name already in the registry is refused before Publish runs, so the existing port's link is
  // not touched.
  if (!value.empty() || !platform::serial::machine_ports::Publish(name, tty)) {
    *text = "the port name is taken: " + name + "\n";
    return kAlreadyExists;
  }
  // Written only once the link is published, so a refused name leaves no value behind; the notice
  // comes last, when a listener can find both.
  key.SetString(FreeValue(key), port);
  Announce(notices, DeviceNotice::kDeviceArrival, port);
  *text = "added " + name + "\n";
  return kSuccess;
}

}  // namespace ksim::serial_ports
