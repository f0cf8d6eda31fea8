#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "common/Net/NATT/NetInfo.h"

namespace tarvo::Net::Info {

// Watches the configuration of the LogMeIn Hamachi VPN, found through the
// registry, so that the inventory leaves the VPN's adapters (25.0.0.0/8) out
// while the VPN is online. Part of the inventory; problems here only stop
// the watch.
class HamachiWatch {
 public:
  HamachiWatch() = default;
  ~HamachiWatch();
  HamachiWatch(const HamachiWatch&) = delete;
  HamachiWatch& operator=(const HamachiWatch&) = delete;

  // Reads the registry and, when Hamachi is installed, watches its folder
  // and reads its status once. True when the configuration was found.
  bool Start();
  void Stop();
  // True when `record` belongs to the VPN and the VPN is online.
  bool Excludes(const Interface& record) const;
  bool online() const { return online_; }

 private:
  bool SetupHamachiNotify(const std::string& folder);
  // Re-reads the status file; false when it cannot be read.
  bool UpdateHamachiStatus(bool& changed);
  void Watcher();

  std::atomic<bool> online_{false};
  std::string version_;
  std::string folder_;
  std::string file_;
  int notify_ = -1;  // inotify on the folder
  int stop_ = -1;    // wakes the watcher when the watch stops
  std::thread watcher_;
};

}  // namespace tarvo::Net::Info
