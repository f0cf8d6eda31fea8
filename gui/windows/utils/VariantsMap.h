#pragma once

#include <map>
#include <string>
#include <variant>

namespace tarvo {

// The property bag that carries named parameters from the controller to
// pages, dialogs and list callbacks. A value is one of four alternatives,
// whose index GetType reports: 0 int, 1 bool, 2 UTF-16 text, 3 UTF-8 text.
// Typed getters never convert between alternatives.
class CVariantsMap {
 public:
  using Value = std::variant<int, bool, std::u16string, std::string>;

  void Set(const std::string& key, const Value& value) { values_[key] = value; }
  void SetInt(const std::string& key, int value) { Set(key, value); }
  void SetBool(const std::string& key, bool value) { Set(key, value); }
  void SetString(const std::string& key, const std::u16string& value) { Set(key, value); }
  void SetStdString(const std::string& key, const std::string& value) { Set(key, value); }

  // The int 0 when the key is absent.
  Value Get(const std::string& key) const;
  int GetInt(const std::string& key, int fallback) const;
  bool GetBool(const std::string& key, bool fallback) const;
  std::u16string GetString(const std::string& key, const std::u16string& fallback) const;
  std::string GetStdString(const std::string& key, const std::string& fallback) const;
  // 0 to 3, or -1 when the key is absent.
  int GetType(const std::string& key) const;
  // "-5", "true", the text in double quotes, "<No value>".
  std::u16string ToString(const std::string& key) const;

 private:
  std::map<std::string, Value> values_;
};

// The alternative a value holds, or the fallback when it holds another.
template <typename T>
T VariantOr(const CVariantsMap::Value& value, const T& fallback) {
  const T* held = std::get_if<T>(&value);
  return held ? *held : fallback;
}
inline std::u16string VariantCStringOr(const CVariantsMap::Value& value, const std::u16string& fallback) {
  return VariantOr(value, fallback);
}

}  // namespace tarvo
