/*
 * Moves JSON and plain text between the client's UTF-8 strings and the UTF-16 strings and variants
 * at its edges. A variant is first turned into text and then parsed as any string is; on the way
 * out JsonToString writes the text that JsonToVariant wraps. No state is kept between calls.
 */
#include "gui/windows/utils/JsonText.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/Core/JsonText/JsonText.h"
#include "platform/text/Unicode.h"

bool JsonFromString(const std::string& text, Json::Value& value) {
  // Parsed into a local first, so that a failed read cannot leave a half-filled result with the
  // caller.
  Json::Value parsed;
  if (tarvo::Core::JsonText::Read(text, parsed) != tarvo::Core::JsonText::ReadResult::kRead) return false;
  value = std::move(parsed);
  return true;
}

std::string JsonToString(const Json::Value& value) { return tarvo::Core::JsonText::WriteCompact(value) + "\n"; }

std::u16string Utf8ToCString(const char* text) {
  if (!text) return {};
  return platform::text::Utf8ToUtf16(std::string_view(text, std::strlen(text)));
}

// Passing a C string ends the text at its first zero byte, which holds for EscapeNonAscii as well.
std::u16string StdStringToCString(const std::string& text) { return Utf8ToCString(text.c_str()); }

std::u16string WStringToCString(const std::wstring& text) {
  std::u16string converted;
  // A wchar_t holds a whole code point on Linux; one above U+FFFF becomes two UTF-16 units.
  for (wchar_t c : text) platform::text::AppendUtf16(converted, static_cast<char32_t>(c));
  return converted;
}

std::string EscapeNonAscii(const std::string& text) {
  std::string escaped;
  for (char16_t unit : StdStringToCString(text)) {
    if (unit < 128) {
      escaped += static_cast<char>(unit);
    } else {
      // Six characters and the closing zero take 7 bytes.
      char code[8];
      std::snprintf(code, sizeof(code), "\\u%04X", static_cast<unsigned>(unit));
      escaped += code;
    }
  }
  return escaped;
}

bool JsonFromVariant(const platform::oleaut::VARIANT& variant, Json::Value& value) {
  platform::oleaut::VARIANT text;
  if (platform::oleaut::VariantChangeType(&text, &variant, platform::oleaut::VT_BSTR) != platform::oleaut::S_OK) {
    return false;
  }
  return JsonFromString(platform::text::Utf16ToUtf8(text.bstrVal), value);
}

void JsonToVariant(const Json::Value& value, platform::oleaut::VARIANT& variant) {
  platform::oleaut::VariantClear(&variant);
  variant = platform::oleaut::MakeBstr(StdStringToCString(JsonToString(value)));
}

bool JsonArrayToStringList(const platform::oleaut::VARIANT& variant, std::list<std::string>& list) {
  Json::Value value;
  if (!JsonFromVariant(variant, value) || !value.isArray()) return false;
  // Checked in a pass of its own, before the list is cleared, so that a refused array leaves the
  // list intact; asString would throw on a nested array or object. [1,"a",null] gives "1", "a" and
  // "".
  for (const Json::Value& element : value) {
    if (element.isArray() || element.isObject()) return false;
  }
  list.clear();
  for (const Json::Value& element : value) list.push_back(element.asString());
  return true;
}
