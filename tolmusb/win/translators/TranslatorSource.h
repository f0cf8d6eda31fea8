#pragma once

#include <memory>
#include <string>

namespace tarvo {
class BaseDevice;
class NetTranslator;

namespace USB {

// Where a device transport gets its translators: the client translator of
// the using side, the server translator (or multi-client adapter) of a
// shared device. Any thread.
class TranslatorSource {
 public:
  virtual ~TranslatorSource() = default;
  // Empty when none can be made.
  virtual std::shared_ptr<NetTranslator> MakeClientTranslator() = 0;
  // Empty when the device cannot be served now.
  virtual std::shared_ptr<NetTranslator> GetServerTranslator(const std::shared_ptr<BaseDevice>& device) = 0;
  // After the translator's Shutdown, when the connection ends.
  virtual void DestroyServerTranslator(const std::string& device_id,
                                       const std::shared_ptr<NetTranslator>& translator) = 0;
};

}  // namespace USB
}  // namespace tarvo
