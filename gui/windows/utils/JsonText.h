#pragma once

#include <json/value.h>

#include <list>
#include <string>

#include "platform/oleaut/Variant.h"

// JSON and text in the forms the client handles: UTF-8 std::string and
// Json::Value inside, UTF-16 text at the window and registry interfaces.

// The system's one JSON reader and writer (common/Core/JsonText) in the
// client's shape. False for text that is not JSON or nests too deeply,
// with `value` untouched; never throws for it. Comments are dropped.
bool JsonFromString(const std::string& text, Json::Value& value);
// The compact text, ending in one line feed.
std::string JsonToString(const Json::Value& value);

// Empty for empty input; ill-formed bytes become U+FFFD.
std::u16string Utf8ToCString(const char* text);
std::u16string StdStringToCString(const std::string& text);
std::u16string WStringToCString(const std::wstring& text);
// ASCII as it is, every other UTF-16 unit as "\uXXXX" (upper-case hex).
std::string EscapeNonAscii(const std::string& text);

// JSON text across the facade of the service link, in the thread's ANSI
// code page (UTF-8 in this build). A variant without a string form gives
// false (nothing to parse) rather than an exception.
bool JsonFromVariant(const platform::oleaut::VARIANT& variant, Json::Value& value);
// The compact text with its final line feed, as a string variant.
void JsonToVariant(const Json::Value& value, platform::oleaut::VARIANT& variant);
// False unless the variant holds a JSON array of texts, numbers, booleans
// or nulls; then `list` holds their texts in order.
bool JsonArrayToStringList(const platform::oleaut::VARIANT& variant, std::list<std::string>& list);
