/*
 * Keeps the proxy choice as two JSON texts in the configuration, with the password sealed on the
 * way in and revealed on the way out. Save seals, sets the marker and then writes both values;
 * Load parses each value and hands "auth" to RevealPassword, which undoes the seal by that marker.
 */
#include "common/Net/connect/ProxyStore.h"

#include "common/Core/Config/Config.h"
#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "platform/dpapi/SealedText.h"

namespace tarvo::ProxyStore {
namespace {

constexpr char kPassword[] = "passwd";

// What a standard compact JSON writer gives: one line, members in name
// order, a final line feed.
std::string CompactText(const Json::Value& value) { return Core::JsonText::WriteCompact(value) + "\n"; }

bool Seal(const std::string& clear, std::string& sealed_text) {
  std::string reason;
  if (platform::dpapi::SealText(clear, sealed_text, reason)) return true;
  TARVO_LOGGER(logger);
  logger.Error("Unable to protect the proxy password: %s", reason.c_str());
  return false;
}

bool Unseal(const std::string& sealed_text, std::string& clear) {
  std::string reason;
  if (platform::dpapi::UnsealText(sealed_text, clear, reason)) return true;
  TARVO_LOGGER(logger);
  logger.Error("Unable to unprotect the proxy password: %s", reason.c_str());
  return false;
}

}  // namespace

bool Save(const Json::Value& payload) {
  // A missing member reads as null, whose text is what gets stored.
  Json::Value auth = payload["auth"];
  if (auth.isObject()) {
    // A marker that came with the payload must go: next to an empty password, which is not sealed,
    // it would make RevealPassword try to unseal plain text.
    auth.removeMember(kProtectedMarker);
    // Whatever the connector would send as the password (a number or a flag
    // as its text) is what gets sealed.
    const std::string password = TextOf(auth[kPassword]);
    if (!password.empty()) {
      std::string sealed;
      // Leaves before either value is written, so the earlier pair stays whole.
      if (!Seal(password, sealed)) return false;
      auth[kPassword] = sealed;
      auth[kProtectedMarker] = true;
    }
  }
  Core::Config::SetUtf8(kSettingsValue, CompactText(payload["settings"]));
  Core::Config::SetUtf8(kAuthValue, CompactText(auth));
  return true;
}

Json::Value Load() {
  Json::Value payload(Json::objectValue);
  Json::Value settings;
  // The result can be ignored because Parse leaves null on failure.
  Parse(Core::Config::GetUtf8CStr(kSettingsValue, ""), settings);
  payload["settings"] = settings;
  Json::Value auth;
  if (Parse(Core::Config::GetUtf8CStr(kAuthValue, ""), auth)) RevealPassword(auth);
  payload["auth"] = auth;
  return payload;
}

bool Parse(const std::string& text, Json::Value& value) {
  value = Json::Value::null;
  if (text.empty()) return false;
  Json::Value parsed;
  if (Core::JsonText::Read(text, parsed) != Core::JsonText::ReadResult::kRead || !parsed.isObject()) return false;
  value = std::move(parsed);
  return true;
}

void RevealPassword(Json::Value& auth) {
  if (!auth.isObject() || !auth.isMember(kProtectedMarker)) return;
  // Only a real true counts. The kind is tested first because asBool throws on a text.
  const bool sealed = auth[kProtectedMarker].isBool() && auth[kProtectedMarker].asBool();
  auth.removeMember(kProtectedMarker);
  if (!sealed || !auth[kPassword].isString()) return;
  std::string clear;
  // A failed unseal gives "" so that the sealed text is never used as the password.
  if (!Unseal(auth[kPassword].asString(), clear)) clear.clear();
  auth[kPassword] = clear;
}

// Does not throw on a text as asBool would: the number 1 and the text "true" count, the text "1"
// does not.
bool CountsAsTrue(const Json::Value& value) {
  if (value.isBool()) return value.asBool();
  if (value.isNumeric()) return value.asDouble() != 0;
  return value.isString() && value.asString() == "true";
}

// The kinds are tested first because asString throws on arrays and objects.
std::string TextOf(const Json::Value& value) {
  return value.isString() || value.isNumeric() || value.isBool() ? value.asString() : std::string();
}

}  // namespace tarvo::ProxyStore
