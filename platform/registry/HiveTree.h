#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Registry.h"

// The in-memory form of one hive file and its text form.
//
// The file is UTF-8 lines: "velmora-hive 1", "sequence <n>", then for every
// key in depth-first order "key <stamp> <path>" followed by its values
// "value <type> <hex data or -> <name>", and last "end". Names are escaped
// with EscapeName, so each stands alone at the end of its line. A file
// without its "end" line, or with any line out of this shape, is rejected.
namespace platform::registry::internal {

struct ValueNode {
  std::u16string name;
  ValueType type = REG_NONE;
  std::vector<uint8_t> data;
};

struct KeyNode {
  std::u16string name;
  // The hive's sequence number at the last change of the key's values or at
  // its creation; notifications compare it.
  uint64_t stamp = 0;
  std::vector<ValueNode> values;  // in the order first set
  std::map<std::u16string, std::unique_ptr<KeyNode>> children;  // by folded name

  KeyNode* FindChild(std::u16string_view name) const;
  KeyNode& AddChild(std::u16string_view name, uint64_t stamp);
  ValueNode* FindValue(std::u16string_view name);
  const ValueNode* FindValue(std::u16string_view name) const;
};

struct HiveTree {
  uint64_t sequence = 0;  // counts the changes ever made to the hive
  KeyNode root;

  // The key at `parts` below the root, or null.
  KeyNode* Find(const std::vector<std::u16string>& parts) const;
  // Marks `key` changed now.
  void Touch(KeyNode& key);
};

// The deepest a key may lie below its hive's root, as on Windows: deeper
// paths are refused, and a hive file with a deeper key is damaged. It also
// bounds every walk of the tree that recurses.
constexpr size_t kMaxKeyDepth = 512;

// Names compare with A-Z folded to a-z.
std::u16string FoldCase(std::u16string_view name);

// Splits "A\B\C" into its names. "" gives no names; a trailing backslash is
// dropped. False for an empty name inside the path, a name longer than 255
// characters or more than kMaxKeyDepth names.
bool SplitPath(std::u16string_view path, std::vector<std::u16string>& parts);
std::u16string JoinPath(const std::vector<std::u16string>& parts);

std::string SerializeHive(const HiveTree& tree);
bool ParseHive(std::string_view text, HiveTree& tree);

}  // namespace platform::registry::internal
