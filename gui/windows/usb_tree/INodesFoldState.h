#pragma once

#include <set>
#include <string>

// Which nodes of the device tree are folded, as the controller changes it.
// Guards itself: any thread.
namespace tarvo::gui {

class INodesFoldState {
 public:
  virtual ~INodesFoldState() = default;
  virtual void LoadState() = 0;
  virtual void SaveState() = 0;
  virtual void SetLocalNodeId(const std::string& id) = 0;
  virtual void EraseNodeUtf8(const std::string& id) = 0;
  // Drops the entries of nodes not in the set.
  virtual void RetainNodes(const std::set<std::string>& ids) = 0;
  virtual void UnfoldAll() = 0;
  // 0 unfolds every node, 1 folds every node.
  virtual void SetAllNodes(int fold) = 0;
};

}  // namespace tarvo::gui
