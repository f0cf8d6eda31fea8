#pragma once

#include <json/value.h>

#include <string>

// The proxy choice in the registry: "proxy_settings" holds the "settings"
// object and "proxy_auth" the "auth" object, each as compact JSON text ending
// with a line feed ("null" when the command carried no such member).
//
// The password never rests in clear text: "passwd" holds the Base64 form of
// a data-protection blob sealed on this machine, and the member
// "passwd_protected" (true) tells it apart from a clear password written
// before protection was in place, which is read as it is.
namespace tarvo::ProxyStore {

inline constexpr char kSettingsValue[] = "proxy_settings";
inline constexpr char kAuthValue[] = "proxy_auth";
inline constexpr char kProtectedMarker[] = "passwd_protected";

// Stores the payload's own "settings" and "auth" objects, extra members
// included, with the password (of any scalar kind, as its text) sealed. False (nothing written) when the
// password cannot be sealed.
bool Save(const Json::Value& payload);

// The two values parsed back as {"settings", "auth"} with the password in
// clear, each read on its own: null when its value is missing, empty,
// unreadable or no object.
Json::Value Load();

// Lenient parse of a stored text (comments allowed); false when the text
// does not parse or is no object, leaving `value` null.
bool Parse(const std::string& text, Json::Value& value);

// Turns a stored "auth" object back into its clear form: the password
// unsealed and the marker removed. A password that cannot be unsealed
// (another machine, a damaged blob) becomes empty, logged.
void RevealPassword(Json::Value& auth);

// How readers of the stored objects take a flag: true, a non-zero number or
// the text "true" count as true; anything else, absence included, as false.
bool CountsAsTrue(const Json::Value& value);
// A member as text: a text itself, a number or a flag written out; "" for
// anything else.
std::string TextOf(const Json::Value& value);

}  // namespace tarvo::ProxyStore
