#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "gui/windows/usb_tree/INodesFoldState.h"

class UserPreferences;

namespace tarvo::gui {

// Which nodes of the device list are folded: a global flag for every node
// without an entry of its own, a flag of the local computer (node id "0"
// until its real id is known), and the nodes that differ from the global
// flag. Kept as JSON in the user's preferences. Any thread.
class NodesFoldState {
 public:
  bool IsNodeFolded(const std::u16string& node_id) const;
  // Empty ids and "0" change nothing.
  void SetNodeState(const std::u16string& node_id, bool folded);
  void ToggleNode(const std::u16string& node_id);
  void SetLocalNodeId(const std::u16string& node_id);
  void SetAllNodes(bool folded);
  void UnfoldAll() { SetAllNodes(false); }
  void FoldAll() { SetAllNodes(true); }
  // Keeps the entries of these ids only.
  void RetainNodes(const std::set<std::u16string>& node_ids);
  void EraseNode(const std::u16string& node_id);
  void EraseNodeUtf8(const std::string& node_id);

  // From the preferences' JSON text; text that is no JSON object leaves the
  // state as it was.
  void LoadState(const UserPreferences& preferences);
  void SaveState(UserPreferences& preferences) const;
  // The JSON text: compact, members in byte order, a line feed at the end.
  std::string ToJson() const;
  bool FromJson(const std::string& text);

 private:
  mutable std::mutex lock_;  // guards everything below
  bool global_ = false;
  std::u16string local_id_;
  bool local_ = false;
  std::map<std::u16string, bool> nodes_;
};

// The fold state as the controller changes it: UTF-8 ids, kept in the
// user's preferences. Both outlive the port.
class NodesFoldStatePort : public INodesFoldState {
 public:
  NodesFoldStatePort(NodesFoldState& state, UserPreferences& preferences)
      : state_(state), preferences_(preferences) {}
  void LoadState() override { state_.LoadState(preferences_); }
  void SaveState() override { state_.SaveState(preferences_); }
  void SetLocalNodeId(const std::string& id) override;
  void EraseNodeUtf8(const std::string& id) override { state_.EraseNodeUtf8(id); }
  void RetainNodes(const std::set<std::string>& ids) override;
  void UnfoldAll() override { state_.UnfoldAll(); }
  void SetAllNodes(int fold) override { state_.SetAllNodes(fold != 0); }

 private:
  NodesFoldState& state_;
  UserPreferences& preferences_;
};

}  // namespace tarvo::gui
