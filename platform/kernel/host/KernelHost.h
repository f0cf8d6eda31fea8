#pragma once

// The kernel host of one machine root: the kernel stand-in with the
// machine's drivers loaded, serving every user-mode program of the machine
// over the Unix socket "<root>/kernel/ksim.sock" (HostClient per program).
// One host per machine root ("kernel/host.lock"); the stub driver's service
// "qustub" counts as running while the host runs.
//
// Stopping (SIGTERM, SIGINT or the "shutdown" command) ends every
// connection, removes every device node, unloads every image, writes the
// ledger ("kernel/ledger/last.txt": every verifier report, leaks included)
// and gives a non-zero exit code when it is not empty.

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kernel/host/Threads.h"
#include <utility>
#include <vector>

namespace platform::service {
class ServiceProcess;
}

namespace ksim {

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
  Image* LoadImage(const std::string& service, const std::string& file, std::string* error);
  // "ROOT\<SERVICE>" with hardware id "root\<service>", served by `image`.
  bool AddRootDevice(const std::string& service, Image* image, std::string* error);
  bool LoadUsb(int ports, std::string* error);
  uint32_t Machine(const std::string& command, std::string* text);
  // "plug <location> <kind> [serial]", "unplug <location>", "list".
  uint32_t Usb(const std::vector<std::string>& words, std::string* text);
  void Log(const std::string& line);
  int Stop();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::unique_ptr<Kernel> kernel_;
  std::unique_ptr<testing::RootBus> root_bus_;
  std::vector<Image*> images_;
  usbsim::Controller* controller_ = nullptr;
  // What is plugged where ("USBPORT/1:3" -> "loopback S1").
  std::mutex usb_mutex_;
  std::map<std::string, std::string> plugged_;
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
