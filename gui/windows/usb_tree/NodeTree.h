#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/windows/usb_tree/NodeSubtree.h"

// The whole picture of nodes and devices the client shows: the local node
// and every other node, and the rows of the device lists made from them.
// No lock: the model publishes a tree whole and never changes a published
// one (writers change a Copy), so a reader may walk the tree it took.
// CModel holds the published tree; the device lists, the pages and (through
// controller/ModelPort.h) the controller and its actions read it. Not to be
// confused with common/NodeTree.h, the client library's conversion of the
// service's JSON, which this tree is built from by NodeSubtree.h.
namespace tarvo::gui {

class NodesFoldState;

class CNodeTree : public INodeTree {
 public:
  // Filter flags of CollectRows.
  enum Flags : unsigned {
    kLocal = 0x1,
    kOwnAccount = 0x2,
    kOtherAccounts = 0x4,
    kOnline = 0x10,
    kOffline = 0x20,
    kWithDevices = 0x40,
    kWithoutDevices = 0x80,
    kAvailable = 0x100,
    kMulticonnect = 0x200,
  };
  // View modes of CollectRows; other values act as all devices.
  enum ViewMode { kAllDevices = 0, kUsbOnly = 1, kSerialOnly = 2, kUsedByLocal = 3 };

  DeviceInfoPtr GetDevice(const std::u16string& full_id) const override;

  // A new tree holding the same subtrees, for a writer to change.
  std::shared_ptr<CNodeTree> Copy() const { return std::make_shared<CNodeTree>(*this); }
  // Makes the device's subtree and record this tree's own copies and
  // returns the record for the writer to change; null without the device.
  std::shared_ptr<IBaseDeviceInfo> MutableDevice(const std::u16string& full_id);

  void SetLocalSubtree(const NodeSubtreePtr& subtree);
  void UpdateRemoteSubtree(const NodeSubtreePtr& subtree);
  bool RemoveNode(const std::u16string& node_id);
  void ClearRemotes() { remotes_.clear(); }
  NodeSubtreePtr GetSubtree(const std::u16string& node_id) const;
  void SetLocalOnline(bool online);
  bool HasLocalSubtree() const { return local_ != nullptr; }
  bool HasRemoteNodes() const { return !remotes_.empty(); }
  NodeSubtreePtr GetLocalSubtree() const { return local_; }
  bool HasRemoteDevicesInUse() const;
  DeviceInfoList GetRemoteDevicesInUse() const;
  bool HasActiveConnections() const;
  // Remote nodes in display order: the own account's by name, then the
  // other accounts' grouped by owner e-mail.
  std::vector<std::u16string> GetSortedNodeIds() const;
  std::shared_ptr<DeviceInfoList> CollectRows(const NodesFoldState* fold_state, unsigned flags, int view_mode,
                                              bool with_headers) const;

 private:
  void AddNodeRows(const CNodeSubtree& node, DeviceInfoList& rows, const NodesFoldState* fold_state,
                   const std::u16string& local_id, int view_mode, bool only_available, bool only_multi,
                   bool with_header) const;

  NodeSubtreePtr local_;
  std::map<std::u16string, NodeSubtreePtr> remotes_;
};

// The header row of a node, as the lists show it.
std::shared_ptr<CSpecialInfoHeader> MakeHeaderRow(const CNodeSubtree& node, bool is_local, bool fixed);

}  // namespace tarvo::gui
