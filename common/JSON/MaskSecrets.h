#pragma once

#include <json/value.h>

#include <string>
#include <vector>

// Hides secrets in the copy of a message that goes to the log.
namespace tarvo::JSON {

// The replacement text of a masked value.
inline constexpr const char* kMaskText = "*****";

// The member names whose values are secret, compared exactly (case matters):
// "passwd", "symmetric_key", "password", "proxy_passwd", "red_secret". Fixed for the
// process; any thread.
const std::vector<std::string>& InitMaskedKeys();

// Replaces the value of every member with a secret name by "*****", whatever
// it holds, at any depth: inside objects and inside arrays. Changes `value`
// in place; apply it to a copy made for the log, never to a message that is
// sent or handed on. Never fails.
void MaskSecrets(Json::Value& value);

// Chat text is the users' own conversation: in the log copy of a message
// named `cmd` "chat_msg" or "chat_status" (the desktop client's and the
// notifications'), every "text" member is replaced by "*****" at any depth.
void MaskChatText(const std::string& cmd, Json::Value& value);

}  // namespace tarvo::JSON
