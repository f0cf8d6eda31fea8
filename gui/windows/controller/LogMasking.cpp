/*
 * Replaces secret values with a mask in parsed JSON and in raw log text. A parsed value goes
 * through JSON::MaskSecrets and then through a recursive pass that handles "key" and "token". Text
 * is scanned one quoted string at a time, and a string that is a secret name has the quoted value
 * after its colon replaced.
 */
#include "gui/windows/controller/LogMasking.h"

#include <array>
#include <string_view>

#include "common/JSON/MaskSecrets.h"

namespace tarvo::gui {
namespace {

constexpr std::array<std::string_view, 6> kSecretNames = {"passwd",        "password", "proxy_passwd",
                                                          "symmetric_key", "key",      "token"};

bool IsSecretName(std::string_view name) {
  for (std::string_view secret : kSecretNames) {
    if (name == secret) return true;
  }
  return false;
}

void MaskTokens(Json::Value& value) {
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      // The whole value is replaced whatever its type, so an object or array under these names is
      // not descended into.
      if (name == "key" || name == "token") {
        value[name] = JSON::kMaskText;
      } else {
        MaskTokens(value[name]);
      }
    }
  } else if (value.isArray()) {
    for (Json::Value& element : value) MaskTokens(element);
  }
}

// The end of a JSON string that starts after its opening quote at `at`.
size_t StringEnd(const std::string& text, size_t at) {
  while (at < text.size()) {
    if (text[at] == '\\') {
      // Steps over the escaped character, so \" does not end the string. A trailing backslash
      // moves `at` past the end and the result is npos.
      at += 2;
    } else if (text[at] == '"') {
      return at;
    } else {
      ++at;
    }
  }
  return std::string::npos;
}

size_t SkipBlanks(const std::string& text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

}  // namespace

void MaskLogSecrets(Json::Value& value) {
  JSON::MaskSecrets(value);
  MaskTokens(value);
}

std::string MaskSecretsInText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find('"', at);
    if (open == std::string::npos) break;
    const size_t close = StringEnd(text, open + 1);
    if (close == std::string::npos) break;
    out.append(text, at, close + 1 - at);
    at = close + 1;
    // In {"key":"ab"} the name spans 1 to 5, the colon is at 6 and the value spans 7 to 10, so
    // copying resumes at 11.
    if (!IsSecretName(std::string_view(text).substr(open + 1, close - open - 1))) continue;
    const size_t colon = SkipBlanks(text, at);
    if (colon >= text.size() || text[colon] != ':') continue;
    const size_t value = SkipBlanks(text, colon + 1);
    if (value >= text.size() || text[value] != '"') continue;
    const size_t value_end = StringEnd(text, value + 1);
    if (value_end == std::string::npos) {
      // A value cut off at the end of a line still leaves nothing readable.
      out.append(text, at, value + 1 - at).append(JSON::kMaskText);
      return out;
    }
    out.append(text, at, value + 1 - at).append(JSON::kMaskText).append("\"");
    at = value_end + 1;
  }
  // `at` is the first character not yet copied, so the tail follows unchanged.
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace tarvo::gui
