#include "gui/windows/utils/JsonText.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/text/Unicode.h"

bool JsonFromString(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return false;
  value = std::move(parsed);
  return true;
}

std::string JsonToString(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  return Json::writeString(builder, value) + "\n";
}

std::u16string Utf8ToCString(const char* text) {
  if (!text) return {};
  return platform::text::Utf8ToUtf16(std::string_view(text, std::strlen(text)));
}

std::u16string StdStringToCString(const std::string& text) { return Utf8ToCString(text.c_str()); }

std::u16string WStringToCString(const std::wstring& text) {
  std::u16string converted;
  for (wchar_t c : text) platform::text::AppendUtf16(converted, static_cast<char32_t>(c));
  return converted;
}

std::string EscapeNonAscii(const std::string& text) {
  std::string escaped;
  for (char16_t unit : StdStringToCString(text)) {
    if (unit < 128) {
      escaped += static_cast<char>(unit);
    } else {
      char code[8];
      std::snprintf(code, sizeof(code), "\\u%04X", static_cast<unsigned>(unit));
      escaped += code;
    }
  }
  return escaped;
}
