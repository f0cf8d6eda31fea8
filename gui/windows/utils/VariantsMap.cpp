/*
 * Looks named values up and gives an absent key a fixed answer: int 0 from Get, -1 from GetType
 * and a marker text from ToString. The typed getters go through Get and leave the type check to
 * VariantOr.
 */
#include "gui/windows/utils/VariantsMap.h"

#include "platform/text/Unicode.h"

namespace tarvo {

CVariantsMap::Value CVariantsMap::Get(const std::string& key) const {
  const auto found = values_.find(key);
  // As absence reads as an int, the bool and text getters return their fallback for it, just as
  // for a value of another type.
  return found == values_.end() ? Value(0) : found->second;
}

int CVariantsMap::GetInt(const std::string& key, int fallback) const { return VariantOr(Get(key), fallback); }

bool CVariantsMap::GetBool(const std::string& key, bool fallback) const { return VariantOr(Get(key), fallback); }

std::u16string CVariantsMap::GetString(const std::string& key, const std::u16string& fallback) const {
  return VariantOr(Get(key), fallback);
}

std::string CVariantsMap::GetStdString(const std::string& key, const std::string& fallback) const {
  return VariantOr(Get(key), fallback);
}

int CVariantsMap::GetType(const std::string& key) const {
  const auto found = values_.find(key);
  // The number is the position in the Value variant, so reordering its alternatives would change
  // it.
  return found == values_.end() ? -1 : static_cast<int>(found->second.index());
}

std::u16string CVariantsMap::ToString(const std::string& key) const {
  const auto found = values_.find(key);
  // Looked up here rather than through Get, which would make an absent key show as "0".
  if (found == values_.end()) return u"<No value>";
  const Value& value = found->second;
  if (const int* number = std::get_if<int>(&value)) return platform::text::Utf8ToUtf16(std::to_string(*number));
  if (const bool* flag = std::get_if<bool>(&value)) return *flag ? u"true" : u"false";
  if (const auto* text = std::get_if<std::u16string>(&value)) return u"\"" + *text + u"\"";
  // UTF-8 text shows like UTF-16 text: it is the same kind of value.
  std::u16string quoted = u"\"";
  quoted.append(platform::text::Utf8ToUtf16(std::get<std::string>(value))).append(u"\"");
  return quoted;
}

}  // namespace tarvo
