#pragma once

#include <memory>
#include <string>

#include "tolmusb/win/translators/ServerTranslator.h"
#include "tolmusb/win/translators/TranslatorSource.h"

namespace tarvo::USB {

// The translators of USB device connections: on the using node a client
// translator on the virtual hub; on the sharing node the translator, or
// multi-client hub adapter, that the process's manager gives for the device.
class UsbTranslators : public TranslatorSource {
 public:
  std::shared_ptr<NetTranslator> MakeClientTranslator() override;
  std::shared_ptr<NetTranslator> GetServerTranslator(const std::shared_ptr<BaseDevice>& device) override;
  void DestroyServerTranslator(const std::string& device_id,
                               const std::shared_ptr<NetTranslator>& translator) override;
};

// The server translator of a device on a hub port of this machine, which
// the hub filter claims; empty for any other device. The service gives it
// to the process's manager before the first device is shared.
std::shared_ptr<ServerTranslator> MakeServerUsbTranslator(const std::shared_ptr<BaseDevice>& device);

}  // namespace tarvo::USB
