#pragma once

#include <json/value.h>

#include <string>

// The two proxy commands of the local control link, the same before and
// after enrolment: "set_proxy_settings" stores the user's choice in the
// registry, "get_proxy_settings" reads it back. Any thread.
namespace tarvo::Control {

inline constexpr char kProxyPasswordMember[] = "passwd";
// In the answer's "auth": true when a password is stored (the client shows
// a placeholder for it); ignored in a request.
inline constexpr char kProxyPasswordStoredMember[] = "passwd_stored";

// Checks and stores the request's "settings" and "auth"; the answer's "err":
// "OK", or "bad_parameter" when they are not valid or not of the expected
// types (nothing is stored then). An "auth" that is enabled, names the user
// stored with authentication on and carries no password (absent or empty)
// keeps the stored password; any other "auth" replaces it.
std::string SetProxySettings(const Json::Value& request);

// The answer's payload: "settings" and "auth" as stored (null when missing
// or unreadable). The password is never handed out: "auth" carries
// "passwd" empty and "passwd_stored".
Json::Value GetProxySettings();

}  // namespace tarvo::Control
