/*
 * Reads and writes the JSON texts kept in the registry and converts their members. The conversions
 * ask isConvertibleTo first, because JsonCpp's as... calls fail hard on a value that does not
 * convert; a bad stored value thus costs one setting and not the whole load.
 */
#include "common/Core/Settings/StoredJson.h"

#include "common/Core/Config/Config.h"
#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"

namespace tarvo::Settings {

Json::Value ParseStoredObject(const std::string& text) {
  Json::Value value;
  if (text.empty() || Core::JsonText::Read(text, value) != Core::JsonText::ReadResult::kRead || !value.isObject()) {
    return Json::Value(Json::objectValue);
  }
  return value;
}

bool StoreText(const char* name, const std::string& text) {
  Core::Config::SetUtf8(name, text);
  // The empty default comes back for a missing value, so for a non-empty text a missing value
  // counts as a failed write.
  if (Core::Config::GetUtf8(name, std::string()) == text) return true;
  TARVO_LOGGER(logger);
  logger.Error("the registry value '%s' was not written (%zu bytes)", name, text.size());
  return false;
}

std::string TextOf(const Json::Value& value) {
  return value.isConvertibleTo(Json::stringValue) ? value.asString() : std::string();
}

uint32_t UnsignedOf(const Json::Value& value) {
  return value.isConvertibleTo(Json::uintValue) ? value.asUInt() : 0;
}

int32_t IntOf(const Json::Value& value) { return value.isConvertibleTo(Json::intValue) ? value.asInt() : 0; }

bool BoolOf(const Json::Value& value) {
  return value.isConvertibleTo(Json::booleanValue) ? value.asBool() : false;
}

std::string TextMember(const Json::Value& object, const char* name) {
  // The kind is tested first because JsonCpp allows a lookup by name only on an object or null.
  return object.isObject() ? TextOf(object[name]) : std::string();
}

bool IsFilledObject(const Json::Value& value) { return value.isObject() && !value.empty(); }

}  // namespace tarvo::Settings
