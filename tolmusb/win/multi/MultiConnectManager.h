#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tolmusb/win/multi/UsbMultiServerHub.h"

namespace tarvo::USB {

// Decides, per shared device, whether a connection gets the device's own
// server translator (one client only) or an adapter of the device's
// multi-client hub (known dongles). Any thread.
class MultiConnectManager {
 public:
  explicit MultiConnectManager(UsbMultiServerHub::TranslatorMaker maker, UsbMultiServerHub::Options options = {});

  // The process-wide manager; its maker is set once by the service before
  // the first device is shared.
  static std::shared_ptr<MultiConnectManager> Instance();
  void SetTranslatorMaker(UsbMultiServerHub::TranslatorMaker maker);

  // Empty when the device cannot be served now.
  std::shared_ptr<NetTranslator> GetServerTranslator(const std::shared_ptr<BaseDevice>& device);
  // After the translator's Shutdown, when its connection ends.
  void DestroyServerTranslator(const std::string& device_id, const std::shared_ptr<NetTranslator>& translator);

 private:
  const UsbMultiServerHub::Options options_;
  std::mutex lock_;
  UsbMultiServerHub::TranslatorMaker maker_;
  // An empty hub: the device is served by a plain translator.
  std::map<std::string, std::shared_ptr<UsbMultiServerHub>> devices_;
};

}  // namespace tarvo::USB
