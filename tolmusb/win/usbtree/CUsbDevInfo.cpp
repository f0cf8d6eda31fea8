/*
 * Builds a tree of the USB hubs and ports present on the machine and fills a map with a record for
 * each connected device that is not a hub. Enumerate goes from the host controllers to their root
 * hubs, and from there EnumerateHub, EnumerateHubPorts and EnumeratePort call each other down
 * through nested hubs, extending a location text at each level. Everything is learned through
 * device control requests: plain ones to controllers, overlapped ones to hubs. The name lookups at
 * the end use the same requests, either on a tree built for the one call or on a hub handle the
 * caller has open. Product texts are shared by all trees of the process under a lock.
 */
#include "tolmusb/win/usbtree/CUsbDevInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "platform/devnodes/ConfigManager.h"
#include "platform/devnodes/DeviceNodes.h"
#include "platform/text/Unicode.h"
#include "platform/win32/DeviceIo.h"
#include "tolmusb/win/devices/UsbVendorNames.h"
#include "tolmusb/win/devices/WinDevice.h"

namespace win = platform::win32;

namespace {

// The same value as the node information code below; which question it asks depends on whether the
// handle is a controller's or a hub's.
constexpr win::DWORD kGetRootHubName = 0x220408;
constexpr win::DWORD kGetNodeInformation = 0x220408;
constexpr win::DWORD kGetNodeConnectionInformation = 0x22040C;
constexpr win::DWORD kGetDescriptorFromNodeConnection = 0x220410;
constexpr win::DWORD kGetNodeConnectionName = 0x220414;
constexpr win::DWORD kGetNodeConnectionDriverKeyName = 0x220420;
constexpr win::DWORD kGetHcdDriverKeyName = 0x220424;
constexpr win::DWORD kGetNodeConnectionInformationEx = 0x220448;

constexpr char16_t kHostControllerInterface[] = u"{3ABF6F2D-71C4-462A-8A92-1E6861E6AF27}";
constexpr char16_t kHubInterface[] = u"{F18A0E88-C30C-11D0-8815-00A0C906BED8}";
constexpr char16_t kUsbClass[] = u"{36FC9E60-C465-11CF-8056-444553540000}";
constexpr int kDosControllers = 10;

// USB_NODE_CONNECTION_INFORMATION_EX and room for 30 pipes.
constexpr size_t kConnectionBufferSize = 365;
// The fixed part, which ends with the four status bytes (31 + 4 = 35). The pipes follow at 11
// bytes each: 35 + 30 * 11 = 365.
constexpr size_t kConnectionInformationSize = 35;
constexpr size_t kDescriptorOffset = 4;
constexpr size_t kIsHubOffset = 24;
constexpr size_t kAddressOffset = 25;
constexpr size_t kStatusOffset = 31;
constexpr size_t kNodeInformationSize = 76;
// Four bytes of node type come first, then the hub descriptor, whose third byte is the port count:
// 4 + 2 = 6.
constexpr size_t kPortCountOffset = 6;
// The port number (4 bytes) and a setup packet (8 bytes) whose value, index and length fields lie
// at 6, 8 and 10. The descriptor is answered right after them.
constexpr size_t kDescriptorRequestSize = 12;
// A descriptor gives its own length in one byte, so 255 bytes hold the longest one.
constexpr size_t kStringRequestSize = kDescriptorRequestSize + 255;
constexpr size_t kConfigRequestSize = 1024;
constexpr uint16_t kEnglish = 0x0409;
constexpr uint8_t kStringType = 3;
constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kHubClass = 9;
constexpr win::DWORD kConnectionWaitMs = 500;
constexpr win::DWORD kConfigWaitMs = 300;
constexpr int kNameModeProduct = 0;
constexpr int kNameModeDriverKey = 1;
constexpr int kNameModeIds = 2;

// Low byte first, as USB descriptors store it: the bytes 34 12 read as 0x1234.
uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
// Copied rather than cast, because fields such as the status at offset 31 are not aligned.
uint32_t Get32(const uint8_t* at) {
  uint32_t value;
  memcpy(&value, at, sizeof(value));
  return value;
}
void Put16(uint8_t* at, uint16_t value) { memcpy(at, &value, sizeof(value)); }
void Put32(uint8_t* at, uint32_t value) { memcpy(at, &value, sizeof(value)); }

// `format` must take exactly one int. Text beyond 31 characters would be cut.
std::u16string Format(const char* format, int number) {
  char text[32];
  snprintf(text, sizeof(text), format, number);
  return tarvo::Core::Tools::Utf8StringToUtf16(text);
}

std::string Narrow(const std::u16string& text) { return tarvo::Core::Tools::Utf16StringToUtf8(text); }

// UTF-16 characters up to the first terminator.
std::u16string TextAt(const uint8_t* at, size_t bytes) {
  // An odd last byte is dropped by the division. Without a terminator, find gives npos and the
  // whole text is kept.
  std::u16string text(bytes / 2, u'\0');
  memcpy(text.data(), at, text.size() * 2);
  return text.substr(0, text.find(u'\0'));
}

// The product texts read once per vendor and product, for the whole process.
class ProductTexts {
 public:
  // Leaves `text` as it was when the key is not known.
  bool Find(uint32_t key, std::u16string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = texts_.find(key);
    if (found == texts_.end()) return false;
    text = found->second;
    return true;
  }
  void Store(uint32_t key, const std::u16string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    texts_[key] = text;
  }

 private:
  std::mutex lock_;
  std::map<uint32_t, std::u16string> texts_;
};

// Built at the first call; the language makes that initialisation happen once even when threads
// arrive together.
ProductTexts& Cache() {
  // Never destroyed: the device watch may still be enumerating while the
  // process's static objects are destroyed at its exit.
  static ProductTexts* cache = new ProductTexts;
  return *cache;
}

// Owns one handle and closes it at the end of the scope. It cannot be copied, as two owners would
// close the same handle twice.
class OpenDevice {
 public:
  explicit OpenDevice(win::HANDLE handle) : handle_(handle) {}
  ~OpenDevice() {
    if (valid()) win::CloseHandle(handle_);
  }
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;
  // Both null and INVALID_HANDLE_VALUE count as not open; CreateFileW reports failure with the
  // latter.
  bool valid() const { return handle_ && handle_ != win::INVALID_HANDLE_VALUE; }
  win::HANDLE get() const { return handle_; }

 private:
  win::HANDLE handle_;
};

// `overlapped` must be the same here and in every Control call on the handle: a handle opened for
// overlapped work needs an OVERLAPPED with each request.
win::HANDLE Open(const std::u16string& path, bool overlapped) {
  return win::CreateFileW(path.c_str(), win::GENERIC_WRITE, 2 /* FILE_SHARE_WRITE */, nullptr, win::OPEN_EXISTING,
                          overlapped ? win::FILE_FLAG_OVERLAPPED : 0, nullptr);
}

// One request, waited for: overlapped with an event of its own on a handle
// opened for it (at most `wait_ms`, then cancelled and waited out), plain
// otherwise. `pended_too_long` tells a request that ran out of time.
bool Control(win::HANDLE device, bool overlapped, win::DWORD code, void* buffer, win::DWORD input_length,
             win::DWORD output_length, win::DWORD* returned, win::DWORD wait_ms = win::INFINITE,
             bool* pended_too_long = nullptr) {
  *returned = 0;
  // `wait_ms` has no effect on this path; the call returns when the driver is done.
  if (!overlapped) {
    return win::DeviceIoControl(device, code, buffer, input_length, buffer, output_length, returned, nullptr) != 0;
  }
  // Manual reset, so the signal is still set after the wait below when GetOverlappedResult looks
  // at the same event.
  win::HANDLE event = win::CreateEventW(nullptr, 1, 0, nullptr);
  if (!event) return false;
  win::OVERLAPPED request{};
  request.hEvent = event;
  bool ok = win::DeviceIoControl(device, code, buffer, input_length, buffer, output_length, returned, &request) != 0;
  // Any other error is final. A request that completes at once has already set `returned` and
  // needs no wait.
  if (!ok && win::GetLastError() == win::ERROR_IO_PENDING) {
    if (win::WaitForSingleObject(event, wait_ms) == win::WAIT_OBJECT_0) {
      ok = win::GetOverlappedResult(device, &request, returned, 1) != 0;
    } else {
      if (pended_too_long) *pended_too_long = true;
      win::CancelIoEx(device, &request);
      // The driver may write to `request` and `buffer` until the cancelled request has ended, and
      // both can be gone once this function returns. An answer that arrives during the cancel is
      // still counted as failed.
      win::GetOverlappedResult(device, &request, returned, 1);
      ok = false;
    }
  }
  win::CloseHandle(event);
  return ok;
}

// A port's name query: the needed length from a 10-byte answer, then the
// text after the port number and the length. An answer shorter than it
// said is dropped rather than cut.
std::u16string PortName(win::HANDLE hub, win::DWORD code, int port, const char* what) {
  // Four bytes of port number, four of length and room for one character. Input and output share
  // the buffer, so the port is written again into the larger one.
  uint8_t small[10] = {};
  Put32(small, static_cast<uint32_t>(port));
  win::DWORD returned = 0;
  if (!Control(hub, true, code, small, sizeof(small), sizeof(small), &returned) || returned < 8) return {};
  const uint32_t needed = Get32(small + 4);
  // The length counts the 8 bytes before the text: "AB" with its terminator needs 8 + 6 = 14. Ten
  // or less leaves room for one character at most and is taken as no name; the upper bound limits
  // what is allocated on the driver's word.
  if (needed <= sizeof(small) || needed > 0x10000) return {};
  std::vector<uint8_t> buffer(needed);
  Put32(buffer.data(), static_cast<uint32_t>(port));
  if (!Control(hub, true, code, buffer.data(), needed, needed, &returned)) return {};
  if (returned < needed) {
    TARVO_LOGGER(logger);
    logger.Warning("port %d answered its %s short (%u of %u bytes); left out", port, what, returned, needed);
    return {};
  }
  return TextAt(buffer.data() + 8, returned - 8);
}

// "USB#ROOT_HUB20#0#{guid}" names the node "USB\ROOT_HUB20\0"; empty
// for a name of fewer parts.
std::u16string InstanceOfLink(const std::u16string& link) {
  std::u16string instance;
  size_t start = 0;
  for (int part = 0; part < 3; ++part) {
    const size_t end = link.find(u'#', start);
    // Each of the three parts must be closed by a '#', so "USB#ROOT_HUB20#0" with nothing after it
    // also gives an empty result.
    if (end == std::u16string::npos) return {};
    instance += (part ? u"\\" : u"") + link.substr(start, end - start);
    start = end + 1;
  }
  return instance;
}

}  // namespace

void CUsbDevInfo::Enumerate(tarvo::DeviceMap& devices) {
  Clear();
  // The map is rebuilt, not merged, so devices unplugged since the last call do not stay in it.
  devices.clear();
  EnumerateHostControllers(devices);
}

void CUsbDevInfo::EnumerateHostControllers(tarvo::DeviceMap& devices) {
  // Advances only when a root hub is accepted. Controllers that cannot be opened, or that turn up
  // a second time, use no number, so the locations run USBPORT/1, USBPORT/2 without gaps.
  int number = 1;
  auto controller = [&](const std::u16string& path) {
    OpenDevice hcd(Open(path, false));
    if (hcd.valid() && EnumerateRootHub(hcd.get(), number, devices)) ++number;
  };
  for (const std::u16string& path : platform::devnodes::PresentInterfacePaths(kHostControllerInterface)) {
    controller(path);
  }
  // A controller may be reachable by its interface path and by its HCD name too. The second time,
  // EnumerateRootHub finds its driver key known and adds nothing.
  for (int index = 0; index < kDosControllers; ++index) controller(Format("\\\\.\\HCD%d", index));
}

bool CUsbDevInfo::EnumerateRootHub(Handle hcd, int number, tarvo::DeviceMap& devices) {
  const std::u16string hub_name = GetHcdString(hcd, kGetRootHubName);
  if (hub_name.empty()) return false;
  const std::u16string controller_key = GetHcdString(hcd, kGetHcdDriverKeyName);
  const std::u16string driver_key = GetRootHubDriverKeyName(hub_name, controller_key);
  // The driver key is what tells root hubs apart, so a hub without one is left out.
  if (driver_key.empty() || IsRootHubKnown(driver_key)) return false;
  // The result is not needed: EnumerateHub adds its node before it opens the hub, so even a root
  // hub that cannot be opened is known from here on and keeps its number.
  EnumerateHub(hub_name, driver_key, MakeLocation(number), devices);
  return true;
}

bool CUsbDevInfo::IsRootHubKnown(const std::u16string& driver_key) const {
  // Root hubs are direct children of the object being enumerated, so one level is enough. The keys
  // are compared exactly, case included.
  return std::any_of(children_.begin(), children_.end(),
                     [&driver_key](const auto& known) { return known->driver_key_ == driver_key; });
}

// The driver key in the root hub's "Enum" key; when that has none, the
// driver key of the hub whose parent is the controller `controller_key`.
std::u16string CUsbDevInfo::GetRootHubDriverKeyName(const std::u16string& hub_name,
                                                    const std::u16string& controller_key) {
  std::u16string driver_key = platform::devnodes::DriverKeyOfInstance(InstanceOfLink(hub_name));
  if (!driver_key.empty() || controller_key.empty()) return driver_key;
  const std::vector<platform::devnodes::PresentNode> nodes = platform::devnodes::PresentNodes();
  // Instance paths are compared without regard to ASCII case, since the link and the node may
  // spell them differently. The pointer returned points into `nodes` and lives as long as it does.
  auto node_of = [&nodes](const std::u16string& instance) -> const platform::devnodes::PresentNode* {
    if (instance.empty()) return nullptr;
    const std::u16string wanted = platform::text::AsciiUpper(instance);
    for (const auto& node : nodes) {
      if (platform::text::AsciiUpper(node.instance_path) == wanted) return &node;
    }
    return nullptr;
  };
  for (const std::u16string& path : platform::devnodes::PresentInterfacePaths(kHubInterface)) {
    // An interface path starts with the four characters "\\?\", which are not part of the
    // instance. The min keeps substr from throwing on a shorter path.
    const auto* hub = node_of(InstanceOfLink(path.substr(std::min<size_t>(path.size(), 4))));
    const auto* parent = hub ? node_of(hub->parent_path) : nullptr;
    if (parent && !hub->driver_key.empty() && parent->driver_key == controller_key) return hub->driver_key;
  }
  return {};
}

// A controller's name query: the needed length from a 6-byte answer, then
// the text after the length.
std::u16string CUsbDevInfo::GetHcdString(Handle hcd, uint32_t code) {
  uint8_t small[6] = {};
  win::DWORD returned = 0;
  if (!Control(hcd, false, code, small, sizeof(small), sizeof(small), &returned) || returned < 4) return {};
  const uint32_t needed = Get32(small);
  // The length includes its own four bytes, so 4 or less means no text.
  if (needed <= 4 || needed > 0x10000) return {};
  std::vector<uint8_t> buffer(needed);
  if (!Control(hcd, false, code, buffer.data(), needed, needed, &returned) || returned <= 4) return {};
  return TextAt(buffer.data() + 4, returned - 4);
}

std::u16string CUsbDevInfo::MakeLocation(int number) { return Format("USBPORT/%d", number); }

// Port 3 of the hub at "USBPORT/1" is "USBPORT/1:3", and port 2 of a hub plugged in there is
// "USBPORT/1:3:2".
std::u16string CUsbDevInfo::MakeLocation(const std::u16string& parent, int port) {
  return parent + Format(":%d", port);
}

CUsbDevInfo* CUsbDevInfo::EnumerateHub(const std::u16string& hub_name, const std::u16string& driver_key,
                                       const std::u16string& location, tarvo::DeviceMap& devices) {
  auto node = std::make_unique<CUsbDevInfo>();
  node->hub_ = 1;
  node->text_ = platform::devnodes::NodeTextByDriverKey(driver_key, u"DeviceDesc");
  node->driver_key_ = driver_key;
  node->location_ = location;
  // Taken before the move: the tree now owns the node, and the node itself stays where it is when
  // `children_` grows.
  CUsbDevInfo* hub = node.get();
  children_.push_back(std::move(node));
  // Open until every port below has been walked, so nested hubs hold one handle per level. On
  // failure the node stays in the tree with its text and driver key but without name or ports, and
  // the caller gets null.
  OpenDevice handle(Open(u"\\\\.\\" + hub_name, true));
  if (!handle.valid()) return nullptr;
  uint8_t information[kNodeInformationSize] = {};
  win::DWORD returned = 0;
  if (!Control(handle.get(), true, kGetNodeInformation, information, sizeof(information), sizeof(information),
               &returned) ||
      returned == 0) {
    return nullptr;
  }
  // The port count is the byte at index 6, so at least seven bytes must have come back.
  if (returned <= kPortCountOffset) {
    TARVO_LOGGER(logger);
    logger.Warning("hub %s answered its node information short (%u bytes)", Narrow(hub_name).c_str(), returned);
    return nullptr;
  }
  // Set only for a hub that has answered, so a name found in the tree belongs to a hub that could
  // be opened. The ports are then walked on the new node, whose location and driver key they take.
  hub->name_ = hub_name;
  hub->EnumerateHubPorts(handle.get(), information[kPortCountOffset], devices);
  return hub;
}

void CUsbDevInfo::EnumerateHubPorts(Handle hub, int port_count, tarvo::DeviceMap& devices) {
  using platform::text::AsciiUpper;
  // Only a hub whose driver key holds the USB class GUID is walked, in either case of letters. One
  // with an empty key stays in the tree without ports.
  if (AsciiUpper(driver_key_).find(AsciiUpper(kUsbClass)) == std::u16string::npos) return;
  // Ports count from 1. A port that gives no connection information gets no node, and the walk
  // goes on with the next.
  for (int port = 1; port <= port_count; ++port) {
    std::vector<uint8_t> connection(kConnectionBufferSize);
    if (!GetConnectionInfoEx(hub, port, connection)) continue;
    EnumeratePort(hub, port, connection.data(), devices);
  }
}

void CUsbDevInfo::EnumeratePort(Handle hub, int port, const uint8_t* connection, tarvo::DeviceMap& devices) {
  const std::u16string location = MakeLocation(location_, port);
  const uint8_t* descriptor = connection + kDescriptorOffset;
  const bool connected = Get32(connection + kStatusOffset) != 0;
  const uint16_t vendor_id = Get16(descriptor + 8);
  const uint16_t product_id = Get16(descriptor + 10);
  std::u16string driver_key;
  std::u16string product;
  // A free port is asked nothing more, so its driver key and product stay empty.
  if (connected) {
    driver_key = GetPortDriverKeyName(hub, port);
    product = GetProductText(hub, port, vendor_id, product_id, descriptor[15]);
  }
  // The product text comes first. Without it, a device with a driver key takes its node's
  // description, one without a key is "Unknown device", and an empty port 3 reads "Port3: Free".
  std::u16string text = product;
  if (driver_key.empty()) {
    if (!connected) {
      text = Format("Port%d: Free", port);
    } else if (product.empty()) {
      text = u"Unknown device";
    }
  } else if (product.empty()) {
    text = platform::devnodes::NodeTextByDriverKey(driver_key, u"DeviceDesc");
    // A description holding this word is blanked, and the device goes on with an empty text.
    if (text.find(u"Quillon") != std::u16string::npos) text.clear();
  }
  // Either sign is enough: the driver's hub flag or device class 9 in the descriptor. A hub gets
  // no device record, and when its name cannot be read it gets no node either.
  if (connection[kIsHubOffset] || descriptor[4] == kHubClass) {
    const std::u16string hub_name = GetPortHubName(hub, port);
    if (!hub_name.empty()) {
      // The port is noted only on a hub that answered, since EnumerateHub returns null otherwise.
      if (CUsbDevInfo* child = EnumerateHub(hub_name, driver_key, location, devices)) child->port_ = port;
    }
    return;
  }
  if (connected) AddDeviceRecord(hub, port, descriptor, text, location, devices);
  auto node = std::make_unique<CUsbDevInfo>();
  node->text_ = text;
  node->driver_key_ = driver_key;
  // For a port that holds no hub, the name is the driver key of the hub it belongs to, not a
  // device path.
  node->name_ = driver_key_;
  node->port_ = port;
  node->location_ = location;
  children_.push_back(std::move(node));
}

void CUsbDevInfo::AddDeviceRecord(Handle hub, int port, const uint8_t* descriptor, const std::u16string& text,
                                  const std::u16string& location, tarvo::DeviceMap& devices) const {
  uint8_t triple[3] = {descriptor[4], descriptor[5], descriptor[6]};
  // Class, subclass and protocol all zero mean that the device leaves its class to its interfaces,
  // so the first interface's values are taken. If the configuration cannot be read the zeros stay.
  if (!triple[0] && !triple[1] && !triple[2]) FillInterfaceClass(GetConfigDescriptor(hub, port), triple);
  const std::u16string serial = GetStringDescriptor(hub, port, descriptor[16], kEnglish, "serial");
  const uint16_t vendor_id = Get16(descriptor + 8);
  auto device = std::make_shared<tarvo::USB::WinDevice>(driver_key_, port);
  device->SetProperties(vendor_id, Get16(descriptor + 10), Get16(descriptor + 12), Narrow(serial), triple[0],
                        triple[1], triple[2], tarvo::USB::GetVendorName(vendor_id), Narrow(text), Narrow(location));
  // One record per location; a later one with the same location replaces the earlier.
  devices[device->GetLocation()] = device;
}

std::u16string CUsbDevInfo::GetProductText(Handle hub, int port, uint16_t vendor_id, uint16_t product_id,
                                           uint8_t product_index) {
  // Vendor 0x1234 and product 0x5678 give 0x12345678. The cast comes before the shift because a
  // 16-bit value would be promoted to int, which a vendor of 0x8000 or more overflows.
  const uint32_t key = static_cast<uint32_t>(vendor_id) << 16 | product_id;
  std::u16string text;
  // A hit saves the request and also serves a device that names no product string itself.
  if (!Cache().Find(key, text) && product_index != 0) {
    text = GetStringDescriptor(hub, port, product_index, kEnglish, "product");
    // Only a text read from a device is kept. After a failed read the next enumeration asks again,
    // and the vendor name used instead is not stored.
    if (!text.empty()) Cache().Store(key, text);
  }
  if (text.empty() && vendor_id != 0) text = tarvo::Core::Tools::Utf8StringToUtf16(tarvo::USB::GetVendorName(vendor_id));
  return text;
}

// The connection information of a port into the caller's buffer: the EX
// form, else, when that fails at once, the older form copied into it.
bool CUsbDevInfo::GetConnectionInfoEx(Handle hub, int port, std::vector<uint8_t>& buffer) {
  TARVO_LOGGER(logger);
  // The caller's buffer must hold kConnectionBufferSize bytes, as that many are offered to the
  // driver whatever the vector's size.
  Put32(buffer.data(), static_cast<uint32_t>(port));
  win::DWORD returned = 0;
  bool pended_too_long = false;
  bool ok = Control(hub, true, kGetNodeConnectionInformationEx, buffer.data(), kConnectionBufferSize,
                    kConnectionBufferSize, &returned, kConnectionWaitMs, &pended_too_long);
  // A request that ran out of time is not followed by the older form, so a silent port is not
  // waited for twice.
  if (!ok && !pended_too_long) {
    std::vector<uint8_t> older(kConnectionBufferSize);
    Put32(older.data(), static_cast<uint32_t>(port));
    ok = Control(hub, true, kGetNodeConnectionInformation, older.data(), kConnectionBufferSize,
                 kConnectionBufferSize, &returned, kConnectionWaitMs, &pended_too_long);
    if (ok) {
      // The port number and the 18-byte device descriptor, bytes 0 to 21. With the hub flag,
      // address and status copied below, this covers every field EnumeratePort reads.
      memcpy(buffer.data(), older.data(), kDescriptorOffset + 18);
      buffer[kIsHubOffset] = older[kIsHubOffset];
      memcpy(buffer.data() + kAddressOffset, older.data() + kAddressOffset, 2);
      memcpy(buffer.data() + kStatusOffset, older.data() + kStatusOffset, 4);
    }
  }
  if (pended_too_long) {
    logger.Error("canceling DeviceIoControl.");
    logger.Error("DeviceIoControl canceled (%lu).", static_cast<unsigned long>(win::GetLastError()));
    return false;
  }
  if (ok && returned < kConnectionInformationSize) {
    // Without its status and descriptor the port says nothing reliable.
    logger.Warning("port %d answered its connection information short (%u bytes)", port, returned);
    return false;
  }
  return ok;
}

std::u16string CUsbDevInfo::GetPortDriverKeyName(Handle hub, int port) {
  return PortName(hub, kGetNodeConnectionDriverKeyName, port, "driver key");
}

std::u16string CUsbDevInfo::GetPortHubName(Handle hub, int port) {
  return PortName(hub, kGetNodeConnectionName, port, "hub name");
}

// A string descriptor, accepted only when it is well formed and came back
// whole; empty for index 0.
std::u16string CUsbDevInfo::GetStringDescriptor(Handle hub, int port, uint8_t index, uint16_t language,
                                                const char* what) {
  if (index == 0) return {};
  std::vector<uint8_t> request(kStringRequestSize);
  Put32(request.data(), static_cast<uint32_t>(port));
  // The descriptor type goes in the high byte and the index in the low one: string 2 is 0x0302.
  Put16(request.data() + 6, static_cast<uint16_t>(0x0300 + index));
  Put16(request.data() + 8, language);
  Put16(request.data() + 10, 255);
  win::DWORD returned = 0;
  if (!Control(hub, true, kGetDescriptorFromNodeConnection, request.data(), kStringRequestSize, kStringRequestSize,
               &returned)) {
    return {};
  }
  const uint8_t* descriptor = request.data() + kDescriptorRequestSize;
  const uint8_t length = descriptor[0];
  // The reply must be exactly the 12 request bytes plus the length the descriptor gives itself,
  // and that length must be even. "AB" has length 2 + 4 = 6, so 18 bytes come back. At least 14
  // bytes are required, so the length is 2 or more and the subtraction below cannot wrap.
  if (returned <= kDescriptorRequestSize + 1 || descriptor[1] != kStringType || returned != length + 12u ||
      length == 0 || length % 2 != 0) {
    TARVO_LOGGER(logger);
    logger.Warning("port %d answered a malformed %s string (%u bytes, length %u, type %u); left out", port, what,
                   returned, length, descriptor[1]);
    return {};
  }
  return TextAt(descriptor + 2, length - 2u);
}

std::vector<uint8_t> CUsbDevInfo::GetConfigDescriptor(Handle hub, int port) {
  std::vector<uint8_t> request(kConfigRequestSize);
  Put32(request.data(), static_cast<uint32_t>(port));
  // Type 2, index 0: the first configuration.
  Put16(request.data() + 6, 0x0200);
  // Room for 1024 - 12 = 1012 bytes; a longer configuration is cut there.
  Put16(request.data() + 10, kConfigRequestSize - kDescriptorRequestSize);
  win::DWORD returned = 0;
  // The nine bytes of the configuration header must be present. FillInterfaceClass relies on this
  // when it reads bytes 2 to 4 after checking only for an empty vector.
  if (!Control(hub, true, kGetDescriptorFromNodeConnection, request.data(), kConfigRequestSize, kConfigRequestSize,
               &returned, kConfigWaitMs) ||
      returned < kDescriptorRequestSize + 9) {
    return {};
  }
  return std::vector<uint8_t>(request.begin() + kDescriptorRequestSize, request.begin() + returned);
}

void CUsbDevInfo::FillInterfaceClass(const std::vector<uint8_t>& config, uint8_t triple[3]) {
  if (config.empty() || config[4] == 0) return;  // bNumInterfaces
  // The total length the device states, but never more than what was received.
  const size_t end = std::min<size_t>(Get16(config.data() + 2), config.size());
  // `at` never passes `end`, so the unsigned difference cannot wrap. With a 9-byte header the walk
  // goes on at 9; an interface descriptor there gives its class, subclass and protocol from bytes
  // 14, 15 and 16.
  for (size_t at = 0; end - at >= 3;) {
    const uint8_t length = config[at];
    // A length of 0 would keep the walk on the spot, and one past the end would read outside the
    // data. Either ends it with `triple` unchanged.
    if (length < 2 || at + length > end) return;
    if (config[at + 1] == kInterfaceType && length >= 9) {
      triple[0] = config[at + 5];
      triple[1] = config[at + 6];
      triple[2] = config[at + 7];
      return;
    }
    at += length;
  }
}

// Looks at a hub before the hubs below it. Nodes that are not hubs are passed over, as they carry
// driver keys too. The pointer belongs to this tree and is good only while the tree stands.
const CUsbDevInfo* CUsbDevInfo::FindHubByDriverKey(const std::u16string& driver_key) const {
  for (const auto& child : children_) {
    if (!child->is_hub()) continue;
    if (child->driver_key_ == driver_key) return child.get();
    if (const CUsbDevInfo* found = child->FindHubByDriverKey(driver_key)) return found;
  }
  return nullptr;
}

// Walks all controllers and hubs at each call, so it is costly. Empty means that no such hub was
// found or that it did not answer.
std::u16string CUsbDevInfo::GetHubNameByDriverKey(const std::u16string& driver_key) {
  CUsbDevInfo tree;
  tarvo::DeviceMap scratch;
  tree.Enumerate(scratch);
  const CUsbDevInfo* hub = tree.FindHubByDriverKey(driver_key);
  return hub ? hub->name() : std::u16string();
}

std::u16string CUsbDevInfo::GetPortDeviceName(const std::u16string& hub_driver_key, int port, int mode,
                                              bool& connected) {
  // Stays false when the hub is not found or cannot be opened, so the caller need not set it
  // first.
  connected = false;
  const std::u16string hub_name = GetHubNameByDriverKey(hub_driver_key);
  if (hub_name.empty()) return {};
  // Opened for overlapped requests, so that a hub that never answers costs
  // the bounded wait of an enumeration, not the caller's thread.
  OpenDevice hub(Open(u"\\\\.\\" + hub_name, true));
  if (!hub.valid()) return {};
  return GetPortDeviceNameByHandle(hub.get(), port, mode, connected);
}

std::u16string CUsbDevInfo::GetPortDeviceNameByHandle(Handle hub, int port, int mode, bool& connected) {
  connected = false;
  std::vector<uint8_t> connection(kConnectionBufferSize);
  if (!GetConnectionInfoEx(hub, port, connection) || Get32(connection.data() + kStatusOffset) == 0) return {};
  // Set before the name is read: an empty result with `connected` true means that a device is
  // there but gave no name.
  connected = true;
  const uint8_t* descriptor = connection.data() + kDescriptorOffset;
  const uint16_t vendor_id = Get16(descriptor + 8);
  switch (mode) {
    case kNameModeDriverKey:
      return GetPortDriverKeyName(hub, port);
    case kNameModeProduct: {
      // Asks the device itself and neither reads nor fills the shared product texts.
      std::u16string text = GetStringDescriptor(hub, port, descriptor[15], kEnglish, "product");
      return text.empty() ? tarvo::Core::Tools::Utf8StringToUtf16(tarvo::USB::GetVendorName(vendor_id)) : text;
    }
    case kNameModeIds: {
      char text[32];
      // Lower-case hex without leading zeros: vendor 0x0123 and product 0x00AB give
      // "USB\VID_123&PID_ab".
      snprintf(text, sizeof(text), "USB\\VID_%x&PID_%x", vendor_id, Get16(descriptor + 10));
      return tarvo::Core::Tools::Utf8StringToUtf16(text);
    }
    default:
      return {};
  }
}
