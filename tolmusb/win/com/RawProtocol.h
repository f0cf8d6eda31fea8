#pragma once

#include <atomic>
#include <memory>

#include "common/Core/Clock.h"
#include "tolmusb/win/com/BaseProtocol.h"
#include "tolmusb/win/com/PackageTransfer.h"

namespace tarvo {

// The plain COM stream: the port's bytes as they are, both ways, and no
// settings or lines. Raw modes 0, 1 and 2 keep network data from the port.
class CRawProtocol : public CBaseProtocol, public CPackageTransfer {
 public:
  explicit CRawProtocol(std::shared_ptr<Core::Clock> clock = Core::Clock::System());
  ~CRawProtocol() override;

  void Detach() override;
  bool Configure(const COM::ConnectionSettings& settings) override;
  bool ConfigureLines(const COM::ConnectionSettings& settings) override;
  void OnDataAvailable(Translator* translator, size_t count) override;
  void OnNetworkData(const uint8_t* data, size_t count) override;

 protected:
  size_t SendPacket(const uint8_t* data, size_t count, int flags) override;

 private:
  std::atomic<int> raw_mode_{0};
};

}  // namespace tarvo
