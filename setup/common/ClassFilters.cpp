/*
 * Adds, removes and looks up names in a device class's upper or lower filter list, kept as a
 * registry value under the class key. Each call opens the key and reads the list afresh, and a
 * change writes the whole list back. Names are compared without regard to ASCII case. Nothing here
 * locks the list between the read and the write.
 */
#include "setup/common/ClassFilters.h"

#include <vector>

#include "platform/registry/Registry.h"
#include "platform/setupapi/DeviceSetup.h"
#include "platform/text/Unicode.h"

namespace setup {
namespace {

namespace registry = platform::registry;

const char16_t* ValueName(bool upper) { return upper ? u"UPPERFILTERS" : u"LOWERFILTERS"; }

bool SameName(const std::u16string& a, const std::u16string& b) {
  return platform::text::AsciiUpper(a) == platform::text::AsciiUpper(b);
}

// The list's names up to the first empty one; `type` is the value's type
// (REG_MULTI_SZ for a missing value).
bool ReadList(const registry::Key& key, bool upper, std::vector<std::u16string>& names, registry::ValueType& type) {
  registry::ValueInfo value;
  const registry::Status status = key.GetValue(ValueName(upper), value);
  type = registry::REG_MULTI_SZ;
  // A missing value is an empty list, not an error, so the first filter of a class can be added.
  if (status == registry::ERROR_FILE_NOT_FOUND) return true;
  if (status != registry::ERROR_SUCCESS) return false;
  type = value.type;
  names = registry::TextsFromData(value.data);
  return true;
}

// The class key opened with `access` and its list.
bool OpenList(const std::u16string& class_guid, bool upper, registry::Access access, registry::Key& key,
              std::vector<std::u16string>& names, registry::ValueType& type) {
  return platform::setupapi::OpenClassKey(class_guid, access, key) == 0 && ReadList(key, upper, names, type);
}

// Written as REG_MULTI_SZ whatever type the list had.
bool WriteList(registry::Key& key, bool upper, const std::vector<std::u16string>& names) {
  return key.SetMultiString(ValueName(upper), names) == registry::ERROR_SUCCESS;
}

}  // namespace

bool AddClassFilter(const std::u16string& class_guid, const std::u16string& name, bool upper) {
  registry::Key key;
  std::vector<std::u16string> names;
  registry::ValueType type;
  if (!OpenList(class_guid, upper, registry::KEY_READ | registry::KEY_WRITE, key, names, type)) return false;
  for (const std::u16string& present : names) {
    // A name already there counts as success, and the list keeps its order and spelling without a
    // write.
    if (SameName(present, name)) return true;
  }
  // New filters go last, after those already present.
  names.push_back(name);
  return WriteList(key, upper, names);
}

bool RemoveClassFilter(const std::u16string& class_guid, const std::u16string& name, bool upper) {
  registry::Key key;
  std::vector<std::u16string> names;
  registry::ValueType type;
  if (!OpenList(class_guid, upper, registry::KEY_READ | registry::KEY_WRITE, key, names, type)) return false;
  for (auto it = names.begin(); it != names.end(); ++it) {
    if (SameName(*it, name)) {
      // Only the first match goes. The return follows at once, so the iterator the erase made
      // invalid is not used again.
      names.erase(it);
      return WriteList(key, upper, names);
    }
  }
  // An absent name gives false, just as a key that cannot be opened does, and nothing is written.
  return false;
}

bool HasClassFilter(const std::u16string& class_guid, const std::u16string& name, bool upper) {
  registry::Key key;
  std::vector<std::u16string> names;
  registry::ValueType type;
  // Asks for read access only, as nothing is changed. A value of another type counts as holding no
  // filters, whatever names were read from it, while a missing value passes as REG_MULTI_SZ and
  // simply has no names to match.
  if (!OpenList(class_guid, upper, registry::KEY_READ, key, names, type) || type != registry::REG_MULTI_SZ) {
    return false;
  }
  for (const std::u16string& present : names) {
    if (SameName(present, name)) return true;
  }
  return false;
}

}  // namespace setup
