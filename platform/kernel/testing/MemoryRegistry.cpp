/*
 * Stores keys in a flat map from the folded full path to a map of folded value names, with one
 * mutex held over each lookup or change.
 */
#include "platform/kernel/testing/MemoryRegistry.h"

namespace ksim {
namespace testing {
namespace {

// Folds ASCII letters only: "Start1" becomes "START1", other characters stay as they are.
std::u16string Fold(std::u16string text) {
  for (char16_t& c : text) c = (c >= u'a' && c <= u'z') ? c - 32 : c;
  return text;
}

}  // namespace

std::shared_ptr<MemoryRegistry> MemoryRegistry::Create() {
  return std::make_shared<MemoryRegistry>();
}

bool MemoryRegistry::KeyExists(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_.count(Fold(path)) > 0;
}

bool MemoryRegistry::CreateKey(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Indexing inserts an empty key or leaves an existing one with its values; parent paths get no
  // entry of their own.
  keys_[Fold(path)];
  return true;
}

bool MemoryRegistry::QueryValue(const std::u16string& path, const std::u16string& name,
                                Value* value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto key = keys_.find(Fold(path));
  if (key == keys_.end()) return false;
  auto it = key->second.find(Fold(name));
  if (it == key->second.end()) return false;
  *value = it->second;
  return true;
}

bool MemoryRegistry::SetValue(const std::u16string& path, const std::u16string& name,
                              const Value& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  keys_[Fold(path)][Fold(name)] = value;
  return true;
}

}  // namespace testing
}  // namespace ksim
