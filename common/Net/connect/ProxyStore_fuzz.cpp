// The proxy choice as it is read back from the registry: the "settings" and
// "auth" texts (split at the input's first zero byte), the sealed password
// opened, and the record every TCP connector is made from.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Net/connect/ProxySettings.h"
#include "common/Net/connect/ProxyStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  Json::Value settings;
  Json::Value auth;
  tarvo::ProxyStore::Parse(input.substr(0, split), settings);
  if (split != std::string::npos) tarvo::ProxyStore::Parse(input.substr(split + 1), auth);
  if (auth.isObject()) tarvo::ProxyStore::RevealPassword(auth);
  Json::Value payload;
  payload["settings"] = settings;
  payload["auth"] = auth;
  try {
    tarvo::ProxySettings::FromJson(payload)->IsValid();
  } catch (const Json::LogicError&) {
    // A flag of the wrong kind ends the command's handling, as documented.
  }
  return 0;
}
