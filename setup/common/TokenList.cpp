/*
 * Keeps client tokens in one registry string and reports how many there are, so that a caller can
 * tell when the last one is gone. Adding and removing both read the string, split it, edit the
 * tokens, join them and write the whole text back. ReadTokenList tells a missing list from one of
 * the wrong type, whereas ReadRegString answers false to both.
 */
#include "setup/common/TokenList.h"

#include "platform/text/Unicode.h"

namespace setup {
namespace {

namespace registry = platform::registry;
using registry::Hive;
using registry::Key;

}  // namespace

// Clears tokens first, so they are empty unless kRead is returned. The type is queried before the
// text because a failure there means that the key or value is missing, while a later failure means
// that something is present but cannot be taken as a list.
ListState ReadTokenList(std::u16string_view subkey, std::u16string_view name, Access view,
                        std::vector<std::string>& tokens) {
  tokens.clear();
  Key key;
  registry::ValueType type = registry::REG_NONE;
  if (Key::Open(Hive::kLocalMachine, subkey, registry::KEY_READ | view, key) != registry::ERROR_SUCCESS ||
      key.QueryValue(name, &type, nullptr, nullptr) != registry::ERROR_SUCCESS) {
    return ListState::kMissing;
  }
  std::u16string text;
  if (type != registry::REG_SZ || key.GetString(name, text) != registry::ERROR_SUCCESS) return ListState::kWrongType;
  tokens = SplitTokens(platform::text::Utf16ToUtf8(text));
  return ListState::kRead;
}

// Leaves text as it was when it returns false.
bool ReadRegString(std::u16string_view subkey, std::u16string_view name, Access view, std::string& text) {
  Key key;
  registry::ValueInfo value;
  if (Key::Open(Hive::kLocalMachine, subkey, registry::KEY_READ | view, key) != registry::ERROR_SUCCESS ||
      key.GetValue(name, value) != registry::ERROR_SUCCESS || value.type != registry::REG_SZ) {
    return false;
  }
  text = platform::text::Utf16ToUtf8(registry::TextFromData(value.data));
  return true;
}

bool WriteRegString(std::u16string_view subkey, std::u16string_view name, Access view, std::string_view text) {
  Key key;
  bool created = false;
  if (Key::Create(Hive::kLocalMachine, subkey, registry::KEY_ALL_ACCESS | view, key, &created) !=
      registry::ERROR_SUCCESS) {
    return false;
  }
  registry::ValueType type = registry::REG_NONE;
  // A key just created cannot hold a value yet, so the type is checked only in one that existed. A
  // value that cannot be queried counts as absent and is written.
  if (!created && key.QueryValue(name, &type, nullptr, nullptr) == registry::ERROR_SUCCESS &&
      type != registry::REG_SZ) {
    return false;
  }
  return key.SetString(name, platform::text::Utf8ToUtf16(text)) == registry::ERROR_SUCCESS;
}

std::vector<std::string> SplitTokens(std::string_view text) {
  std::vector<std::string> tokens;
  size_t start = 0;
  // Empty pieces are dropped, so leading, trailing and doubled spaces give no tokens: " alpha
  // beta " yields alpha and beta. When no space is left, end becomes the text's size and start
  // goes one past it, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) tokens.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

std::string JoinTokens(const std::vector<std::string>& tokens) {
  std::string text;
  for (const std::string& token : tokens) text += (text.empty() ? "" : " ") + token;
  return text;
}

size_t AddDriverClientToken(std::u16string_view subkey, std::u16string_view name, Access view,
                            const std::string& token) {
  std::string text;
  // A value of the wrong type also starts as an empty list here; WriteRegString then refuses to
  // replace it, and the result is 0.
  std::vector<std::string> tokens = ReadRegString(subkey, name, view, text) ? SplitTokens(text)
                                                                            : std::vector<std::string>{};
  for (const std::string& present : tokens) {
    if (present == token) return tokens.size();
  }
  tokens.push_back(token);
  // After the push the count is at least 1, so 0 can stand for a failed write.
  return WriteRegString(subkey, name, view, JoinTokens(tokens)) ? tokens.size() : 0;
}

size_t RemoveDriverClientToken(std::u16string_view subkey, std::u16string_view name, Access view,
                               const std::string& token) {
  std::string text;
  if (!ReadRegString(subkey, name, view, text)) return 0;
  std::vector<std::string> tokens = SplitTokens(text);
  const size_t before = tokens.size();
  // Drops every copy of the token: "alpha beta alpha" without alpha leaves one token.
  std::erase(tokens, token);
  // With nothing removed there is no write, so stray spaces in the stored text stay too.
  if (tokens.size() == before) return before;
  // If the write fails, the stored list still holds the token, hence the old count.
  return WriteRegString(subkey, name, view, JoinTokens(tokens)) ? tokens.size() : before;
}

void ClearDriverClientTokens(std::u16string_view subkey, std::u16string_view name, Access view) {
  std::string text;
  // The read acts as a guard: without it, WriteRegString would create a missing key and value.
  if (ReadRegString(subkey, name, view, text)) WriteRegString(subkey, name, view, "");
}

std::string MakeLegacyToken(const std::string& token) { return token + "-nb"; }

bool SetRestartFlag() {
  Key key;
  if (Key::Create(Hive::kLocalMachine, kRestartKey, registry::KEY_WRITE | registry::KEY_WOW64_32KEY, key) !=
      registry::ERROR_SUCCESS) {
    return false;
  }
  key.SetDword(kRestartValue, 1);
  return true;
}

}  // namespace setup
