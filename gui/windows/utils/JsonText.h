#pragma once

#include <json/value.h>

#include <string>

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
