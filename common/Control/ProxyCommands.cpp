#include "common/Control/ProxyCommands.h"

#include <json/value.h>

#include "common/Core/Logging.h"
#include "common/Net/connect/ProxySettings.h"
#include "common/Net/connect/ProxyStore.h"

namespace tarvo::Control {

std::string SetProxySettings(const Json::Value& request) {
  TARVO_LOGGER(logger);
  try {
    std::shared_ptr<ProxySettings> settings = ProxySettings::FromJson(request);
    if (!settings->IsValid()) return "bad_parameter";
  } catch (const Json::Exception& error) {
    // A flag sent as text or a member of the wrong kind: the command is
    // refused, the link and the thread go on.
    logger.Warning("Malformed proxy settings: %s", error.what());
    return "bad_parameter";
  }
  return ProxyStore::Save(request) ? "OK" : "bad_parameter";
}

Json::Value GetProxySettings() {
  TARVO_LOGGER(logger);
  Json::Value stored = ProxyStore::Load();
  if (stored["settings"].isNull()) {
    logger.Warning("No 'proxy_settings' in Settings.");
  } else if (stored["auth"].isNull()) {
    logger.Warning("No 'proxy_auth' in Settings.");
  } else {
    logger.Debug("Returned Control Proxy Settings and Auth");
  }
  Json::Value payload(Json::objectValue);
  payload["settings"] = stored["settings"];
  payload["auth"] = stored["auth"];
  if (payload["auth"].isObject() && payload["auth"].isMember("passwd")) payload["auth"]["passwd"] = "";
  return payload;
}

}  // namespace tarvo::Control
