#include "platform/devnodes/DeviceNodes.h"

#include "platform/registry/Registry.h"
#include "platform/text/Unicode.h"

namespace platform::devnodes {
namespace {

using registry::Hive;
using registry::Key;
using registry::KeyTree;

constexpr char16_t kDeviceClasses[] = u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";
constexpr char16_t kEnum[] = u"SYSTEM\\CurrentControlSet\\Enum";
// Enum\<enumerator>\<device id>\<instance>: the nodes are three levels down.
constexpr size_t kNodeDepth = 3;

// A REG_SZ value, or the first string of a REG_MULTI_SZ one.
std::u16string Text(const Key& key, const std::u16string& name) {
  registry::ValueType type = registry::REG_NONE;
  uint32_t size = 0;
  if (key.QueryValue(name, &type, nullptr, &size) != registry::ERROR_SUCCESS) return {};
  if (type != registry::REG_SZ && type != registry::REG_MULTI_SZ && type != registry::REG_EXPAND_SZ) return {};
  std::vector<uint8_t> data(size);
  if (key.QueryValue(name, &type, data.data(), &size) != registry::ERROR_SUCCESS) return {};
  data.resize(size);
  return registry::TextFromData(data);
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

// Calls `visit` with each node's key and instance path, depth first, until
// it returns true.
template <typename Visit>
void ForEachNode(Visit&& visit) {
  Key root;
  if (Key::Open(Hive::kLocalMachine, kEnum, registry::KEY_READ, root) != registry::ERROR_SUCCESS) return;
  auto walk = [&](auto&& self, const Key& key, const std::u16string& path, size_t depth) -> bool {
    if (depth == kNodeDepth) return visit(key, path);
    std::vector<std::u16string> names;
    key.EnumKeys(names);
    for (const std::u16string& child_name : names) {
      Key child;
      if (key.OpenSubKey(child_name, registry::KEY_READ, child) != registry::ERROR_SUCCESS) continue;
      if (self(self, child, path.empty() ? child_name : path + u"\\" + child_name, depth + 1)) return true;
    }
    return false;
  };
  walk(walk, root, u"", 0);
}

std::u16string NodeTextByDriverKey(const std::u16string& driver_key, const std::u16string& name) {
  if (driver_key.empty()) return {};
  const std::u16string wanted = text::AsciiUpper(driver_key);
  std::u16string found;
  ForEachNode([&](const Key& key, const std::u16string&) {
    if (text::AsciiUpper(Text(key, u"Driver")) != wanted) return false;
    found = Text(key, name);
    return true;
  });
  return found;
}

std::vector<std::u16string> NodesOfClass(const std::u16string& class_guid) {
  std::vector<std::u16string> nodes;
  const std::u16string wanted = text::AsciiUpper(class_guid);
  ForEachNode([&](const Key& key, const std::u16string& path) {
    if (text::AsciiUpper(Text(key, u"ClassGUID")) == wanted) nodes.push_back(path);
    return false;
  });
  return nodes;
}

std::u16string NodeText(const std::u16string& instance_path, const std::u16string& name, bool parameters) {
  Key key;
  std::u16string path = std::u16string(kEnum) + u"\\" + instance_path;
  if (parameters) path += u"\\Device Parameters";
  if (Key::Open(Hive::kLocalMachine, path, registry::KEY_READ, key) != registry::ERROR_SUCCESS) return {};
  return Text(key, name);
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
