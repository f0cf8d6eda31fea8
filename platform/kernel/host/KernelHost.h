#pragma once

// The kernel host of one machine root: the kernel stand-in with the
// machine's drivers loaded, serving every user-mode program of the machine
// over the Unix socket "<root>/kernel/ksim.sock" (HostClient per program).
// One host per machine root ("kernel/host.lock"); the stub driver's service
// "qustub" counts as running while the host runs.
//
// What is plugged into the simulated USB bus is kept in the machine root
// (PluggedDevices.h) and plugged in again when the host starts, once the
// drivers that start at boot and the root devices are there.
//
// Stopping (SIGTERM, SIGINT or the "shutdown" command) ends every
// connection, removes every device node, unloads every image, writes the
// ledger ("kernel/ledger/last.txt": every verifier report, leaks included)
// and gives a non-zero exit code when it is not empty. The devices stay
// plugged in for the next start.

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kernel/host/PluggedDevices.h"
#include "platform/kernel/host/Threads.h"
#include <utility>
#include <vector>

namespace platform::files {
class FileInUse;
}
namespace platform::service {
class ServiceProcess;
}

namespace ksim {

struct DeviceObject;
class HostClient;
class Image;
class Kernel;

namespace testing {
class RootBus;
}
namespace usbsim {
class Controller;
}

class KernelHost {
 public:
  struct Options {
    // {service, image file}: drivers that make their devices in their entry.
    std::vector<std::pair<std::string, std::string>> drivers;
    // {service, image file}: plug-and-play drivers on a root device node
    // "ROOT\<SERVICE>" with hardware id "root\<service>".
    std::vector<std::pair<std::string, std::string>> root_drivers;
    // Root-hub ports of the simulated USB controller; 0: no USB stack.
    int usb_ports = 0;
  };

  // Null (with the reason) when the host cannot start.
  static std::unique_ptr<KernelHost> Start(const Options& options, std::string* error);
  ~KernelHost();

  // Serves until a stop is asked for; the exit code (0: ledger clean).
  int Run();
  // Any thread, a signal handler's thread included.
  void RequestStop();

 private:
  KernelHost() = default;
  bool Load(const Options& options, std::string* error);
  // The machine's installed drivers: services of kernel drivers started at
  // boot, by the system or automatically, and the drivers of the root
  // devices under Enum\Root (with the service that serves them).
  bool LoadInstalled(std::string* error);
  // The filters the installed device classes name above their devices'
  // drivers ("UpperFilters" of Control\Class\{guid}), whatever their start
  // type: the PnP manager puts only a loaded filter into the stacks it
  // builds, and Windows loads a class's filters for the first stack of that
  // class. A filter that does not load is logged and left out.
  void LoadClassFilters();
  Image* LoadImage(const std::string& service, const std::string& file, std::string* error);
  // The image of the installed driver service, loaded once; null (with the
  // reason) when it is not a driver or does not load.
  Image* InstalledImage(const std::u16string& service, std::string* error);
  // "ROOT\<device>\<instance>" with `hardware_id`, served by `image`.
  bool AddRootDevice(const std::u16string& device, const std::u16string& instance,
                     const std::u16string& hardware_id, Image* image, std::string* error);
  // The root node "<device>\<instance>" of Enum\Root as the setup
  // programs installed it: its service serves its first hardware id
  // ("root\<service>" when it has none).
  bool AddInstalledRootDevice(const std::u16string& device, const std::u16string& instance, std::string* error);
  // The service manager's and the setup programs' requests: "start-driver",
  // "stop-driver" (answered with a Win32 result), "install-device",
  // "remove-device" (an Enum\Root instance path).
  uint32_t Setup(const std::vector<std::string>& words, std::string* text);
  bool LoadUsb(int ports, std::string* error);
  uint32_t Machine(const std::string& command, std::string* text);
  // "plug <location> <kind> [serial]", "unplug <location>", "list".
  uint32_t Usb(const std::vector<std::string>& words, std::string* text);
  // The root-hub and hub ports of a location ("USBPORT/1:4:2" or "1:4:2");
  // none, with the refusal's text, for a place that is not on this bus.
  std::vector<int> PortsOf(const std::string& location, std::string* text) const;
  // With usb_mutex_ held: the status answered (0: done), a refusal's text
  // in `text`.
  uint32_t Plug(const PluggedDevice& device, std::string* text);
  uint32_t Unplug(const std::string& location, std::string* text);
  // With usb_mutex_ held: the file made what is plugged now.
  void SavePlugged();
  // The devices of the file plugged in again, at the start; what cannot be
  // is logged and left out of the file.
  void PlugAgain();
  void Log(const std::string& line);
  int Stop();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::unique_ptr<Kernel> kernel_;
  std::unique_ptr<testing::RootBus> root_bus_;
  std::vector<Image*> images_;
  // Guards the maps below and the loading done for the setup requests.
  std::mutex install_mutex_;
  // Loaded images by lower-case service name.
  std::map<std::string, Image*> loaded_;
  // Root nodes by upper-case instance path ("ROOT\SYSTEM\0000").
  std::map<std::u16string, DeviceObject*> root_devices_;
  // Drivers started through the service manager: running while held.
  std::map<std::string, std::unique_ptr<platform::service::ServiceProcess>> started_;
  // A loaded image's file is in use while it stays loaded (by service, as
  // loaded_): it can be moved aside, not deleted.
  std::map<std::string, std::unique_ptr<platform::files::FileInUse>> image_files_;
  usbsim::Controller* controller_ = nullptr;
  // What is plugged, in the order it was (hubs before the devices behind
  // them), each under its full location ("USBPORT/1:3").
  std::mutex usb_mutex_;
  std::vector<PluggedDevice> plugged_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
  // Each connection's client and thread (each ksimctl call is one).
  std::list<std::weak_ptr<HostClient>> clients_;
  Threads connections_;
  std::atomic<bool> stopping_{false};
  // The stub's service runs exactly while the host does.
  std::unique_ptr<platform::service::ServiceProcess> stub_service_;
};

}  // namespace ksim
