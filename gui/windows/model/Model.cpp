/*
 * Publishes the node tree as whole snapshots, keeps the online state and the local identity beside
 * it, and tells registered callbacks of changes. A writer takes a copy under the tree lock,
 * changes it and stores it, which swaps the pointer, frees the lock and runs the model callbacks.
 * Readers take the current pointer under a separate short lock, so a writer at work does not hold
 * them up. Callbacks run with the callback lock released.
 */
#include "gui/windows/model/Model.h"

#include <cassert>

#include "gui/windows/i18n/StringIds.h"

namespace tarvo::gui {

CModel::CModel() : tree_(std::make_shared<CNodeTree>()) {
  chat_.ConnectChanged([this] { NotifyModelChanged(); });
}

// The chat's callback captures this model, so it is taken off before the members are destroyed.
CModel::~CModel() { chat_.ConnectChanged(nullptr); }

std::shared_ptr<const CNodeTree> CModel::GetNodeTree() const {
  std::lock_guard lock(tree_pointer_lock_);
  return tree_;
}

// The tree lock stays held after the return, until the store or UnlockNodeTree. Two writers
// therefore can't copy the same tree and lose one another's changes.
std::shared_ptr<CNodeTree> CModel::LockNodeTree() {
  tree_lock_.Lock();
  return GetNodeTree()->Copy();
}

void CModel::UnlockNodeTree() { tree_lock_.Unlock(); }

void CModel::ReplaceTreeSilently(const std::shared_ptr<CNodeTree>& tree) {
  std::lock_guard lock(tree_pointer_lock_);
  tree_ = tree;
}

void CModel::SetNodeTree(const std::shared_ptr<CNodeTree>& tree, bool release) {
  // The flag is set before the swap, since readers may hold the tree from then on. It overrides
  // whatever the caller put there, so online_state_ must be right by now.
  tree->SetLocalOnline(IsOnline());
  ReplaceTreeSilently(tree);
  // With release set, the caller must hold the tree lock. It is given back before the callbacks
  // run, so their work doesn't keep other writers waiting.
  if (release) tree_lock_.Unlock();
  NotifyModelChanged();
  for (const std::u16string& id : tree->GetSortedNodeIds()) {
    const NodeSubtreePtr subtree = tree->GetSubtree(id);
    if (subtree && !subtree->GetName().empty()) chat_.SetNodeName(id, subtree->GetName());
  }
}

// --- Callbacks ---

template <class Function>
void CModel::AddCallback(CallbackMap<Function>& map, const std::string& key, Function callback) {
  std::lock_guard lock(callback_lock_);
  // With NDEBUG the assert is gone and the new callback replaces the one under that key.
  assert(!map.count(key) && "a callback key is registered twice");
  map[key] = std::move(callback);
}

template <class Function>
void CModel::RemoveCallback(CallbackMap<Function>& map, const std::string& key) {
  std::lock_guard lock(callback_lock_);
  map.erase(key);
}

// Each callback is called without the lock, so that it may add or remove
// callbacks (its own too); the walk goes on after the key just called.
template <class Function, class... Args>
void CModel::Notify(const CallbackMap<Function>& map, const Args&... args) {
  std::unique_lock lock(callback_lock_);
  for (auto next = map.begin(); next != map.end();) {
    // Key and callback are copied because the entry may be erased while the lock is open. With
    // keys "a" and "c", a "b" added during the call of "a" is still reached in this round, but an
    // "A" sorts before it and is not.
    const std::string key = next->first;
    const Function callback = next->second;
    lock.unlock();
    if (callback) callback(args...);
    lock.lock();
    next = map.upper_bound(key);
  }
}

void CModel::AddModelChangedCallback(const std::string& key, Callback callback) {
  AddCallback(model_changed_, key, std::move(callback));
}
void CModel::AddActivityChangedCallback(const std::string& key, Callback callback) {
  AddCallback(activity_changed_, key, std::move(callback));
}
void CModel::AddOnlineChangedCallback(const std::string& key, Callback callback) {
  AddCallback(online_changed_, key, std::move(callback));
}
void CModel::AddDeviceChangedCallback(const std::string& key, DeviceCallback callback) {
  AddCallback(device_changed_, key, std::move(callback));
}
void CModel::AddActionChangedCallback(const std::string& key, DeviceCallback callback) {
  AddCallback(action_changed_, key, std::move(callback));
}
void CModel::RemoveModelChangedCallback(const std::string& key) { RemoveCallback(model_changed_, key); }
void CModel::RemoveActivityChangedCallback(const std::string& key) { RemoveCallback(activity_changed_, key); }
void CModel::RemoveOnlineChangedCallback(const std::string& key) { RemoveCallback(online_changed_, key); }
void CModel::RemoveDeviceChangedCallback(const std::string& key) { RemoveCallback(device_changed_, key); }
void CModel::RemoveActionChangedCallback(const std::string& key) { RemoveCallback(action_changed_, key); }

bool CModel::HasModelChangedCallback(const std::string& key) const {
  std::lock_guard lock(callback_lock_);
  return model_changed_.count(key) != 0;
}

void CModel::NotifyModelChanged() { Notify(model_changed_); }
void CModel::NotifyActivityChanged() { Notify(activity_changed_); }
void CModel::NotifyOnlineChanged() { Notify(online_changed_); }
void CModel::NotifyDeviceChanged(const std::u16string& full_device_id) { Notify(device_changed_, full_device_id); }
void CModel::NotifyActionChanged(const std::u16string& full_device_id) { Notify(action_changed_, full_device_id); }

// --- Online state and identity ---

void CModel::SetOnline(bool online) {
  // The state starts at -1, neither online nor offline, so the first call goes through with either
  // value.
  if ((online && IsOnline()) || (!online && IsOffline())) return;
  // Stored ahead of the tree, because SetNodeTree reads it back through IsOnline. The model
  // callbacks run inside StoreNodeTree, thus before the online ones.
  online_state_ = online ? 1 : 0;
  auto tree = LockNodeTree();
  tree->SetLocalOnline(online);
  if (online) tree->ClearRemotes();
  StoreNodeTree(tree);
  if (!online) ClearConnectActions();
  NotifyOnlineChanged();
}

void CModel::SetLocalNode(const std::u16string& id, const std::u16string& name) {
  std::lock_guard lock(identity_lock_);
  // An empty argument keeps the old value, so id and name may arrive in separate calls; Reset does
  // the clearing.
  if (!id.empty()) local_node_id_ = id;
  if (!name.empty()) local_node_name_ = name;
}

std::u16string CModel::GetLocalNodeId() const {
  std::lock_guard lock(identity_lock_);
  return local_node_id_;
}

std::u16string CModel::GetLocalNodeName() const {
  std::lock_guard lock(identity_lock_);
  return local_node_name_;
}

std::u16string CModel::GetAccountEmail() const {
  std::lock_guard lock(identity_lock_);
  return account_email_;
}

bool CModel::IsLoggedIn() const {
  const auto tree = GetNodeTree();
  return tree && tree->HasLocalSubtree() && !GetLocalNodeId().empty();
}

bool CModel::HasRemoteNodes() const { return GetNodeTree()->HasRemoteNodes(); }

// Without the empty check, an empty id would match the local one while that is not yet set.
bool CModel::IsLocalNodeId(const std::u16string& id) const { return !id.empty() && id == GetLocalNodeId(); }

bool CModel::IsOwnAccountNode(const std::u16string& id) const {
  if (id.empty() || id == GetLocalNodeId()) return false;
  const NodeSubtreePtr subtree = GetNodeTree()->GetSubtree(id);
  return subtree && subtree->GetKind() == INodeSubtree::kOwnAccount;
}

// The local id yields the translated label even if the tree holds a name. An unnamed node "42"
// gives "Node 42" with the fallback and an empty string without it.
std::u16string CModel::GetNodeName(const std::u16string& id, bool with_fallback) const {
  if (id.empty()) return with_fallback ? u"???" : u"";
  if (id == GetLocalNodeId()) return TranslateId(IDS_MY_COMPUTER);
  const NodeSubtreePtr subtree = GetNodeTree()->GetSubtree(id);
  if (subtree && !subtree->GetName().empty()) return subtree->GetName();
  return with_fallback ? u"Node " + id : u"";
}

void CModel::CountNodesAndDevices(unsigned filter, int& shown_nodes, int& shown_devices, int& all_nodes,
                                  int& all_devices) const {
  shown_nodes = shown_devices = 0;
  // One snapshot serves both the id list and the lookups, so a tree published meanwhile can't mix
  // in.
  const auto tree = GetNodeTree();
  const std::u16string local_id = GetLocalNodeId();
  auto count = [&](const CNodeSubtree& node) {
    ++all_nodes;
    all_devices += static_cast<int>(node.devices.size());
    int usb = 0, com = 0, used = 0;
    node.CountDevices(local_id, usb, com, used);
    // -1 stands for no device filter, and the node is shown even without devices. For 3 usb and 1
    // com, filter 2 adds 3 shown devices and no filter adds 4; for 0 com, filter 3 leaves the node
    // out, though the totals still count it.
    const int shown = filter == 2 ? usb : filter == 3 ? com : filter == 4 ? used : -1;
    if (shown < 0) {
      ++shown_nodes;
      shown_devices += usb + com;
    } else if (shown) {
      ++shown_nodes;
      shown_devices += shown;
    }
  };
  if (const NodeSubtreePtr local = tree->GetLocalSubtree()) count(*local);
  for (const std::u16string& id : tree->GetSortedNodeIds()) count(*tree->GetSubtree(id));
}

bool CModel::HasOfflineOwnNodeWithoutDevices() const {
  const auto tree = GetNodeTree();
  for (const std::u16string& id : tree->GetSortedNodeIds()) {
    const NodeSubtreePtr node = tree->GetSubtree(id);
    if (!node->IsOnline() && !node->IsOtherAccount() && !node->HasDevices()) return true;
  }
  return false;
}

void CModel::Reset(bool logout) {
  {
    std::lock_guard lock(status_lock_);
    statuses_.clear();
  }
  // The lock is taken directly, as no copy of the old tree is needed; SetNodeTree below releases
  // it.
  tree_lock_.Lock();
  {
    // This block must end before SetNodeTree: its callbacks may ask for the local id, which takes
    // the same non-recursive mutex.
    std::lock_guard lock(identity_lock_);
    local_node_id_.clear();
    local_node_name_.clear();
    if (logout) account_email_.clear();
  }
  // Back to unknown, so the next SetOnline takes effect whichever value it brings. The online
  // callbacks are not run here, just the model ones.
  online_state_ = -1;
  SetNodeTree(std::make_shared<CNodeTree>(), true);
}

void CModel::ResetNodes() { Reset(false); }
void CModel::ResetOnLogout() { Reset(true); }

}  // namespace tarvo::gui
