/*
 * Carries out operations on registry keys against hives that are loaded and stored as whole trees.
 * An open key holds no node, just its hive, access and path: a read loads the hive and looks the
 * path up again, and a change does the same inside UpdateHive. Two calls on one key can therefore
 * see different contents, and a key deleted in between answers ERROR_KEY_DELETED. Code that
 * changes the tree must also advance its sequence, through Touch or directly, and report the
 * change in `modified`.
 */
#include <cstring>

#include "platform/registry/HiveFile.h"
#include "platform/registry/Registry.h"

namespace platform::registry {

using internal::HiveTree;
using internal::KeyNode;
using internal::ValueNode;

namespace {

// Counted in UTF-16 units, the same limit as on Windows.
constexpr size_t kMaxValueNameLength = 16383;
// Must stay in lower case, since it is compared with a folded name.
constexpr std::u16string_view kSoftware = u"software";
constexpr std::u16string_view kWow64Node = u"WOW6432Node";

// Giving both view flags, or neither, means the 64-bit view.
bool IsView32(Access access) { return (access & KEY_WOW64_32KEY) != 0 && (access & KEY_WOW64_64KEY) == 0; }

// The 32-bit view of HKLM sees "Software\X" at "Software\WOW6432Node\X".
std::vector<std::u16string> StoredParts(Hive hive, bool view32, std::vector<std::u16string> parts) {
  if (hive != Hive::kLocalMachine || !view32 || parts.empty() || internal::FoldCase(parts[0]) != kSoftware) {
    return parts;
  }
  // A path that already names the node is left as it is, so redirecting twice does no harm. In the
  // 32-bit view "Software\X" becomes "Software\WOW6432Node\X", and "Software" alone becomes
  // "Software\WOW6432Node".
  if (parts.size() < 2 || internal::FoldCase(parts[1]) != internal::FoldCase(kWow64Node)) {
    parts.insert(parts.begin() + 1, std::u16string(kWow64Node));
  }
  return parts;
}

// Lowest byte first whatever the machine's own order: 0x0102 in 4 bytes gives 02 01 00 00.
void PutLittleEndian(std::vector<uint8_t>& data, uint64_t number, size_t size) {
  for (size_t i = 0; i < size; ++i) data.push_back(static_cast<uint8_t>(number >> (8 * i)));
}

// Writes UTF-16 with its terminating zero, so "Hi" takes six bytes: 48 00 69 00 00 00.
void PutText(std::vector<uint8_t>& data, std::u16string_view text) {
  for (char16_t c : text) PutLittleEndian(data, c, 2);
  PutLittleEndian(data, 0, 2);
}

}  // namespace

// What an open key remembers. MakeState fills it in and nothing here changes it afterwards. Both
// path forms are kept because a sub-key's path is joined to `parts` and redirected as a whole:
// from the root of HKLM in the 32-bit view, "Software\X" still has to end up below WOW6432Node.
struct Key::State {
  Hive hive = Hive::kLocalMachine;
  bool view32 = false;
  Access access = 0;
  std::vector<std::u16string> parts;  // as the caller named them
  std::vector<std::u16string> stored;  // after the view's redirection
  std::u16string stored_path;

  // Runs `read` on the key's node of a freshly loaded hive.
  template <typename Reader>
  Status Read(Access needed, Reader read) const {
    // Every bit of `needed` must have been granted; this is settled before the hive is loaded.
    if ((access & needed) != needed) return ERROR_ACCESS_DENIED;
    HiveTree tree;
    if (const Status status = internal::LoadHive(hive, tree); status != ERROR_SUCCESS) return status;
    // The node lives in the local `tree` and is gone when Read returns, so `read` must copy out
    // whatever it hands to the caller.
    const KeyNode* node = tree.Find(stored);
    return node ? read(*node) : ERROR_KEY_DELETED;
  }

  // Runs `change` on the key's node under the writers' lock and stores it.
  template <typename Changer>
  Status Write(Access needed, Changer change) const {
    if ((access & needed) != needed) return ERROR_ACCESS_DENIED;
    // The lookup happens inside the update, so the node found belongs to the very tree that gets
    // changed and stored.
    return internal::UpdateHive(hive, [&](HiveTree& tree, bool& modified) {
      KeyNode* node = tree.Find(stored);
      return node ? change(tree, *node, modified) : ERROR_KEY_DELETED;
    });
  }
};

namespace {

std::unique_ptr<Key::State> MakeState(Hive hive, bool view32, Access access, std::vector<std::u16string> parts) {
  auto state = std::make_unique<Key::State>();
  state->hive = hive;
  state->view32 = view32;
  state->access = access;
  state->parts = std::move(parts);
  // Uses state->parts, because the parameter `parts` has been moved from by now.
  state->stored = StoredParts(hive, view32, state->parts);
  state->stored_path = internal::JoinPath(state->stored);
  return state;
}

Status OpenParts(Hive hive, bool view32, std::vector<std::u16string> parts, Access access,
                 std::unique_ptr<Key::State>& result) {
  auto state = MakeState(hive, view32, access, std::move(parts));
  HiveTree tree;
  if (const Status status = internal::LoadHive(hive, tree); status != ERROR_SUCCESS) return status;
  if (!tree.Find(state->stored)) return ERROR_FILE_NOT_FOUND;
  // Replaced last, so a failed open leaves the caller's key as it was. It also lets a key be
  // replaced by its own sub-key, since the old state has been read by then.
  result = std::move(state);
  return ERROR_SUCCESS;
}

Status CreateParts(Hive hive, bool view32, std::vector<std::u16string> parts, Access access,
                   std::unique_ptr<Key::State>& result, bool* created) {
  auto state = MakeState(hive, view32, access, std::move(parts));
  bool was_created = false;
  const Status status = internal::UpdateHive(hive, [&](HiveTree& tree, bool& modified) {
    // Walks down from the root and adds whatever is missing: creating A\B\C where only A exists
    // adds B and C and leaves A's stamp alone. An empty path skips the loop and opens the root.
    KeyNode* node = &tree.root;
    for (const std::u16string& part : state->stored) {
      KeyNode* child = node->FindChild(part);
      if (!child) {
        // The stamp of 0 lasts only until Touch on the next line marks the new key as changed.
        child = &node->AddChild(part, 0);
        tree.Touch(*child);
        was_created = true;
      }
      node = child;
    }
    // Creating a key that already exists is just an open, and reports no change to the hive.
    modified = was_created;
    return ERROR_SUCCESS;
  });
  if (status != ERROR_SUCCESS) return status;
  // Written only on success, so the caller must not read it after a failure.
  if (created) *created = was_created;
  result = std::move(state);
  return ERROR_SUCCESS;
}

// Parts of `base` followed by those of `path`; false for a bad path.
bool JoinParts(const std::vector<std::u16string>& base, std::u16string_view path,
               std::vector<std::u16string>& parts) {
  std::vector<std::u16string> relative;
  // SplitPath limits the relative part alone, so the sum needs its own check: a base of 500 names
  // and a path of 13 are each fine, but together exceed 512. `parts` is left untouched on failure.
  if (!internal::SplitPath(path, relative) || base.size() + relative.size() > internal::kMaxKeyDepth) return false;
  parts = base;
  parts.insert(parts.end(), relative.begin(), relative.end());
  return true;
}

}  // namespace

// These are defaulted here and not in the header because destroying the unique_ptr needs the full
// definition of State, which only this file has.
Key::Key() = default;
Key::~Key() = default;
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;

Status Key::Open(Hive hive, std::u16string_view path, Access access, Key& key) {
  std::vector<std::u16string> parts;
  if (!JoinParts({}, path, parts)) return ERROR_INVALID_PARAMETER;
  // The view is chosen once, from the flags given here, and keys opened below this one inherit it.
  return OpenParts(hive, IsView32(access), std::move(parts), access, key.state_);
}

Status Key::Create(Hive hive, std::u16string_view path, Access access, Key& key, bool* created) {
  std::vector<std::u16string> parts;
  if (!JoinParts({}, path, parts)) return ERROR_INVALID_PARAMETER;
  return CreateParts(hive, IsView32(access), std::move(parts), access, key.state_, created);
}

Status Key::OpenSubKey(std::u16string_view path, Access access, Key& key) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  std::vector<std::u16string> parts;
  if (!JoinParts(state_->parts, path, parts)) return ERROR_INVALID_PARAMETER;
  // Takes the view from the parent; view flags in `access` do not change it.
  return OpenParts(state_->hive, state_->view32, std::move(parts), access, key.state_);
}

Status Key::CreateSubKey(std::u16string_view path, Access access, Key& key, bool* created) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  std::vector<std::u16string> parts;
  if (!JoinParts(state_->parts, path, parts)) return ERROR_INVALID_PARAMETER;
  return CreateParts(state_->hive, state_->view32, std::move(parts), access, key.state_, created);
}

bool Key::IsOpen() const { return state_ != nullptr; }
void Key::Close() { state_.reset(); }

// Works in two steps like RegQueryValueEx: a call with null `data` gives the size, a second one
// fetches the bytes. Each call loads the hive again, so the value may have grown in between and
// callers must be ready for ERROR_MORE_DATA on the second call as well.
Status Key::QueryValue(std::u16string_view name, ValueType* type, uint8_t* data, uint32_t* size) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  return state_->Read(KEY_QUERY_VALUE, [&](const KeyNode& node) {
    const ValueNode* value = node.FindValue(name);
    if (!value) return ERROR_FILE_NOT_FOUND;
    const auto needed = static_cast<uint32_t>(value->data.size());
    if (type) *type = value->type;
    // With room for 4 bytes and a value of 8, the caller gets *size = 8 and ERROR_MORE_DATA. The
    // type is already set, but `data` is not touched.
    if (data && *size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
    if (data && needed) std::memcpy(data, value->data.data(), needed);
    if (size) *size = needed;
    return ERROR_SUCCESS;
  });
}

Status Key::GetValue(std::u16string_view name, ValueInfo& result) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  return state_->Read(KEY_QUERY_VALUE, [&](const KeyNode& node) {
    const ValueNode* value = node.FindValue(name);
    if (!value) return ERROR_FILE_NOT_FOUND;
    // Gives the name as it is stored, which may differ in case from the one asked for.
    result = ValueInfo{value->name, value->type, value->data};
    return ERROR_SUCCESS;
  });
}

Status Key::GetDword(std::u16string_view name, uint32_t& number) const {
  ValueInfo value;
  if (const Status status = GetValue(name, value); status != ERROR_SUCCESS) return status;
  // The type is tested first, so data of another type is never read as a number, even if it is
  // four bytes long.
  return value.type == REG_DWORD && DwordFromData(value.data, number) ? ERROR_SUCCESS : ERROR_UNSUPPORTED_TYPE;
}

Status Key::GetString(std::u16string_view name, std::u16string& text) const {
  ValueInfo value;
  if (const Status status = GetValue(name, value); status != ERROR_SUCCESS) return status;
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
  text = TextFromData(value.data);
  return ERROR_SUCCESS;
}

Status Key::SetValue(std::u16string_view name, ValueType type, const uint8_t* data, uint32_t size) {
  if (!state_) return ERROR_INVALID_HANDLE;
  // Null data is accepted with size 0 and stores an empty value; SetBinary relies on this for an
  // empty vector.
  if (name.size() > kMaxValueNameLength || (size && !data)) return ERROR_INVALID_PARAMETER;
  return state_->Write(KEY_SET_VALUE, [&](HiveTree& tree, KeyNode& node, bool& modified) {
    ValueNode* value = node.FindValue(name);
    // A new value goes to the end, while an existing one keeps its place and its first spelling.
    // The pointer is taken after push_back, which may move the whole array.
    if (!value) {
      node.values.push_back(ValueNode{std::u16string(name), REG_NONE, {}});
      value = &node.values.back();
    }
    value->type = type;
    value->data.assign(data, data + size);
    // Setting the same data again still counts as a change, as it does for
    // the last-set notification of the real registry.
    tree.Touch(node);
    modified = true;
    return ERROR_SUCCESS;
  });
}

Status Key::DeleteValue(std::u16string_view name) {
  if (!state_) return ERROR_INVALID_HANDLE;
  return state_->Write(KEY_SET_VALUE, [&](HiveTree& tree, KeyNode& node, bool& modified) {
    const ValueNode* value = node.FindValue(name);
    if (!value) return ERROR_FILE_NOT_FOUND;
    // FindValue points into the vector, so subtracting its start gives the index. Later values
    // move up by one: after deleting index 1, the former index 2 is found at 1.
    node.values.erase(node.values.begin() + (value - node.values.data()));
    tree.Touch(node);
    modified = true;
    return ERROR_SUCCESS;
  });
}

Status Key::SetDword(std::u16string_view name, uint32_t number) {
  std::vector<uint8_t> data;
  PutLittleEndian(data, number, 4);
  return SetValue(name, REG_DWORD, data.data(), 4);
}

Status Key::SetQword(std::u16string_view name, uint64_t number) {
  std::vector<uint8_t> data;
  PutLittleEndian(data, number, 8);
  return SetValue(name, REG_QWORD, data.data(), 8);
}

Status Key::SetString(std::u16string_view name, std::u16string_view text, ValueType type) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> data;
  PutText(data, text);
  // The size includes the terminating zero, so an empty text is stored as two bytes, not none.
  return SetValue(name, type, data.data(), static_cast<uint32_t>(data.size()));
}

Status Key::SetMultiString(std::u16string_view name, const std::vector<std::u16string>& texts) {
  std::vector<uint8_t> data;
  for (const std::u16string& text : texts) PutText(data, text);
  // One more zero ends the list: {"a", "b"} becomes 61 00 00 00 62 00 00 00 00 00, and an empty
  // list is just 00 00.
  PutLittleEndian(data, 0, 2);
  return SetValue(name, REG_MULTI_SZ, data.data(), static_cast<uint32_t>(data.size()));
}

Status Key::SetBinary(std::u16string_view name, const std::vector<uint8_t>& bytes) {
  return SetValue(name, REG_BINARY, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

Status Key::EnumKey(uint32_t index, std::u16string& name) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  return state_->Read(KEY_ENUMERATE_SUB_KEYS, [&](const KeyNode& node) {
    if (index >= node.children.size()) return ERROR_NO_MORE_ITEMS;
    // The children are sorted by folded name, so creating or deleting a key can shift the indexes
    // between calls. Each call loads the hive and steps through the map to `index`; EnumKeys lists
    // them all from one load.
    name = std::next(node.children.begin(), index)->second->name;
    return ERROR_SUCCESS;
  });
}

Status Key::EnumKeys(std::vector<std::u16string>& names) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  return state_->Read(KEY_ENUMERATE_SUB_KEYS, [&](const KeyNode& node) {
    names.clear();
    names.reserve(node.children.size());
    for (const auto& [folded, child] : node.children) names.push_back(child->name);
    return ERROR_SUCCESS;
  });
}

Status Key::EnumValues(std::vector<ValueInfo>& values) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  return state_->Read(KEY_QUERY_VALUE, [&](const KeyNode& node) {
    values.clear();
    values.reserve(node.values.size());
    for (const ValueNode& value : node.values) values.push_back(ValueInfo{value.name, value.type, value.data});
    return ERROR_SUCCESS;
  });
}

namespace {

// Depth is bounded by the hive's own bound on key depth.
void CopyTree(const KeyNode& node, size_t levels, KeyTree& tree) {
  // `levels` counts the layers of sub-keys to copy: 0 takes just this key's values, 1 adds the
  // direct sub-keys with their values but nothing below them. The name of the topmost `tree` is
  // not set here, as each name is filled in by the level above.
  tree.values.clear();
  tree.values.reserve(node.values.size());
  for (const ValueNode& value : node.values) tree.values.push_back(ValueInfo{value.name, value.type, value.data});
  tree.subkeys.clear();
  if (levels == 0) return;
  tree.subkeys.reserve(node.children.size());
  for (const auto& [folded, child] : node.children) {
    KeyTree& subkey = tree.subkeys.emplace_back();
    subkey.name = child->name;
    CopyTree(*child, levels - 1, subkey);
  }
}

}  // namespace

Status Key::ReadTree(KeyTree& tree, size_t levels) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  // Needs both rights, because the result holds values as well as sub-keys.
  return state_->Read(KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, [&](const KeyNode& node) {
    CopyTree(node, levels, tree);
    return ERROR_SUCCESS;
  });
}

Status Key::EnumValue(uint32_t index, ValueInfo& result) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  return state_->Read(KEY_QUERY_VALUE, [&](const KeyNode& node) {
    // Values are numbered in the order they were first set, not by name.
    if (index >= node.values.size()) return ERROR_NO_MORE_ITEMS;
    const ValueNode& value = node.values[index];
    result = ValueInfo{value.name, value.type, value.data};
    return ERROR_SUCCESS;
  });
}

namespace {

enum class DeleteMode { kLeafOnly, kTree };

Status DeleteBelow(const Key::State& state, std::u16string_view path, DeleteMode mode) {
  std::vector<std::u16string> relative;
  if (!internal::SplitPath(path, relative)) return ERROR_INVALID_PARAMETER;
  // An empty path means the key itself, which has no meaning for a leaf-only delete; kTree takes
  // it as "empty this key".
  if (relative.empty() && mode == DeleteMode::kLeafOnly) return ERROR_INVALID_PARAMETER;
  // Asking for 0 lets the access test pass whatever rights the key was opened with.
  return state.Write(0, [&](HiveTree& tree, KeyNode& node, bool& modified) {
    // The key itself stays, without its values and sub-keys, so it remains usable afterwards.
    if (relative.empty()) {
      node.children.clear();
      node.values.clear();
      tree.Touch(node);
      modified = true;
      return ERROR_SUCCESS;
    }
    KeyNode* parent = &node;
    // Stops one name short of the end, because the erase has to happen in the parent's map.
    for (size_t i = 0; i + 1 < relative.size(); ++i) {
      parent = parent->FindChild(relative[i]);
      if (!parent) return ERROR_FILE_NOT_FOUND;
    }
    const KeyNode* target = parent->FindChild(relative.back());
    if (!target) return ERROR_FILE_NOT_FOUND;
    // A key with sub-keys is refused, but one that still has values is deleted along with them.
    if (mode == DeleteMode::kLeafOnly && !target->children.empty()) return ERROR_ACCESS_DENIED;
    // The map is keyed by folded name, so the name as typed would not do. This frees the target
    // with everything below it, and `target` must not be used after it.
    parent->children.erase(internal::FoldCase(relative.back()));
    // The deleted node is gone and the parent's own values did not change, so there is no key to
    // Touch; the sequence still has to count the change.
    ++tree.sequence;
    modified = true;
    return ERROR_SUCCESS;
  });
}

}  // namespace

Status Key::DeleteSubKey(std::u16string_view path) {
  if (!state_) return ERROR_INVALID_HANDLE;
  return DeleteBelow(*state_, path, DeleteMode::kLeafOnly);
}

Status Key::DeleteTree(std::u16string_view path) {
  if (!state_) return ERROR_INVALID_HANDLE;
  return DeleteBelow(*state_, path, DeleteMode::kTree);
}

// A closed key answers kLocalMachine too, so use IsOpen to tell whether the key is open.
Hive Key::hive() const { return state_ ? state_->hive : Hive::kLocalMachine; }

const std::u16string& Key::stored_path() const {
  // Gives a closed key something lasting to refer to. For an open key the reference is good only
  // until the key is closed, replaced or destroyed.
  static const std::u16string kNone;
  return state_ ? state_->stored_path : kNone;
}

Access Key::access() const { return state_ ? state_->access : 0; }

}  // namespace platform::registry
