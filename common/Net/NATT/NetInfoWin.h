#pragma once

#include <memory>

#include "common/Net/NATT/HamachiWatch.h"
#include "common/Net/NATT/NetInfo.h"
#include "platform/iphlp/IpHelper.h"

namespace tarvo::Net::Info {

// The inventory over the system's adapter enumeration, neighbour table and
// change notification (the IP Helper stand-in), with the Hamachi watch.
class Win : public Common, public std::enable_shared_from_this<Win> {
 public:
  Win() = default;
  ~Win() override;

  bool Update(Interfaces& interfaces) override;
  void Stop() override;
  virtual void Startup();
  virtual void Shutdown();

 private:
  std::unique_ptr<platform::iphlp::ChangeNotification> changes_;
  HamachiWatch hamachi_;
};

}  // namespace tarvo::Net::Info
