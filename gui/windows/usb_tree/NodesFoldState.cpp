/*
 * Remembers which nodes are folded as a global flag plus exceptions, and converts that to and from
 * a small JSON text with "g" for the global flag, "m" for the local node and "n" for the
 * exceptions. The local node is tracked twice, by its own flag and, once SetLocalNodeId has run,
 * under its real id. Loading replaces the entries, so the real id is to be set after a load for
 * the loaded local flag to reach it.
 */
#include "gui/windows/usb_tree/NodesFoldState.h"

#include <json/value.h>

#include <limits>

#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "gui/windows/utils/UserPreferences.h"
#include "platform/text/Unicode.h"

namespace {

constexpr char16_t kLocalNode[] = u"0";

// A flag is a non-negative integer that fits in 32 bits (or a real number
// with such a whole value); anything else, booleans included, gives the
// fallback.
bool ReadFlag(const Json::Value& value, bool fallback) {
  if (value.isBool()) return fallback;
  if (value.isUInt() && !value.isDouble()) return value.asUInt() != 0;
  if (value.isDouble()) {
    const double number = value.asDouble();
    // The range is tested before the cast, because converting a double outside the target's range
    // is undefined. 1.0 passes and gives true; 1.5 and -1 end in the fallback.
    if (number >= 0 && number <= std::numeric_limits<uint32_t>::max() && number == static_cast<uint32_t>(number)) {
      return number != 0;
    }
  }
  return fallback;
}

}  // namespace

namespace tarvo::gui {

bool NodesFoldState::IsNodeFolded(const std::u16string& node_id) const {
  std::lock_guard guard(lock_);
  if (node_id == kLocalNode) return local_;
  const auto entry = nodes_.find(node_id);
  return entry != nodes_.end() ? entry->second : global_;
}

void NodesFoldState::SetNodeState(const std::u16string& node_id, bool folded) {
  if (node_id.empty()) return;
  if (node_id == kLocalNode) {
    TARVO_LOGGER(logger);
    logger.Debug("wrong node id");
    return;
  }
  std::lock_guard guard(lock_);
  // A state equal to the global flag needs no entry, so the map and the saved text stay small.
  if (folded == global_) {
    nodes_.erase(node_id);
  } else {
    nodes_[node_id] = folded;
  }
  // Keeps the answer for "0" in step with the answer for the real id.
  if (node_id == local_id_) local_ = folded;
}

void NodesFoldState::ToggleNode(const std::u16string& node_id) { SetNodeState(node_id, !IsNodeFolded(node_id)); }

void NodesFoldState::SetLocalNodeId(const std::u16string& node_id) {
  if (node_id == kLocalNode) return;
  bool local;
  {
    std::lock_guard guard(lock_);
    local_id_ = node_id;
    local = local_;
  }
  SetNodeState(node_id, local);
}

void NodesFoldState::SetAllNodes(bool folded) {
  std::lock_guard guard(lock_);
  global_ = folded;
  local_ = folded;
  nodes_.clear();
}

void NodesFoldState::RetainNodes(const std::set<std::u16string>& node_ids) {
  std::lock_guard guard(lock_);
  std::erase_if(nodes_, [&](const auto& entry) { return !node_ids.count(entry.first); });
}

// The node falls back to the global flag. The local flag stays, even when the id is the local
// node's.
void NodesFoldState::EraseNode(const std::u16string& node_id) {
  std::lock_guard guard(lock_);
  nodes_.erase(node_id);
}

void NodesFoldState::EraseNodeUtf8(const std::string& node_id) { EraseNode(platform::text::Utf8ToUtf16(node_id)); }

bool NodesFoldState::FromJson(const std::string& text) {
  Json::Value root;
  // A text that is no object, or nested too deep, is treated like one that
  // does not parse.
  if (Core::JsonText::Read(text, root) != Core::JsonText::ReadResult::kRead || !root.isObject()) {
    TARVO_LOGGER(logger);
    logger.Debug("nodes state parse error: %s", text.c_str());
    return false;
  }
  std::lock_guard guard(lock_);
  // The global flag is read first because it is the fallback for the local flag and for every
  // entry.
  global_ = ReadFlag(root["g"], global_);
  local_ = ReadFlag(root["m"], global_);
  nodes_.clear();
  const Json::Value& nodes = root["n"];
  if (nodes.isObject()) {
    for (const std::string& name : nodes.getMemberNames()) {
      const std::u16string id = platform::text::Utf8ToUtf16(name);
      // Entries equal to the global flag are kept here, unlike in SetNodeState:
      // {"g":0,"n":{"A":0}} is written back with its "A".
      if (!id.empty()) nodes_[id] = ReadFlag(nodes[name], global_);
    }
  }
  return true;
}

std::string NodesFoldState::ToJson() const {
  Json::Value root(Json::objectValue);
  {
    std::lock_guard guard(lock_);
    root["g"] = global_ ? 1 : 0;
    // Left out when equal to the global flag, which is what FromJson assumes for a missing "m".
    // Likewise "n" comes into being with its first entry.
    if (local_ != global_) root["m"] = local_ ? 1 : 0;
    for (const auto& [id, folded] : nodes_) root["n"][platform::text::Utf16ToUtf8(id)] = folded ? 1 : 0;
  }
  return Core::JsonText::WriteCompact(root) + "\n";
}

void NodesFoldState::LoadState(const UserPreferences& preferences) { FromJson(preferences.GetNodesFoldStateJsonStr()); }

void NodesFoldState::SaveState(UserPreferences& preferences) const {
  preferences.SetNodesFoldStateJsonStr(ToJson());
}

void NodesFoldStatePort::SetLocalNodeId(const std::string& id) {
  state_.SetLocalNodeId(platform::text::Utf8ToUtf16(id));
}

void NodesFoldStatePort::RetainNodes(const std::set<std::string>& ids) {
  std::set<std::u16string> wide;
  for (const std::string& id : ids) wide.insert(platform::text::Utf8ToUtf16(id));
  state_.RetainNodes(wide);
}

}  // namespace tarvo::gui
