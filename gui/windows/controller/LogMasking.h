#pragma once

#include <json/value.h>

#include <string>

// Secrets kept out of what the client logs and archives: the service's
// secret members ("passwd", "password", "proxy_passwd", "symmetric_key")
// and the sign-in token ("key" of a token sign-in, "token").
namespace tarvo::gui {

// Masks the secret members at any depth of a copy made for the log.
void MaskLogSecrets(Json::Value& value);

// A log text with the value of every secret member written as JSON
// ("name":"value", blanks allowed around the colon, escapes honoured)
// replaced by "*****".
std::string MaskSecretsInText(const std::string& text);

}  // namespace tarvo::gui
