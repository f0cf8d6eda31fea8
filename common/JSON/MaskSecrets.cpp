/*
 * Overwrites secret values in place by walking a JSON value recursively. MaskSecrets picks members
 * by a fixed list of names, while MaskChatText picks "text" members and acts for two commands
 * only. Scalars outside a matching member stay as they are.
 */
#include "common/JSON/MaskSecrets.h"

#include <algorithm>

namespace tarvo::JSON {
namespace {

// Lengths are compared first, so "passwd_hint" (11 bytes) does not match "passwd" (6).
bool IsMaskedKey(const char* name, const char* name_end) {
  const std::vector<std::string>& keys = InitMaskedKeys();
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
    return key.size() == static_cast<size_t>(name_end - name) && key.compare(0, key.size(), name, key.size()) == 0;
  });
}

void MaskSecretsRecursive(Json::Value& value) {
  if (value.isArray()) {
    // Objects inside arrays carry secrets too (a list of proxy records).
    for (Json::Value& element : value) MaskSecretsRecursive(element);
    return;
  }
  if (!value.isObject()) return;
  for (auto member = value.begin(); member != value.end(); ++member) {
    const char* name_end = nullptr;
    const char* name = member.memberName(&name_end);
    // A secret name hides its whole value, even an object or an array.
    if (IsMaskedKey(name, name_end)) {
      *member = kMaskText;
    } else {
      MaskSecretsRecursive(*member);
    }
  }
}

}  // namespace

const std::vector<std::string>& InitMaskedKeys() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // being destroyed.
  static const std::vector<std::string>* keys =
      new std::vector<std::string>{"passwd", "symmetric_key", "password", "proxy_passwd", "red_secret"};
  return *keys;
}

void MaskSecrets(Json::Value& value) { MaskSecretsRecursive(value); }

void MaskChatText(const std::string& cmd, Json::Value& value) {
  if (cmd != "chat_msg" && cmd != "chat_status") return;
  if (value.isArray()) {
    for (Json::Value& element : value) MaskChatText(cmd, element);
  } else if (value.isObject()) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (member.name() == "text") {
        *member = kMaskText;
      } else {
        // The same cmd goes down with each level, so the test at the top passes again there.
        MaskChatText(cmd, *member);
      }
    }
  }
}

}  // namespace tarvo::JSON
