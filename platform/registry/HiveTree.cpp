/*
 * Holds the key tree of a hive and its line-based text form: a header, the sequence number, then
 * each key followed by its values, and a closing end line. Lookups go through case-folded names
 * while the nodes keep the spelling they were created with. The parser rebuilds the tree from full
 * paths and rejects anything malformed or cut off.
 */
#include "platform/registry/HiveTree.h"

#include <charconv>
#include <unordered_set>

#include "platform/registry/HiveText.h"

namespace platform::registry::internal {
namespace {

constexpr size_t kMaxKeyNameLength = 255;
constexpr std::string_view kHeader = "velmora-hive 1";

// Empty data is written as "-", because fields are split at single blanks and an empty field would
// be hard to tell from a missing one. The bytes 04 00 become "0400".
void AppendHex(std::string& out, const std::vector<uint8_t>& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (data.empty()) {
    out += '-';
    return;
  }
  for (uint8_t byte : data) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
}

bool ParseHexData(std::string_view text, std::vector<uint8_t>& data) {
  data.clear();
  if (text == "-") return true;
  if (text.empty() || text.size() % 2 != 0) return false;
  data.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t byte = 0;
    const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    // The end check catches a pair such as "4g", where from_chars succeeds after one digit.
    if (error != std::errc() || end != text.data() + i + 2) return false;
    data.push_back(byte);
  }
  return true;
}

// The whole text must be a number that fits the type: "12x", an empty text and an overflowing
// value all fail.
template <typename Number>
bool ParseNumber(std::string_view text, Number& number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Cuts the next blank-delimited word off the front of `line`.
std::string_view NextWord(std::string_view& line) {
  const size_t blank = line.find(' ');
  std::string_view word = line.substr(0, blank);
  // Only one blank is removed, and the rest of the line stays as it is. Names come last on their
  // line for this reason, so they may contain blanks.
  line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  return word;
}

// Writes a key before its sub-keys, with the full path on each line. `path` is one buffer shared
// by the whole recursion and is back to its old content on return. The root has an empty path, so
// with stamp 0 its line is "key 0 " with nothing after the blank.
void SerializeKey(const KeyNode& key, std::u16string& path, std::string& out) {
  out += "key ";
  out += std::to_string(key.stamp);
  out += ' ';
  out += EscapeName(path);
  out += '\n';
  for (const ValueNode& value : key.values) {
    out += "value ";
    out += std::to_string(value.type);
    out += ' ';
    AppendHex(out, value.data);
    out += ' ';
    out += EscapeName(value.name);
    out += '\n';
  }
  for (const auto& [folded, child] : key.children) {
    const size_t length = path.size();
    if (!path.empty()) path += u'\\';
    path += child->name;
    SerializeKey(*child, path, out);
    // Cuts off the child's name and separator, so the next sibling starts from the parent's path
    // again.
    path.resize(length);
  }
}

}  // namespace

KeyNode* KeyNode::FindChild(std::u16string_view name) const {
  auto it = children.find(FoldCase(name));
  return it == children.end() ? nullptr : it->second.get();
}

// Returns an existing child untouched: a different spelling or stamp in the call is then ignored.
// The child is owned by the map, and the reference ends with it.
KeyNode& KeyNode::AddChild(std::u16string_view name, uint64_t stamp) {
  auto& child = children[FoldCase(name)];
  if (!child) {
    child = std::make_unique<KeyNode>();
    child->name = name;
    child->stamp = stamp;
  }
  return *child;
}

// Searches linearly and folds each stored name as it goes. The pointer is into the vector, so
// adding or removing values can invalidate it.
ValueNode* KeyNode::FindValue(std::u16string_view name) {
  const std::u16string folded = FoldCase(name);
  for (ValueNode& value : values) {
    if (FoldCase(value.name) == folded) return &value;
  }
  return nullptr;
}

const ValueNode* KeyNode::FindValue(std::u16string_view name) const {
  // The cast is sound because the other overload changes nothing, and the result is const again.
  return const_cast<KeyNode*>(this)->FindValue(name);
}

// An empty list of parts gives the root. The result is mutable even from a const tree, so a caller
// that only reads should keep it as a const pointer.
KeyNode* HiveTree::Find(const std::vector<std::u16string>& parts) const {
  const KeyNode* key = &root;
  for (const std::u16string& part : parts) {
    key = key->FindChild(part);
    if (!key) return nullptr;
  }
  return const_cast<KeyNode*>(key);
}

// Stamps come from one counter for the whole tree, so a touched key gets a stamp that differs from
// its old one: at sequence 7 the key gets 8, and the next touch gives 9.
void HiveTree::Touch(KeyNode& key) { key.stamp = ++sequence; }

// Folds only ASCII letters, so names that differ in the case of an accented letter are different
// names.
std::u16string FoldCase(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return folded;
}

// One trailing backslash is accepted, and an empty path or a lone backslash means the root. "a\b\"
// gives a and b, while "a\\b" fails on its empty middle part. After a failure `parts` holds the
// pieces read so far.
bool SplitPath(std::u16string_view path, std::vector<std::u16string>& parts) {
  parts.clear();
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  if (path.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(u'\\', start);
    // At the last part `end` is npos; the length is then larger than what is left, and substr
    // stops at the end of the path.
    const std::u16string_view part = path.substr(start, end - start);
    // The depth is tested before the part is added, so a path of exactly kMaxKeyDepth parts passes
    // and one more fails.
    if (part.empty() || part.size() > kMaxKeyNameLength || parts.size() == kMaxKeyDepth) return false;
    parts.emplace_back(part);
    if (end == std::u16string_view::npos) return true;
    start = end + 1;
  }
}

std::u16string JoinPath(const std::vector<std::u16string>& parts) {
  std::u16string path;
  for (const std::u16string& part : parts) {
    if (!path.empty()) path += u'\\';
    path += part;
  }
  return path;
}

std::string SerializeHive(const HiveTree& tree) {
  std::string out(kHeader);
  out += "\nsequence " + std::to_string(tree.sequence) + "\n";
  std::u16string path;
  SerializeKey(tree.root, path, out);
  out += "end\n";
  return out;
}

// The tree is emptied first and filled while reading, so after false it may hold part of the hive
// and must not be used.
bool ParseHive(std::string_view text, HiveTree& tree) {
  tree = HiveTree();
  KeyNode* current = nullptr;
  // The folded names of the current key's values, so that a duplicate is
  // found without a search through the values read before.
  std::unordered_set<std::u16string> value_names;
  bool ended = false;
  size_t line_number = 0;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    // Each line, the last included, needs its newline, and nothing may follow the end line. With
    // the final check on `ended`, a file cut off at any point is refused.
    if (newline == std::string_view::npos || ended) return false;
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    ++line_number;

    if (line_number == 1) {
      if (line != kHeader) return false;
      continue;
    }
    const std::string_view tag = NextWord(line);
    if (line_number == 2) {
      if (tag != "sequence" || !ParseNumber(line, tree.sequence)) return false;
    } else if (tag == "key") {
      uint64_t stamp = 0;
      std::u16string path;
      std::vector<std::u16string> parts;
      if (!ParseNumber(NextWord(line), stamp) || !UnescapeName(line, path) || !SplitPath(path, parts)) {
        return false;
      }
      current = &tree.root;
      // Missing parents are created with this key's stamp. The writer puts parents first, so in
      // its own output they already exist with their own stamps.
      for (const std::u16string& part : parts) current = &current->AddChild(part, stamp);
      current->stamp = stamp;
      value_names.clear();
      // A file may name the same key twice, so the set is refilled from the values the key already
      // has.
      for (const ValueNode& value : current->values) value_names.insert(FoldCase(value.name));
    } else if (tag == "value") {
      ValueNode value;
      // The operands run from left to right and each NextWord shortens the line: "value 4 0400 my
      // name" yields the type, then the data, and leaves "my name" as the name.
      if (!current || !ParseNumber(NextWord(line), value.type) || !ParseHexData(NextWord(line), value.data) ||
          !UnescapeName(line, value.name) || !value_names.insert(FoldCase(value.name)).second) {
        return false;
      }
      current->values.push_back(std::move(value));
    } else if (tag == "end" && line.empty()) {
      ended = true;
    } else {
      return false;
    }
  }
  return ended;
}

}  // namespace platform::registry::internal
