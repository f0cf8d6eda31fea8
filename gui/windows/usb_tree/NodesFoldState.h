#pragma once

#include <map>
#include <mutex>
#include <string>

// Which nodes of the device list are folded: a flag for every node, one for
// the local node (id "0") and one per node that was toggled. Any thread.
namespace tarvo::gui {

class NodesFoldState {
 public:
  bool IsNodeFolded(const std::u16string& node_id) const;
  void ToggleNode(const std::u16string& node_id);
  void SetAllNodes(bool folded);

 private:
  mutable std::mutex lock_;
  bool all_folded_ = false;
  bool local_folded_ = false;
  std::map<std::u16string, bool> nodes_;
};

}  // namespace tarvo::gui
