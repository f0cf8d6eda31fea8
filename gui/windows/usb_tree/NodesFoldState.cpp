#include "gui/windows/usb_tree/NodesFoldState.h"

namespace tarvo::gui {

namespace {
constexpr char16_t kLocalNode[] = u"0";
}

bool NodesFoldState::IsNodeFolded(const std::u16string& node_id) const {
  std::lock_guard lock(lock_);
  if (node_id == kLocalNode) return local_folded_;
  const auto found = nodes_.find(node_id);
  return found == nodes_.end() ? all_folded_ : found->second;
}

void NodesFoldState::ToggleNode(const std::u16string& node_id) {
  std::lock_guard lock(lock_);
  if (node_id == kLocalNode) {
    local_folded_ = !local_folded_;
    return;
  }
  const auto found = nodes_.find(node_id);
  const bool folded = found == nodes_.end() ? all_folded_ : found->second;
  nodes_[node_id] = !folded;
}

void NodesFoldState::SetAllNodes(bool folded) {
  std::lock_guard lock(lock_);
  all_folded_ = local_folded_ = folded;
  nodes_.clear();
}

}  // namespace tarvo::gui
