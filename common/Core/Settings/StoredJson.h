#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

// The JSON kept in registry texts ("users", "logout_reasons"): read
// leniently (written with Core::JsonText::WriteCompact), and the conversions of
// stored members to the kinds the records keep. Stateless; any thread.
namespace tarvo::Settings {

// The object a stored text holds. Comments are allowed; an empty,
// unreadable or non-object text gives an empty object.
Json::Value ParseStoredObject(const std::string& text);

// Writes `text` to the service's registry value `name` and reads it back:
// the registry layer does not report a failed write, and a caller that keeps
// state must not believe a write that did not happen. False, logged, when the
// value does not hold the text afterwards.
bool StoreText(const char* name, const std::string& text);

// A stored member as the kind a record keeps. Values that do not convert (a
// string where a number or boolean is expected, a negative or too large
// number where an unsigned one is, an array or object anywhere) give the
// empty value: "", 0 or false. Null and missing members give it too.
std::string TextOf(const Json::Value& value);
uint32_t UnsignedOf(const Json::Value& value);
int32_t IntOf(const Json::Value& value);
bool BoolOf(const Json::Value& value);

// Member `name` of `object` as text; "" when `object` is not an object or
// lacks the member.
std::string TextMember(const Json::Value& object, const char* name);

// True for an object with at least one member.
bool IsFilledObject(const Json::Value& value);

}  // namespace tarvo::Settings
