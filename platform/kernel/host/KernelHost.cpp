/*
 * Runs the kernel of one machine root as a process: it takes a lock file, builds the kernel, loads
 * the drivers named in the options and those installed in the registry, plugs in the USB devices
 * kept in a file, and then serves programs over a Unix socket. Run gives each accepted connection
 * to a HostClient, whose machine commands come back into Machine and go on to the USB, setup,
 * device node or serial port code. install_mutex_ covers a setup command, usb_mutex_ the plugged
 * devices, mutex_ the reports and the client list. Start must succeed before Run, and Run ends in
 * Stop, which takes everything down in a fixed order.
 */
#include "platform/kernel/host/KernelHost.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/kernel/DeviceInterfaces.h"
#include "platform/kernel/DeviceNodeCommands.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Status.h"
#include "platform/kernel/Verifier.h"
#include "platform/kernel/host/HostClient.h"
#include "platform/kernel/host/SerialPorts.h"
#include "platform/kernel/testing/RootBus.h"
#include "platform/kernel/usb/FunctionDriver.h"
#include "platform/kernel/usb/Models.h"
#include "platform/kernel/usb/UsbBus.h"
#include "platform/files/Files.h"
#include "platform/machine/MachineRoot.h"
#include "platform/registry/Registry.h"
#include "platform/service/ServiceManager.h"
#include "platform/text/Unicode.h"
#include "platform/unixsocket/UnixListener.h"
#include "platform/win32/HostProtocol.h"

namespace ksim {
namespace {

std::string KernelFolder() { return platform::MachineRoot() + "/kernel"; }

// Paths below the local machine hive. Under the root devices key come two levels, the device and
// then its instance, and the values lie in the instance's key.
constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";
constexpr char16_t kRootDevicesKey[] = u"SYSTEM\\CurrentControlSet\\Enum\\Root";
constexpr char16_t kClassesKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Class";
// The service Type this host accepts, and the highest Start value it loads at boot: 0, 1 and 2 are
// loaded, 3 (on demand) and 4 (disabled) are passed over.
constexpr uint32_t kKernelDriver = 1;
constexpr uint32_t kAutoStart = 2;

// Makes the keys of loaded_, image_files_ and started_, so that "Toy" and "toy" are one driver.
// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which the bytes of UTF-8 text can be.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// An ImagePath ("System32\drivers\nodrak.sys", or the full path in the
// Windows folder) as a file under the machine root's "Windows" folder; ""
// for a path that would leave it.
std::string ImageFile(const std::u16string& image_path) {
  const std::optional<std::u16string> inside = platform::BelowWindowsFolder(image_path);
  return inside ? platform::LocalPath(std::u16string(platform::kWindowsFolder) + u"\\" + *inside) : "";
}

// Driver commands answer with status 0 and carry their Win32 error as decimal text, so 1056 goes
// out as "1056".
std::string Win32Result(uint32_t error) { return std::to_string(error); }

}  // namespace

// Null with *error set when another host holds the lock or a later step fails; the destructor then
// closes whatever was opened so far. Drivers and devices come before the socket, so that a program
// able to connect finds them in place.
std::unique_ptr<KernelHost> KernelHost::Start(const Options& options, std::string* error) {
  std::unique_ptr<KernelHost> host(new KernelHost());
  std::error_code ignored;
  std::filesystem::create_directories(KernelFolder() + "/ledger", ignored);
  // The lock belongs to the open file, not to its name: it ends with the process, even after a
  // crash, so a host.lock left behind does not block the next start. O_CLOEXEC keeps a program
  // started from here from holding it on.
  host->lock_fd_ = open((KernelFolder() + "/host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (host->lock_fd_ < 0 || flock(host->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    *error = "a kernel host already runs for " + platform::MachineRoot();
    return nullptr;
  }
  // Starting the host is the machine's boot.
  platform::files::RunPendingOperations();
  // Lets RequestStop wake the poll in Run from another thread.
  if (pipe2(host->wake_, O_CLOEXEC) != 0) {
    *error = "no pipe";
    return nullptr;
  }
  // Set before the kernel exists, so that reports made while drivers load are kept too. The
  // handler holds a bare pointer to the host, which is why the destructor takes it out again. Log
  // runs outside mutex_; only the list needs it.
  verifier::SetHandler([raw = host.get()](const Report& report) {
    std::string line = std::string("verifier [") + CheckName(report.check) + "]: " + report.text;
    raw->Log(line);
    std::lock_guard<std::mutex> lock(raw->mutex_);
    raw->reports_.push_back(line);
  });
  Kernel::Options kernel_options;
  kernel_options.clock = Clock::Kind::kReal;
  host->kernel_ = Kernel::Create(kernel_options);
  if (!host->kernel_) {
    *error = "another kernel runs in this process";
    return nullptr;
  }
  if (!host->Load(options, error)) return nullptr;
  // After Load, since it needs the controller made there and the drivers that the devices will
  // look for.
  host->PlugAgain();
  const std::string path = platform::win32::host::SocketPath();
  // Programs of other users of the machine reach their devices too.
  host->listen_fd_ = platform::unixsocket::Listen(path, 0666, 16, *error);
  if (host->listen_fd_ < 0) return nullptr;
  // A failure here is not fatal: stub_service_ stays null and each setup command tries the
  // registration again.
  if (platform::service::ServiceProcess::Register(u"qustub", host->stub_service_) != 0) {
    host->Log("the stub's service \"qustub\" is not installed (ksimctl init)");
  }
  host->Log("listening on " + path);
  return host;
}

bool KernelHost::LoadUsb(int ports, std::string* error) {
  NtStatus status = status::kSuccess;
  Image* usb = kernel_->LoadDriver("ksimusb", &usbsim::UsbDriverEntry, &status);
  Image* function = usb ? kernel_->LoadDriver("ksimfn", &usbsim::FunctionDriverEntry, &status)
                        : nullptr;
  // The bus driver goes into images_ before the function driver; Stop unloads from the back, so
  // the function driver leaves first.
  if (usb) images_.push_back(usb);
  if (function) images_.push_back(function);
  if (!usb || !function) {
    *error = "the USB stack did not load";
    return false;
  }
  usbsim::RegisterUsbDriver(kernel_.get(), usb->driver());
  // Ids by USB class: FF is vendor specific, 03 is human interface devices. One function driver
  // serves both.
  for (const char16_t* id : {u"USB\\Class_FF", u"USB\\Class_03"}) {
    kernel_->pnp().RegisterDriver(id, function->driver());
  }
  controller_ = usbsim::AddController(usb->driver(), ports);
  kernel_->pnp().Flush();
  Log("USB controller with " + std::to_string(ports) + " ports");
  return controller_ != nullptr;
}

// Loads without asking whether the service is loaded already; InstalledImage is the way in that
// asks first. The records made here in images_, loaded_ and image_files_ are taken out together by
// stop-driver, so a new record needs its counterpart there and in Stop.
Image* KernelHost::LoadImage(const std::string& service, const std::string& file,
                             std::string* error) {
  NtStatus status = status::kSuccess;
  Image* image = kernel_->LoadImageFile(file, service, &status);
  if (!image) {
    *error = "driver " + service + " (" + file + ") did not load";
    return nullptr;
  }
  images_.push_back(image);
  loaded_[Lower(service)] = image;
  // Held as long as the image is loaded: stop-driver erases the entry, and Stop clears the map,
  // only after the unload.
  image_files_[Lower(service)] = std::make_unique<platform::files::FileInUse>(file);
  Log("loaded " + service);
  return image;
}

// Gives the image already loaded under this name, or loads it from the service's registry key.
// Start is not read here, so a driver with Start 3 loads as soon as a device, a class filter or
// start-driver asks for it. A Type other than 1, or an ImagePath outside the Windows folder,
// counts as not installed.
Image* KernelHost::InstalledImage(const std::u16string& service, std::string* error) {
  namespace registry = platform::registry;
  const std::string name = platform::text::Utf16ToUtf8(service);
  if (auto it = loaded_.find(Lower(name)); it != loaded_.end()) return it->second;
  registry::Key key;
  uint32_t type = 0;
  std::u16string image_path;
  if (registry::Key::Open(registry::Hive::kLocalMachine, std::u16string(kServicesKey) + u"\\" + service,
                          registry::KEY_READ, key) != registry::ERROR_SUCCESS ||
      key.GetDword(u"Type", type) != registry::ERROR_SUCCESS || type != kKernelDriver ||
      key.GetString(u"ImagePath", image_path) != registry::ERROR_SUCCESS || ImageFile(image_path).empty()) {
    *error = "no installed driver " + name;
    return nullptr;
  }
  return LoadImage(name, ImageFile(image_path), error);
}

bool KernelHost::AddRootDevice(const std::u16string& device, const std::u16string& instance,
                               const std::u16string& hardware_id, Image* image, std::string* error) {
  // The root bus is loaded with the first root device, so a machine without any runs without it.
  if (!root_bus_) {
    NtStatus status = status::kSuccess;
    Image* root = kernel_->LoadDriver("ksimroot", &testing::RootBus::Entry, &status);
    if (!root) {
      *error = "the root bus did not load";
      return false;
    }
    images_.push_back(root);
    root_bus_ = std::make_unique<testing::RootBus>(kernel_.get(), root);
  }
  // Registered before the node is added, so that the driver is known when the node turns up on the
  // bus.
  kernel_->pnp().RegisterDriver(hardware_id, image->driver());
  const std::u16string path = u"ROOT\\" + platform::text::AsciiUpper(device) + u"\\" + instance;
  DeviceObject* pdo = root_bus_->Add(platform::text::AsciiUpper(device), hardware_id, instance);
  if (!pdo) {
    *error = "no root device " + platform::text::Utf16ToUtf8(path);
    return false;
  }
  // The whole key is in upper case, because Setup and LoadInstalled look nodes up that way; in
  // `path` the instance still has the case it was given in.
  root_devices_[platform::text::AsciiUpper(path)] = pdo;
  Log(platform::text::Utf16ToUtf8(path) + " for " + image->name());
  return true;
}

// Adds the node described by its key under Enum\Root. The Service value is required and names the
// driver, which is loaded if need be; several nodes of one service share one image.
bool KernelHost::AddInstalledRootDevice(const std::u16string& device, const std::u16string& instance,
                                        std::string* error) {
  namespace registry = platform::registry;
  registry::Key node;
  registry::ValueInfo ids;
  std::u16string service;
  if (registry::Key::Open(registry::Hive::kLocalMachine,
                          std::u16string(kRootDevicesKey) + u"\\" + device + u"\\" + instance, registry::KEY_READ,
                          node) != registry::ERROR_SUCCESS ||
      node.GetString(u"Service", service) != registry::ERROR_SUCCESS) {
    *error = "no installed driver for ROOT\\" + platform::text::Utf16ToUtf8(device);
    return false;
  }
  std::vector<std::u16string> hardware_ids;
  if (node.GetValue(u"HardwareID", ids) == registry::ERROR_SUCCESS) hardware_ids = registry::TextsFromData(ids.data);
  // Only the first hardware id is used. A node without one gets an id made from its service:
  // "Nodrak" gives "root\nodrak", the same form that Load makes for the root drivers of the
  // options.
  const std::u16string hardware_id = hardware_ids.empty()
                                         ? platform::text::Utf8ToUtf16("root\\" + Lower(platform::text::Utf16ToUtf8(service)))
                                         : hardware_ids.front();
  Image* image = InstalledImage(service, error);
  return image && AddRootDevice(device, instance, hardware_id, image, error);
}

// A driver named in the options that fails ends the start, while an installed one or a class
// filter that fails only leaves a line in the log.
bool KernelHost::Load(const Options& options, std::string* error) {
  // Before the controller enumerates its hubs: a hub filter installed at run
  // time (attached then by its own request) is on them again at every boot.
  LoadClassFilters();
  if (options.usb_ports > 0 && !LoadUsb(options.usb_ports, error)) return false;
  for (const auto& [service, file] : options.drivers) {
    if (!LoadImage(service, file, error)) return false;
  }
  for (const auto& [service, file] : options.root_drivers) {
    // Each of these gets a node made up for it: service "Toy" becomes ROOT\TOY\0000 with the
    // hardware id "root\toy". Its entry in root_devices_ makes LoadInstalled pass over an
    // installed node of the same path.
    Image* image = LoadImage(service, file, error);
    const std::u16string wide = platform::text::Utf8ToUtf16(service);
    if (!image || !AddRootDevice(wide, u"0000", u"root\\" + platform::text::Utf8ToUtf16(Lower(service)), image, error)) {
      return false;
    }
  }
  if (!LoadInstalled(error)) return false;
  kernel_->pnp().Flush();
  return true;
}

// Works in two passes, first the services that start by themselves, then the nodes under
// Enum\Root, which load any driver still absent. Missing registry keys mean nothing is installed
// and count as success.
bool KernelHost::LoadInstalled(std::string* error) {
  namespace registry = platform::registry;
  registry::Key services;
  if (registry::Key::Open(registry::Hive::kLocalMachine, kServicesKey, registry::KEY_READ,
                          services) != registry::ERROR_SUCCESS) {
    return true;
  }
  // The image of an installed driver service, or "" (not a driver, no image).
  auto image_of = [&](const std::u16string& name, uint32_t* start) -> std::string {
    registry::Key service;
    uint32_t type = 0;
    std::u16string image_path;
    if (services.OpenSubKey(name, registry::KEY_READ, service) != registry::ERROR_SUCCESS ||
        service.GetDword(u"Type", type) != registry::ERROR_SUCCESS || type != kKernelDriver ||
        service.GetDword(u"Start", *start) != registry::ERROR_SUCCESS ||
        service.GetString(u"ImagePath", image_path) != registry::ERROR_SUCCESS) {
      return "";
    }
    return ImageFile(image_path);
  };
  std::vector<std::u16string> names;
  services.EnumKeys(names);
  for (const std::u16string& name : names) {
    uint32_t start = 0;
    // `start` is only meaningful when a file comes back, because image_of gives up at the first
    // value it cannot read.
    const std::string file = image_of(name, &start);
    // Drivers started at boot, by the system or automatically; plug and
    // play drivers load for their devices below. The stub is this host.
    if (file.empty() || start > kAutoStart || name == u"qustub") continue;
    // One broken installation does not keep the machine's other drivers out.
    if (!LoadImage(platform::text::Utf16ToUtf8(name), file, error)) Log(*error);
  }
  registry::Key root;
  if (registry::Key::Open(registry::Hive::kLocalMachine, kRootDevicesKey, registry::KEY_READ,
                          root) != registry::ERROR_SUCCESS) {
    return true;
  }
  std::vector<std::u16string> devices;
  root.EnumKeys(devices);
  for (const std::u16string& device : devices) {
    registry::Key instances;
    std::vector<std::u16string> numbers;
    if (root.OpenSubKey(device, registry::KEY_READ, instances) != registry::ERROR_SUCCESS) continue;
    instances.EnumKeys(numbers);
    for (const std::u16string& instance : numbers) {
      // A node without a driver waits for one; the host's own are loaded.
      if (root_devices_.count(platform::text::AsciiUpper(u"ROOT\\" + device + u"\\" + instance))) continue;
      if (!AddInstalledRootDevice(device, instance, error)) Log(*error);
    }
  }
  // The failures of single drivers are in the log by now; text left here would look like a failed
  // start to the caller.
  error->clear();
  return true;
}

// Loads the drivers named in each class's UpperFilters value, and does not attach them to
// anything. A filter listed under several classes loads once, since InstalledImage finds it in
// loaded_ the second time.
void KernelHost::LoadClassFilters() {
  namespace registry = platform::registry;
  registry::Key classes;
  if (registry::Key::Open(registry::Hive::kLocalMachine, kClassesKey, registry::KEY_READ, classes) !=
      registry::ERROR_SUCCESS) {
    return;
  }
  std::vector<std::u16string> guids;
  classes.EnumKeys(guids);
  for (const std::u16string& guid : guids) {
    registry::Key device_class;
    registry::ValueInfo filters;
    if (classes.OpenSubKey(guid, registry::KEY_READ, device_class) != registry::ERROR_SUCCESS ||
        device_class.GetValue(u"UpperFilters", filters) != registry::ERROR_SUCCESS ||
        filters.type != registry::REG_MULTI_SZ) {
      continue;
    }
    for (const std::u16string& service : registry::TextsFromData(filters.data)) {
      std::string error;
      if (!InstalledImage(service, &error)) Log(error);
    }
  }
}

// Also runs for a host that Start gave up halfway, hence the tests for descriptors never opened.
// The lock is closed last, so no other host can take it while this one's socket is still open.
KernelHost::~KernelHost() {
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
  verifier::SetHandler(nullptr);
  if (lock_fd_ >= 0) close(lock_fd_);
}

// Opens the file in append mode for each line and takes no lock, so it may be called with any of
// the host's mutexes held, as Stop and Plug do.
void KernelHost::Log(const std::string& line) {
  std::ofstream log(KernelFolder() + "/host.log", std::ios::app);
  time_t now = time(nullptr);
  // Lines come from the drivers' and the clients' threads at once: each
  // takes the local time into its own record.
  tm local{};
  // The stamp takes 15 characters and the closing zero.
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y%m%d.%H%M%S", localtime_r(&now, &local));
  log << stamp << " " << line << "\n";
}

// Run looks at the flag only at the head of its loop. If the flag is set just after that look, the
// byte waiting in the pipe still ends the poll. Nothing reads the byte, so the pipe stays ready.
void KernelHost::RequestStop() {
  stopping_ = true;
  char byte = 1;
  (void)!write(wake_[1], &byte, 1);
}

// Answers with an NTSTATUS and a text. Clients may call it at the same time, so each branch relies
// on the locks of what it calls. The first three commands must match to the letter; the later ones
// are split at white space.
uint32_t KernelHost::Machine(const std::string& command, std::string* text) {
  if (command == "pnp-log") {
    for (const std::string& line : kernel_->pnp().Log()) *text += line + "\n";
    return 0;
  }
  if (command == "ledger") {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : reports_) *text += line + "\n";
    return 0;
  }
  if (command == "shutdown") {
    RequestStop();
    return 0;
  }
  if (IsDeviceNodeCommand(command)) return RunDeviceNodeCommand(kernel_.get(), command, text);
  std::vector<std::string> words;
  std::istringstream split(command);
  for (std::string word; split >> word;) words.push_back(word);
  // A blank command has no words, so this is tested before words[0] is read. Usb counts on
  // words[0] being one of these three.
  if (!words.empty() && (words[0] == "plug" || words[0] == "unplug" || words[0] == "list")) {
    return Usb(words, text);
  }
  if (serial_ports::IsCommand(words)) return serial_ports::Run(words, kernel_->interfaces().notices(), text);
  // Exactly two words, because Setup reads words[1] unchecked. With an argument missing or one too
  // many, the command ends as unknown.
  if (words.size() == 2 && (words[0] == "start-driver" || words[0] == "stop-driver" ||
                            words[0] == "install-device" || words[0] == "remove-device")) {
    return Setup(words, text);
  }
  *text = "unknown command: " + command + "\n";
  return ToU32(status::kNotSupported);
}

namespace {

// "USBPORT/1:4:2" (or "1:4:2"): controller 1, root port 4, port 2 of the
// hub there. Empty when it is not such a place.
std::vector<int> PortNumbers(const std::string& location) {
  std::string rest = location.rfind("USBPORT/", 0) == 0 ? location.substr(8) : location;
  std::vector<int> numbers;
  std::istringstream parts(rest);
  for (std::string part; std::getline(parts, part, ':');) {
    // Three digits at most keep stoi in range. An empty part, as in "1::2", a sign or a letter
    // makes the whole place invalid.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) {
      return {};
    }
    numbers.push_back(std::stoi(part));
  }
  // One controller here.
  if (numbers.size() < 2 || numbers[0] != 1) return {};
  // Leaves out the controller: {1, 4, 2} becomes {4, 2}, the path from the root port down.
  return std::vector<int>(numbers.begin() + 1, numbers.end());
}

// A location of PortNumbers as the host names it: "USBPORT/1:4:2".
std::string FullLocation(const std::string& location) {
  // "1:4:2" and "USBPORT/1:4:2" both give the long form, so places can be compared as text. The
  // location must have passed PortNumbers, which ensures there is a colon.
  return "USBPORT/1:" + location.substr(location.find(':') + 1);
}

// Null for a kind it does not know. The serial matters to the loopback kinds only.
std::shared_ptr<usbsim::DeviceModel> ModelOf(const std::string& kind, const std::string& serial) {
  if (kind == "loopback") {
    return std::make_shared<usbsim::LoopbackModel>(platform::text::Utf8ToUtf16(serial));
  }
  // "loopback:VVVV:PPPP": the dongle under other vendor and product ids (hex).
  if (kind.rfind("loopback:", 0) == 0 && kind.size() == 18 && kind[13] == ':' &&
      kind.find_first_not_of("0123456789abcdefABCDEF", 9) == 13 &&
      kind.find_first_not_of("0123456789abcdefABCDEF", 14) == std::string::npos) {
    // For "loopback:1234:ABCD" the ids are 0x1234 and 0xABCD. The length of 18 and the two
    // searches have shown that characters 9 to 12 and 14 to 17 are hex digits, so stoul cannot
    // throw and the values fit 16 bits.
    return std::make_shared<usbsim::LoopbackModel>(platform::text::Utf8ToUtf16(serial),
                                                   static_cast<uint16_t>(std::stoul(kind.substr(9, 4), nullptr, 16)),
                                                   static_cast<uint16_t>(std::stoul(kind.substr(14, 4), nullptr, 16)));
  }
  if (kind == "interrupt-in") return std::make_shared<usbsim::InterruptInModel>();
  // "hub:4" is a hub with four ports; 0, 8 and 9 are refused.
  if (kind.rfind("hub:", 0) == 0 && kind.size() == 5 && kind[4] >= '1' && kind[4] <= '7') {
    return std::make_shared<usbsim::HubModel>(kind[4] - '0');
  }
  return nullptr;
}

}  // namespace

// The lock is held over the whole command, so that the bus, plugged_ and the saved file change
// together. The file is written only after a command that succeeded.
uint32_t KernelHost::Usb(const std::vector<std::string>& words, std::string* text) {
  std::lock_guard<std::mutex> lock(usb_mutex_);
  if (words[0] == "list") {
    for (const PluggedDevice& device : plugged_) *text += device.Text() + "\n";
    return 0;
  }
  // Missing words become empty strings, which PortsOf and ModelOf refuse with a text of their own.
  const std::string location = words.size() >= 2 ? words[1] : "";
  const uint32_t result = words[0] == "unplug"
                              ? Unplug(location, text)
                              : Plug({location, words.size() >= 3 ? words[2] : "", words.size() >= 4 ? words[3] : ""},
                                     text);
  if (result == 0) SavePlugged();
  return result;
}

// An empty result is a refusal, and *text then says why; callers only add the status.
std::vector<int> KernelHost::PortsOf(const std::string& location, std::string* text) const {
  std::vector<int> ports = PortNumbers(location);
  if (!controller_ || ports.empty()) {
    *text = controller_ ? "not a port: " + location + "\n" : "the host runs without a USB stack\n";
    return {};
  }
  return ports;
}

// The caller holds usb_mutex_, as for Unplug and SavePlugged. The bus is asked first and the
// record made after it, so a refused device leaves plugged_ as it was.
uint32_t KernelHost::Plug(const PluggedDevice& device, std::string* text) {
  const std::vector<int> ports = PortsOf(device.location, text);
  if (ports.empty()) return ToU32(status::kInvalidParameter);
  const PluggedDevice plugged{FullLocation(device.location), device.model, device.serial};
  std::shared_ptr<usbsim::DeviceModel> model = ModelOf(device.model, device.serial);
  if (!model || !usbsim::Plug(controller_, ports, model)) {
    *text = model ? "the port is taken or missing: " + plugged.location + "\n" : "no such device model\n";
    return ToU32(status::kInvalidParameter);
  }
  // A device that dropped off the bus by itself left its record behind.
  std::erase_if(plugged_, [&](const PluggedDevice& kept) { return kept.location == plugged.location; });
  plugged_.push_back(plugged);
  Log("plugged " + plugged.Text());
  return 0;
}

uint32_t KernelHost::Unplug(const std::string& location, std::string* text) {
  const std::vector<int> ports = PortsOf(location, text);
  if (ports.empty()) return ToU32(status::kInvalidParameter);
  const std::string full = FullLocation(location);
  // A hub takes the devices behind it along.
  const size_t gone = std::erase_if(plugged_, [&](const PluggedDevice& kept) {
    // The added colon keeps neighbours apart: unplugging "1:4" takes "USBPORT/1:4" and
    // "USBPORT/1:4:2" but leaves "USBPORT/1:42".
    return kept.location == full || kept.location.starts_with(full + ":");
  });
  if (gone == 0) {
    *text = "nothing is plugged at " + full + "\n";
    return ToU32(status::kNotFound);
  }
  // The records alone decide the answer. For a device that left the bus by itself, the command
  // still succeeds and clears its record.
  usbsim::Unplug(controller_, ports);
  Log("unplugged " + full);
  return 0;
}

void KernelHost::SavePlugged() {
  // A failed write is only logged, because the device is already plugged or unplugged; the next
  // start then reads the older file.
  if (const int error = WritePluggedFile(PluggedFile(), plugged_)) {
    Log(PluggedFile() + ": not written, " + std::generic_category().message(error));
  }
}

void KernelHost::PlugAgain() {
  // Without a USB stack the file waits for a host with one.
  if (!controller_) return;
  {
    std::lock_guard<std::mutex> lock(usb_mutex_);
    std::vector<std::string> skipped;
    // Calls Plug and not Usb, which would lock usb_mutex_ a second time. An empty string from the
    // callback means the device was plugged.
    PlugInFromFile(
        PluggedFile(),
        [this](const PluggedDevice& device) {
          std::string refusal;
          // A refusal answers a command: it ends its line.
          if (Plug(device, &refusal) != 0 && !refusal.empty() && refusal.back() == '\n') refusal.pop_back();
          return refusal;
        },
        &skipped);
    for (const std::string& line : skipped) Log(line);
    // Written back from plugged_, so a device refused now is no longer in the file at the next
    // start.
    SavePlugged();
  }
  // The devices are there before the first program connects, as they are
  // when a computer's programs start.
  kernel_->pnp().Flush();
}

// One setup command runs at a time, since loaded_, started_ and root_devices_ have no other lock
// once clients are served. The driver commands return 0 and put a Win32 error in the text; the
// device commands return an NTSTATUS.
uint32_t KernelHost::Setup(const std::vector<std::string>& words, std::string* text) {
  std::lock_guard<std::mutex> lock(install_mutex_);
  // A setup tool run while the host runs installs the stub's service first:
  // the stub is this host's, so it runs from then on.
  if (!stub_service_) platform::service::ServiceProcess::Register(u"qustub", stub_service_);
  const std::u16string argument = platform::text::Utf8ToUtf16(words[1]);
  std::string error;
  if (words[0] == "start-driver") {
    constexpr uint32_t kAlreadyRunning = 1056;
    constexpr uint32_t kCannotLoad = 2;
    // Counts any loaded driver, also one loaded at boot or for a device.
    if (loaded_.count(Lower(words[1]))) {
      *text = Win32Result(kAlreadyRunning);
      return 0;
    }
    Image* image = InstalledImage(argument, &error);
    // The map entry is made even if the registration fails, so stop-driver can still find and
    // unload this driver.
    if (image) platform::service::ServiceProcess::Register(argument, started_[Lower(words[1])]);
    *text = Win32Result(image ? 0 : kCannotLoad);
    if (!image) Log(error);
    return 0;
  }
  if (words[0] == "stop-driver") {
    constexpr uint32_t kNotActive = 1062;
    constexpr uint32_t kInvalidControl = 1052;
    // Only drivers begun by start-driver are in started_. One loaded at boot or for a device
    // answers 1062, although it is loaded.
    auto it = started_.find(Lower(words[1]));
    if (it == started_.end()) {
      *text = Win32Result(kNotActive);
      return 0;
    }
    Image* image = loaded_[Lower(words[1])];
    // A driver whose device sits directly on a root node is still in use, and unloading it would
    // take the code away from under that device.
    for (const auto& [path, pdo] : root_devices_) {
      if (pdo->attached_device && pdo->attached_device->driver_object == image->driver()) {
        *text = Win32Result(kInvalidControl);
        return 0;
      }
    }
    // Taken out of images_ as well, or Stop would unload the same image again.
    kernel_->UnloadImage(image);
    std::erase(images_, image);
    loaded_.erase(Lower(words[1]));
    image_files_.erase(Lower(words[1]));
    started_.erase(it);
    Log("unloaded " + words[1]);
    *text = Win32Result(0);
    return 0;
  }
  // "ROOT\<device>\<instance>"
  const std::u16string path = platform::text::AsciiUpper(argument);
  // Positions found in `path` hold for `argument` too, as upper case does not change the length.
  // Without a first backslash both are npos and the command is refused.
  const size_t first = path.find(u'\\');
  const size_t second = first == std::u16string::npos ? first : path.find(u'\\', first + 1);
  if (path.compare(0, 5, u"ROOT\\") != 0 || second == std::u16string::npos) {
    *text = "not a root device: " + words[1] + "\n";
    return ToU32(status::kInvalidParameter);
  }
  auto present = root_devices_.find(path);
  if (words[0] == "remove-device") {
    if (present == root_devices_.end()) return ToU32(status::kNotFound);
    DeviceObject* pdo = present->second;
    root_devices_.erase(present);
    const bool removed = kernel_->pnp().RequestRemoval(pdo);
    Log(words[1] + (removed ? " removed" : " kept (in use)"));
    return removed ? 0 : ToU32(status::kUnsuccessful);
  }
  // A driver installed again over a present node: the node goes and comes
  // back on it (a root bus node is deleted at its removal, so it is not
  // restarted in place).
  if (present != root_devices_.end()) {
    // The record goes only after the removal was granted, so a node in use stays known and can be
    // tried again.
    if (!kernel_->pnp().RequestRemoval(present->second)) {
      Log(words[1] + " kept (in use)");
      return ToU32(status::kUnsuccessful);
    }
    root_devices_.erase(present);
    // Lets the old node's removal finish before a node with the same path is added.
    kernel_->pnp().Flush();
  }
  // Cut from `argument` to keep the caller's case. In ROOT\Nodrak\0000 the backslashes are at 4
  // and 11, which gives "Nodrak" (6 characters from 5) and "0000" (from 12).
  if (!AddInstalledRootDevice(argument.substr(first + 1, second - first - 1), argument.substr(second + 1), &error)) {
    *text = error + "\n";
    Log(error);
    return ToU32(status::kUnsuccessful);
  }
  kernel_->pnp().Flush();
  return 0;
}

// Returns the exit code from Stop. A poll broken off by a signal, or a caller gone before accept4,
// just goes round the loop, which looks at stopping_ again.
int KernelHost::Run() {
  while (!stopping_) {
    pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) continue;
    if (entries[1].revents) break;
    if (!(entries[0].revents & POLLIN)) continue;
    int socket = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    auto client = std::make_shared<HostClient>(
        kernel_.get(), socket,
        [this](const std::string& command, std::string* text) { return Machine(command, text); });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The list holds weak pointers, so it does not keep a finished client alive; the dead
      // entries are swept out at each new connection.
      std::erase_if(clients_, [](const std::weak_ptr<HostClient>& kept) { return kept.expired(); });
      clients_.push_back(client);
    }
    // The copy in this function keeps the client alive while it is served. The client calls back
    // into the host, so Stop must join these before the host's members go.
    connections_.Start([client] { client->Serve(); });
  }
  return Stop();
}


int KernelHost::Stop() {
  Log("stopping");
  {
    // Setup may be registering this service on a client's thread. The lock is given back before
    // the join below, or a command waiting for it would never end.
    std::lock_guard<std::mutex> lock(install_mutex_);
    stub_service_.reset();
  }
  started_.clear();
  std::list<std::weak_ptr<HostClient>> clients;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out so that Disconnect runs without mutex_, which the report handler and the
    // "ledger" command also take.
    clients.swap(clients_);
  }
  for (auto& kept : clients) {
    if (std::shared_ptr<HostClient> client = kept.lock()) client->Disconnect();
  }
  // Waits for the programs' processes to die and close their handles, so that no request is still
  // coming in when the devices are removed.
  connections_.JoinAll();
  kernel_->pnp().RemoveAll();
  kernel_->Flush();
  // Last loaded, first unloaded, so a driver goes before those it was loaded on top of.
  for (auto it = images_.rbegin(); it != images_.rend(); ++it) kernel_->UnloadImage(*it);
  images_.clear();
  loaded_.clear();
  root_devices_.clear();
  image_files_.clear();
  // Before the kernel, whose pointer it was built with.
  root_bus_.reset();
  kernel_.reset();
  unlink(platform::win32::host::SocketPath().c_str());
  // Read after the kernel is gone, so that reports made during the teardown are in the ledger and
  // count for the exit code: 0 without reports, 1 with any.
  std::lock_guard<std::mutex> lock(mutex_);
  std::ofstream ledger(KernelFolder() + "/ledger/last.txt", std::ios::trunc);
  for (const std::string& line : reports_) ledger << line << "\n";
  Log(reports_.empty() ? "stopped, ledger clean" : "stopped with reports");
  return reports_.empty() ? 0 : 1;
}

}  // namespace ksim
