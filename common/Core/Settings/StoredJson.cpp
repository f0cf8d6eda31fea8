#include "common/Core/Settings/StoredJson.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

#include "common/Core/Config/Config.h"
#include "common/Core/Logging.h"

namespace tarvo::Settings {
namespace {

const Json::StreamWriterBuilder& CompactWriter() {
  static const Json::StreamWriterBuilder* const builder = [] {
    auto* compact = new Json::StreamWriterBuilder;
    (*compact)["indentation"] = "";
    (*compact)["commentStyle"] = "None";
    (*compact)["emitUTF8"] = true;
    return compact;
  }();
  return *builder;
}

}  // namespace

Json::Value ParseStoredObject(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (text.empty() || !reader->parse(text.data(), text.data() + text.size(), &value, &errors) ||
      !value.isObject()) {
    return Json::Value(Json::objectValue);
  }
  return value;
}

std::string WriteCompact(const Json::Value& value) { return Json::writeString(CompactWriter(), value); }

bool StoreText(const char* name, const std::string& text) {
  Core::Config::SetUtf8(name, text);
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
  return object.isObject() ? TextOf(object[name]) : std::string();
}

bool IsFilledObject(const Json::Value& value) { return value.isObject() && !value.empty(); }

}  // namespace tarvo::Settings
