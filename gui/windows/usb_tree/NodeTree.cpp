/*
 * Holds the local node and the remote nodes as shared subtrees and turns them into the flat row
 * lists the device views show. Lookups split a full device id into its node part, find the subtree
 * and ask it for the device. Writers work on a copy of the tree whose subtrees are still shared
 * with the original, so a change inside a subtree first replaces it with a clone. Rows come from
 * CollectRows, which filters whole nodes in display order and hands the survivors to AddNodeRows
 * for the header and the device filters.
 */
#include "gui/windows/usb_tree/NodeTree.h"

#include <wctype.h>

#include <algorithm>
#include <utility>

#include "gui/windows/usb_tree/NodesFoldState.h"

namespace tarvo::gui {

DeviceInfoPtr CNodeTree::GetDevice(const std::u16string& full_id) const {
  std::u16string node_id;
  if (!SplitDeviceId(full_id, &node_id, nullptr)) return nullptr;
  const NodeSubtreePtr subtree = GetSubtree(node_id);
  return subtree ? subtree->GetDevice(full_id) : nullptr;
}

// Clones on two levels, subtree and record, because both may still be reachable from another tree
// that readers are walking. The cloned subtree gets the cloned record first and then takes the old
// subtree's place in this tree, so the caller's later changes show up here alone. Nothing is
// replaced when the id does not split, the node is unknown or the device is missing.
std::shared_ptr<IBaseDeviceInfo> CNodeTree::MutableDevice(const std::u16string& full_id) {
  std::u16string node_id;
  if (!SplitDeviceId(full_id, &node_id, nullptr)) return nullptr;
  NodeSubtreePtr subtree = GetSubtree(node_id);
  const auto device = subtree ? ToBaseDeviceInfo(subtree->GetDevice(full_id)) : nullptr;
  if (!device) return nullptr;
  subtree = subtree->Clone();
  auto copy = device->Clone();
  subtree->ReplaceDevice(full_id, copy);
  if (local_ && local_->id == node_id) {
    local_ = subtree;
  } else {
    remotes_[node_id] = subtree;
  }
  return copy;
}

// A node must not be both local and remote, or its rows would appear twice, so a remote entry with
// the same id goes. A null subtree clears the local node and leaves the remotes as they are.
void CNodeTree::SetLocalSubtree(const NodeSubtreePtr& subtree) {
  local_ = subtree;
  if (subtree) remotes_.erase(subtree->id);
}

void CNodeTree::UpdateRemoteSubtree(const NodeSubtreePtr& subtree) {
  // Refusing null here keeps remotes_ free of null entries, which the loops over it dereference
  // without a check.
  if (!subtree) return;
  switch (subtree->kind) {
    case INodeSubtree::kOwnAccount:
    case INodeSubtree::kOtherAccount:
      // The service also reports the local node among the account's nodes;
      // it stays the local node.
      if (local_ && local_->id == subtree->id) break;
      remotes_[subtree->id] = subtree;
      break;
    case INodeSubtree::kDeleted:
      RemoveNode(subtree->id);
      break;
    default:
      break;
  }
}

// A remote entry is tried first; if there is none and the id is the local node's, the tree loses
// its local node. The result tells whether anything was removed.
bool CNodeTree::RemoveNode(const std::u16string& node_id) {
  if (remotes_.erase(node_id)) return true;
  if (local_ && local_->id == node_id) {
    local_.reset();
    return true;
  }
  return false;
}

NodeSubtreePtr CNodeTree::GetSubtree(const std::u16string& node_id) const {
  if (local_ && local_->id == node_id) return local_;
  const auto found = remotes_.find(node_id);
  return found == remotes_.end() ? nullptr : found->second;
}

void CNodeTree::SetLocalOnline(bool online) {
  if (!local_ || local_->online == online) return;
  // The flag is changed on a clone, since other trees may share the current subtree; an unchanged
  // flag returns earlier and costs no clone.
  local_ = local_->Clone();
  local_->online = online;
}

bool CNodeTree::HasRemoteDevicesInUse() const {
  // Use is judged by the local node's id, so without a local node there is nothing to compare
  // with.
  if (!local_) return false;
  return std::any_of(remotes_.begin(), remotes_.end(),
                     [&](const auto& entry) { return entry.second->AnyDeviceUsedBy(local_->id); });
}

DeviceInfoList CNodeTree::GetRemoteDevicesInUse() const {
  DeviceInfoList devices;
  if (!local_) return devices;
  for (const auto& [id, subtree] : remotes_) subtree->CollectDevicesUsedBy(local_->id, devices);
  return devices;
}

bool CNodeTree::HasActiveConnections() const {
  if (local_ && local_->HasActiveDevice()) return true;
  return std::any_of(remotes_.begin(), remotes_.end(),
                     [](const auto& entry) { return entry.second->HasActiveDevice(); });
}

namespace {

// The C library's case-insensitive wide comparison, on UTF-16 units.
bool NameLess(const std::u16string& a, const std::u16string& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const wint_t x = towlower(a[i]);
    const wint_t y = towlower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

using NamedIds = std::vector<std::pair<std::u16string, std::u16string>>;

void SortByName(NamedIds& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return NameLess(a.first, b.first); });
}

}  // namespace

// The own nodes are sorted first, then each e-mail group is sorted by itself and appended, the
// groups following the map's order of addresses. Since remotes_ is walked by id and the sort is
// stable, nodes whose names compare equal stay in id order, so the list does not jump between
// refreshes.
std::vector<std::u16string> CNodeTree::GetSortedNodeIds() const {
  NamedIds own;
  std::map<std::u16string, NamedIds> by_email;
  for (const auto& [id, subtree] : remotes_) {
    (subtree->email.empty() ? own : by_email[subtree->email]).emplace_back(subtree->name, id);
  }
  SortByName(own);
  for (auto& [email, nodes] : by_email) {
    SortByName(nodes);
    own.insert(own.end(), nodes.begin(), nodes.end());
  }
  std::vector<std::u16string> ids;
  ids.reserve(own.size());
  for (const auto& node : own) ids.push_back(node.second);
  return ids;
}

std::shared_ptr<DeviceInfoList> CNodeTree::CollectRows(const NodesFoldState* fold_state, unsigned flags, int view_mode,
                                                      bool with_headers) const {
  auto rows = std::make_shared<DeviceInfoList>();
  const std::u16string local_id = local_ ? local_->id : std::u16string();
  const bool only_available = flags & kAvailable;
  const bool only_multi = flags & kMulticonnect;
  // The local node depends on kLocal alone; the online, account and has-devices filters below
  // apply to remote nodes.
  if (local_ && (flags & kLocal)) {
    AddNodeRows(*local_, *rows, fold_state, local_id, view_mode, only_available, only_multi, with_headers);
  }
  for (const std::u16string& id : GetSortedNodeIds()) {
    const CNodeSubtree& node = *remotes_.at(id);
    const unsigned online_bit = node.IsOnline() ? kOnline : kOffline;
    const unsigned account_bit = node.IsOtherAccount() ? kOtherAccounts : kOwnAccount;
    // With neither kOnline nor kOffline set, this test lets both through. The account test below
    // has no such default: without an account bit no remote node is listed.
    if ((flags & (kOnline | kOffline)) && !(flags & online_bit)) continue;
    if (!(flags & account_bit)) continue;
    if (flags & kWithDevices) {
      if (!node.HasDevices()) continue;
    } else if ((flags & kWithoutDevices) && node.HasDevices()) {
      continue;
    }
    AddNodeRows(node, *rows, fold_state, local_id, view_mode, only_available, only_multi, with_headers);
  }
  return rows;
}

void CNodeTree::AddNodeRows(const CNodeSubtree& node, DeviceInfoList& rows, const NodesFoldState* fold_state,
                            const std::u16string& local_id, int view_mode, bool only_available, bool only_multi,
                            bool with_header) const {
  if (view_mode < kAllDevices || view_mode > kUsedByLocal) view_mode = kAllDevices;
  if (view_mode != kAllDevices) {
    int usb = 0, com = 0, used = 0;
    node.CountDevices(local_id, usb, com, used);
    // A node with nothing of the wanted kind is left out whole, before its header is added.
    if ((view_mode == kUsbOnly && !usb) || (view_mode == kSerialOnly && !com) || (view_mode == kUsedByLocal && !used)) {
      return;
    }
  }
  if (with_header) rows.push_back(MakeHeaderRow(node, node.id == local_id, false));
  // A folded node keeps its header, which is why this test follows the header row.
  if (fold_state && fold_state->IsNodeFolded(node.id)) return;
  if (view_mode == kSerialOnly) return;

  // USB devices only: serial ports never become rows.
  auto listed = [&](const std::shared_ptr<IBaseDeviceInfo>& device) {
    return device && device->GetDeviceType() == 0 &&
           (view_mode != kUsedByLocal || IsUsedByNode(device.get(), local_id));
  };
  for (const DeviceInfoPtr& info : node.devices) {
    const auto device = ToBaseDeviceInfo(info);
    if (!listed(device) || device->status == "offline") continue;
    // What counts as available depends on the owner: a local device must be shared, a device of
    // the own account qualifies as it is, and one of another account needs at least one invite.
    const bool available = device->isLocal        ? device->shared != 0
                           : device->isOwnAccount ? true
                                                  : !device->invites.empty();
    // The two values must be equal, so without kAvailable the devices that are not available are
    // the ones that pass.
    if (available != only_available) continue;
    if (only_multi && !device->multiconnect) continue;
    rows.push_back(info);
  }
  if (node.IsOtherAccount()) return;
  // Second pass, for devices that went offline while in use: they follow the node's other rows and
  // skip the availability and multiconnect tests. Nodes of other accounts have returned before
  // this point.
  for (const DeviceInfoPtr& info : node.devices) {
    const auto device = ToBaseDeviceInfo(info);
    if (listed(device) && device->status == "offline" && device->inUse) rows.push_back(info);
  }
}

// The device count covers all the node's devices, including serial ports and those the filters
// leave out. State 0 is offline, 1 online, and 2 online with a confirmed external IP. An offline
// node's header is made inactive unless it is fixed.
std::shared_ptr<CSpecialInfoHeader> MakeHeaderRow(const CNodeSubtree& node, bool is_local, bool fixed) {
  auto header = node.IsOtherAccount()
                    ? std::make_shared<CSpecialInfoHeader>(node.id, node.GetDisplayName(), node.email)
                    : std::make_shared<CSpecialInfoHeader>(node.id, node.GetDisplayName());
  header->deviceCount = static_cast<int32_t>(node.devices.size());
  header->isLocal = is_local ? 1 : 0;
  header->fixed = fixed;
  if (node.IsOnline()) {
    header->nodeState = node.externalIpConfirmed ? 2 : 1;
  } else {
    header->nodeState = 0;
    if (!fixed) header->active = 0;
  }
  return header;
}

}  // namespace tarvo::gui
