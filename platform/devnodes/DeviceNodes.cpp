#include "platform/devnodes/DeviceNodes.h"

#include <algorithm>

#include "platform/registry/Registry.h"

namespace platform::devnodes {
namespace {

using registry::Hive;
using registry::Key;
using registry::KeyTree;

constexpr char16_t kDeviceClasses[] = u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";
constexpr char16_t kEnum[] = u"SYSTEM\\CurrentControlSet\\Enum";
// Enum\<enumerator>\<device id>\<instance>: the nodes are three levels down.
constexpr size_t kNodeDepth = 3;

std::u16string Upper(std::u16string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; });
  return text;
}

std::u16string Text(const Key& key, const std::u16string& name) {
  std::u16string text;
  if (key.GetString(name, text) != registry::ERROR_SUCCESS) return {};
  return text;
}

}  // namespace

std::vector<std::u16string> PresentInterfacePaths(const std::u16string& interface_class) {
  std::vector<std::u16string> paths;
  Key key;
  if (Key::Open(Hive::kLocalMachine, kDeviceClasses + interface_class, registry::KEY_READ, key) !=
      registry::ERROR_SUCCESS) {
    return paths;
  }
  std::vector<std::u16string> names;
  key.EnumKeys(names);
  for (const std::u16string& name : names) {
    Key link;
    uint32_t linked = 0;
    if (name.size() <= 4 || key.OpenSubKey(name, registry::KEY_READ, link) != registry::ERROR_SUCCESS ||
        link.GetDword(u"Linked", linked) != registry::ERROR_SUCCESS || linked == 0) {
      continue;
    }
    paths.push_back(u"\\\\?\\" + name.substr(4));
  }
  return paths;
}

std::u16string NodeTextByDriverKey(const std::u16string& driver_key, const std::u16string& name) {
  if (driver_key.empty()) return {};
  Key root;
  if (Key::Open(Hive::kLocalMachine, kEnum, registry::KEY_READ, root) != registry::ERROR_SUCCESS) return {};
  const std::u16string wanted = Upper(driver_key);
  // Depth first over the nodes, in the registry's order.
  std::u16string found;
  auto walk = [&](auto&& self, const Key& key, size_t depth) -> bool {
    if (depth == kNodeDepth) {
      if (Upper(Text(key, u"Driver")) != wanted) return false;
      found = Text(key, name);
      return true;
    }
    std::vector<std::u16string> names;
    key.EnumKeys(names);
    for (const std::u16string& child_name : names) {
      Key child;
      if (key.OpenSubKey(child_name, registry::KEY_READ, child) != registry::ERROR_SUCCESS) continue;
      if (self(self, child, depth + 1)) return true;
    }
    return false;
  };
  walk(walk, root, 0);
  return found;
}

std::u16string DriverKeyOfInstance(const std::u16string& instance_path) {
  Key key;
  if (Key::Open(Hive::kLocalMachine, std::u16string(kEnum) + u"\\" + instance_path, registry::KEY_READ, key) !=
      registry::ERROR_SUCCESS) {
    return {};
  }
  return Text(key, u"Driver");
}

}  // namespace platform::devnodes
