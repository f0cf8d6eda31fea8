#include "common/Net/connect/ProxyStore.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

#include "common/Core/Config.h"
#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "platform/dpapi/DataProtection.h"

namespace tarvo::ProxyStore {
namespace {

constexpr char kPassword[] = "passwd";

// What a standard compact JSON writer gives: one line, members in name
// order, a final line feed.
std::string CompactText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

// The byte count a padded Base64 text spells, -1 when it is not one: the
// decoder pads its output to the text's length, and a sealed blob must be
// handed over exactly.
long DecodedLength(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return -1;
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  return static_cast<long>(text.size() / 4 * 3 - padding);
}

bool Seal(const std::string& clear, std::string& sealed_text) {
  TARVO_LOGGER(logger);
  platform::dpapi::Bytes blob;
  const auto status = platform::dpapi::Protect(platform::dpapi::Bytes(clear.begin(), clear.end()), blob);
  if (status != platform::dpapi::Status::kOk) {
    logger.Error("Unable to protect the proxy password: %s", platform::dpapi::StatusText(status));
    return false;
  }
  return Core::Tools::Base64Encode(blob, sealed_text);
}

bool Unseal(const std::string& sealed_text, std::string& clear) {
  TARVO_LOGGER(logger);
  const long length = DecodedLength(sealed_text);
  Core::Tools::Bytes blob;
  if (length < 0 || !Core::Tools::Base64Decode(sealed_text, blob) || blob.size() < static_cast<size_t>(length)) {
    logger.Error("The stored proxy password is not Base64 text");
    return false;
  }
  blob.resize(static_cast<size_t>(length));
  platform::dpapi::Bytes opened;
  const auto status = platform::dpapi::Unprotect(blob, opened);
  if (status != platform::dpapi::Status::kOk) {
    logger.Error("Unable to unprotect the proxy password: %s", platform::dpapi::StatusText(status));
    return false;
  }
  clear.assign(opened.begin(), opened.end());
  return true;
}

}  // namespace

bool Save(const Json::Value& payload) {
  std::string settings_text;
  std::string auth_text;
  if (payload.isMember("settings")) settings_text = CompactText(payload["settings"]);
  if (payload.isMember("auth")) {
    Json::Value auth = payload["auth"];
    if (auth.isObject()) {
      auth.removeMember(kProtectedMarker);
      const std::string password = auth[kPassword].isString() ? auth[kPassword].asString() : "";
      std::string sealed;
      if (!password.empty()) {
        if (!Seal(password, sealed)) return false;
        auth[kPassword] = sealed;
        auth[kProtectedMarker] = true;
      }
    }
    auth_text = CompactText(auth);
  }
  Core::Config::SetUtf8(kSettingsValue, settings_text);
  Core::Config::SetUtf8(kAuthValue, auth_text);
  return true;
}

Json::Value Load() {
  Json::Value payload(Json::objectValue);
  payload["settings"] = Json::Value::null;
  payload["auth"] = Json::Value::null;
  Json::Value settings;
  if (!Parse(Core::Config::GetUtf8CStr(kSettingsValue, ""), settings)) return payload;
  payload["settings"] = settings;
  Json::Value auth;
  if (Parse(Core::Config::GetUtf8CStr(kAuthValue, ""), auth)) {
    RevealPassword(auth);
    payload["auth"] = auth;
  }
  return payload;
}

bool Parse(const std::string& text, Json::Value& value) {
  value = Json::Value::null;
  if (text.empty()) return false;
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  Json::Value parsed;
  if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors) || !parsed.isObject()) return false;
  value = std::move(parsed);
  return true;
}

void RevealPassword(Json::Value& auth) {
  if (!auth.isObject() || !auth.isMember(kProtectedMarker)) return;
  const bool sealed = auth[kProtectedMarker].isBool() && auth[kProtectedMarker].asBool();
  auth.removeMember(kProtectedMarker);
  if (!sealed || !auth[kPassword].isString()) return;
  std::string clear;
  if (!Unseal(auth[kPassword].asString(), clear)) clear.clear();
  auth[kPassword] = clear;
}

bool CountsAsTrue(const Json::Value& value) {
  if (value.isBool()) return value.asBool();
  if (value.isNumeric()) return value.asDouble() != 0;
  return value.isString() && value.asString() == "true";
}

std::string TextOf(const Json::Value& value) {
  return value.isString() || value.isNumeric() || value.isBool() ? value.asString() : std::string();
}

}  // namespace tarvo::ProxyStore
