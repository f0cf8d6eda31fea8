#pragma once

#include <memory>
#include <string>

#include "tolmusb/win/transport/UsbTransport.h"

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

}  // namespace tarvo::USB
