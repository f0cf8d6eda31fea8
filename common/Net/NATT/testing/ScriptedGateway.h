#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/Net/NATT/NATTTools.h"
#include "testing/TempFolder.h"

namespace tarvo::Net::NATT::Testing {

// A loopback address of its own for each call (127.x.y.z), so that tests
// running side by side can all use the gateway ports 1900 and 5351.
IPv4 UniqueLoopbackAddress();

// The scripted gateway (scripted_gateway.py) on its own loopback address:
// SSDP, UPnP control and NAT-PMP with the answers the script names. Stopped
// when destroyed.
class ScriptedGateway {
 public:
  explicit ScriptedGateway(const Json::Value& script);
  ~ScriptedGateway();
  ScriptedGateway(const ScriptedGateway&) = delete;
  ScriptedGateway& operator=(const ScriptedGateway&) = delete;

  bool ok() const { return ready_; }
  const IPv4& address() const { return address_; }
  // The mapping requests received so far, oldest first.
  std::vector<Json::Value> Requests() const;

 private:
  IPv4 address_;
  velmora::test::TempFolder folder_{"velmora-gateway"};
  std::string record_path_;
  pid_t child_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool ready_ = false;
};

}  // namespace tarvo::Net::NATT::Testing
