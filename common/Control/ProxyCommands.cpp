#include "common/Control/ProxyCommands.h"

#include <json/value.h>

#include "common/Core/Logging.h"
#include "common/Net/connect/ProxySettings.h"
#include "common/Net/connect/ProxyStore.h"

namespace tarvo::Control {
namespace {

// The client never gets the stored password back, so a request that leaves
// it out while keeping authentication on for the same user of the same
// proxy means "keep the one you have". A new user, another proxy (the
// password must never go to a server it was not typed for), or
// authentication switched off drops it.
void KeepStoredPassword(Json::Value& payload) {
  if (!payload["auth"].isObject()) return;
  Json::Value& auth = payload["auth"];
  const Json::Value& asked = auth;
  if (!ProxyStore::CountsAsTrue(asked["enabled"])) return;
  if (!ProxyStore::TextOf(asked[kProxyPasswordMember]).empty()) return;
  const Json::Value stored_all = ProxyStore::Load();
  const Json::Value& stored = stored_all["auth"];
  if (!stored.isObject() || !ProxyStore::CountsAsTrue(stored["enabled"])) return;
  if (ProxyStore::TextOf(stored["user"]) != ProxyStore::TextOf(asked["user"])) return;
  for (const char* member : {"type", "host", "port"}) {
    if (ProxyStore::TextOf(stored_all["settings"][member]) != ProxyStore::TextOf(payload["settings"][member])) return;
  }
  const std::string password = ProxyStore::TextOf(stored[kProxyPasswordMember]);
  if (!password.empty()) auth[kProxyPasswordMember] = password;
}

}  // namespace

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
  Json::Value payload = request;
  KeepStoredPassword(payload);
  if (payload["auth"].isObject()) payload["auth"].removeMember(kProxyPasswordStoredMember);
  return ProxyStore::Save(payload) ? "OK" : "bad_parameter";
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
  Json::Value& auth = payload["auth"];
  if (auth.isObject()) {
    auth[kProxyPasswordStoredMember] = !ProxyStore::TextOf(auth[kProxyPasswordMember]).empty();
    if (auth.isMember(kProxyPasswordMember)) auth[kProxyPasswordMember] = "";
  }
  return payload;
}

}  // namespace tarvo::Control
