/*
 * Translates between the controller's port interfaces, which use UTF-8 ids and names, and the
 * model's classes, which use UTF-16. Device records, subtrees and trees are wrapped in small views
 * that convert on each call. Each view carries the local node id, so that the devices it hands out
 * can tell this computer's connections from those of others. A tree change goes through
 * LockNodeTree, edits on the returned view and then StoreNodeTree, which takes the model's tree
 * back out of the view. Subtrees and trees passed in are downcast without a check, so they must be
 * views made here.
 */
#include "gui/windows/controller/ModelAdapter.h"

#include "gui/windows/model/Model.h"
#include "gui/windows/usb_tree/NodeSubtree.h"
#include "gui/windows/usb_tree/NodeTree.h"
#include "platform/text/Unicode.h"

namespace tarvo::gui {
namespace {

using platform::text::Utf16ToUtf8;
using platform::text::Utf8ToUtf16;

// A read-only view of one device record. It shares ownership of the record, so an entry stays
// usable after the tree it was found in has been replaced.
class DeviceEntry : public IDeviceEntry {
 public:
  DeviceEntry(std::shared_ptr<const IBaseDeviceInfo> record, std::u16string local_node_id)
      : record_(std::move(record)), local_node_id_(std::move(local_node_id)) {}
  std::string GetId() const override { return Utf16ToUtf8(record_->fullId); }
  std::string GetName() const override { return Utf16ToUtf8(record_->name); }
  int GetKind() const override { return record_->GetDeviceType(); }
  std::string GetNodeId() const override { return Utf16ToUtf8(record_->nodeId); }
  std::string GetDeviceId() const override { return Utf16ToUtf8(record_->deviceId); }
  bool IsLocal() const override { return record_->isLocal; }
  bool IsOwnAccount() const override { return record_->isOwnAccount; }
  bool IsNodeOnline() const override { return record_->nodeOnline; }
  bool IsConnected() const override { return record_->inUse; }
  std::string GetStatus() const override { return record_->status; }
  bool HasAccess() const override { return record_->access; }
  // Compares against the local node id captured when the entry was made. With local id "L1", an
  // active connection from "R2" gives true, while one from "L1" alone gives false. Inactive
  // connections do not count, and a local device gives false whatever its connections are.
  bool IsInUseByOther() const override {
    if (record_->isLocal) return false;
    for (const auto& [id, connection] : record_->connections) {
      if (connection.IsActive() && connection.clientNodeId != local_node_id_) return true;
    }
    return false;
  }
  bool IsShared() const override { return record_->shared; }
  int GetDisconnectTimeout() const override { return record_->timeout; }
  // Builds a new map on each call, so changing the result does not reach the record. Callers that
  // need several fields should keep the map rather than call again.
  std::map<std::string, ConnectionRecord> GetConnections() const override {
    std::map<std::string, ConnectionRecord> connections;
    for (const auto& [id, connection] : record_->connections) {
      connections[id] = {Utf16ToUtf8(connection.clientNodeId), Utf16ToUtf8(connection.clientEmail)};
    }
    return connections;
  }
  std::map<std::string, InviteRecord> GetInvites() const override {
    std::map<std::string, InviteRecord> invites;
    // The pair holds the email first and the status second, the same order in which
    // SetDeviceInvite writes it.
    for (const auto& [id, invite] : record_->invites) invites[id] = {invite.first, invite.second};
    return invites;
  }

 private:
  std::shared_ptr<const IBaseDeviceInfo> record_;
  std::u16string local_node_id_;
};

// Gives null when ToBaseDeviceInfo yields no device record, which also covers a lookup that found
// nothing. Callers must test the result before using it.
DevicePtr Wrap(const DeviceInfoPtr& info, const std::u16string& local_node_id) {
  auto record = ToBaseDeviceInfo(info);
  return record ? std::make_shared<DeviceEntry>(record, local_node_id) : nullptr;
}

// Keeps the order of the input but leaves out entries without a device record, so the result can
// be shorter and its indexes need not match those of `infos`.
DeviceList WrapAll(const DeviceInfoList& infos, const std::u16string& local_node_id) {
  DeviceList devices;
  for (const DeviceInfoPtr& info : infos) {
    if (DevicePtr device = Wrap(info, local_node_id)) devices.push_back(device);
  }
  return devices;
}

// A view of one subtree that can also change it. It shares the node instead of copying it, so
// SetId and SetName act on the same object that node() later hands to the tree.
class NodeEntry : public INodeEntry {
 public:
  NodeEntry(NodeSubtreePtr node, std::u16string local_node_id)
      : node_(std::move(node)), local_node_id_(std::move(local_node_id)) {}
  int GetKind() const override { return node_->kind; }
  std::string GetId() const override { return Utf16ToUtf8(node_->id); }
  std::string GetName() const override { return Utf16ToUtf8(node_->name); }
  std::string GetOwnerEmail() const override { return Utf16ToUtf8(node_->email); }
  bool IsOnline() const override { return node_->online; }
  DeviceList GetDevices() const override { return WrapAll(node_->devices, local_node_id_); }
  // Expects the full id, node part included, because that is how deviceMap is keyed. Null means
  // either that the id is unknown or that its entry is not a device record.
  DevicePtr FindDevice(const std::string& full_id) const override {
    const auto found = node_->deviceMap.find(Utf8ToUtf16(full_id));
    return found == node_->deviceMap.end() ? nullptr : Wrap(found->second, local_node_id_);
  }
  // A description without an id takes the known one: the records are
  // filed again under ids made with it.
  void SetId(const std::string& id) override {
    node_->id = Utf8ToUtf16(id);
    // The old list is moved out before both containers are cleared, because AddDevice files the
    // records into this same node during the loop. Iterating over node_->devices directly would
    // walk a list that is being changed.
    DeviceInfoList records = std::move(node_->devices);
    node_->devices.clear();
    node_->deviceMap.clear();
    for (const DeviceInfoPtr& info : records) {
      auto record = ToBaseDeviceInfo(info);
      // Entries that are not device records are not filed again, so they are gone from the node
      // after this call.
      if (!record) continue;
      // Works on a clone, so entries that already share the old record keep seeing its old ids.
      // For a new id "L1" and device id "USB/1" the copy gets the full id "L1|USB/1".
      auto copy = record->Clone();
      copy->nodeId = node_->id;
      copy->fullId = MakeDeviceId(node_->id, copy->deviceId);
      node_->AddDevice(copy);
    }
  }
  void SetName(const std::string& name) override { node_->name = Utf8ToUtf16(name); }
  const NodeSubtreePtr& node() const { return node_; }

 private:
  NodeSubtreePtr node_;
  std::u16string local_node_id_;
};

// Serves both readers and writers. Readers get it as a ConstTreePtr, which exposes only the const
// lookups, and writers get it from LockNodeTree with the setters available.
class TreeView : public INodeTreeView {
 public:
  TreeView(std::shared_ptr<CNodeTree> tree, std::u16string local_node_id)
      : tree_(std::move(tree)), local_node_id_(std::move(local_node_id)) {}
  DevicePtr FindById(const std::string& full_id) const override {
    return Wrap(tree_->GetDevice(Utf8ToUtf16(full_id)), local_node_id_);
  }
  std::shared_ptr<const INodeEntry> GetSubtree(const std::string& node_id) const override {
    NodeSubtreePtr node = tree_->GetSubtree(Utf8ToUtf16(node_id));
    return node ? std::make_shared<NodeEntry>(node, local_node_id_) : nullptr;
  }
  void SetLocalSubtree(SubtreePtr subtree) override {
    // The cast is unchecked: `subtree` must be a NodeEntry, as BuildLocalSubtree and
    // BuildRemoteSubtree return. Another implementation of INodeEntry here would be undefined
    // behaviour. The same holds for UpdateRemoteSubtree.
    tree_->SetLocalSubtree(std::static_pointer_cast<NodeEntry>(subtree)->node());
  }
  void UpdateRemoteSubtree(SubtreePtr subtree) override {
    tree_->UpdateRemoteSubtree(std::static_pointer_cast<NodeEntry>(subtree)->node());
  }
  std::vector<std::string> GetSortedNodeIds() const override {
    std::vector<std::string> ids;
    for (const std::u16string& id : tree_->GetSortedNodeIds()) ids.push_back(Utf16ToUtf8(id));
    return ids;
  }
  DeviceList GetRemoteDevicesInUse() const override {
    return WrapAll(tree_->GetRemoteDevicesInUse(), local_node_id_);
  }
  bool HasRemoteDevicesInUse() const override { return tree_->HasRemoteDevicesInUse(); }
  DeviceList CollectRows(unsigned flags) const override {
    const auto rows = tree_->CollectRows(nullptr, flags, CNodeTree::kAllDevices, false);
    // A null result becomes an empty list, so callers can iterate without a test. WrapAll drops
    // the rows that carry no device record.
    return rows ? WrapAll(*rows, local_node_id_) : DeviceList{};
  }
  bool SetDeviceInvite(const std::string& full_id, const std::string& invite_id,
                       const std::optional<InviteRecord>& invite) override {
    const auto record = tree_->MutableDevice(Utf8ToUtf16(full_id));
    if (!record) return false;
    if (invite) {
      // Adds the invite or overwrites the one with the same id.
      record->invites[invite_id] = {invite->email, invite->status};
    } else {
      // Erasing an unknown id does nothing, and the call still returns true: the result tells
      // whether the device exists, not whether an invite was removed.
      record->invites.erase(invite_id);
    }
    return true;
  }
  const std::shared_ptr<CNodeTree>& tree() const { return tree_; }

 private:
  std::shared_ptr<CNodeTree> tree_;
  std::u16string local_node_id_;
};

// Holds only a reference to the model, so each call reads the model's current state. Views are
// different: they keep the local node id from the moment they were made, and one made before
// SetLocalNode goes on comparing with the earlier id.
class ModelAdapter : public IModel {
 public:
  explicit ModelAdapter(CModel& model) : model_(model) {}

  SubtreePtr BuildLocalSubtree(const Json::Value& computer) const override {
    // The gui:: qualifier is needed, because inside this class the plain name finds the member
    // function and hides the free one.
    return std::make_shared<NodeEntry>(gui::BuildLocalSubtree(computer), model_.GetLocalNodeId());
  }
  SubtreePtr BuildRemoteSubtree(const Json::Value& computer, const std::string& local_node_id) const override {
    // Two local ids are in play: the caller's goes to the builder, while the model's own goes into
    // the view, where IsInUseByOther compares connections with it.
    return std::make_shared<NodeEntry>(gui::BuildRemoteSubtree(computer, Utf8ToUtf16(local_node_id)),
                                       model_.GetLocalNodeId());
  }
  ConstTreePtr GetNodeTree() const override {
    auto tree = model_.GetNodeTree();
    if (!tree) return nullptr;
    // Handed out as a const view, so nothing can change the published tree
    // through it.
    return std::make_shared<TreeView>(std::const_pointer_cast<CNodeTree>(tree), model_.GetLocalNodeId());
  }
  TreePtr LockNodeTree() override { return std::make_shared<TreeView>(model_.LockNodeTree(), model_.GetLocalNodeId()); }
  // The downcast relies on `tree` being a view that LockNodeTree returned.
  void StoreNodeTree(TreePtr tree) override { model_.StoreNodeTree(std::static_pointer_cast<TreeView>(tree)->tree()); }

  std::string GetLocalNodeId() const override { return Utf16ToUtf8(model_.GetLocalNodeId()); }
  std::string GetLocalNodeName() const override { return Utf16ToUtf8(model_.GetLocalNodeName()); }
  void SetLocalNode(const std::string& id, const std::string& name) override {
    model_.SetLocalNode(Utf8ToUtf16(id), Utf8ToUtf16(name));
  }
  std::u16string GetNodeName(const std::string& node_id, bool fallback) const override {
    return model_.GetNodeName(Utf8ToUtf16(node_id), fallback);
  }
  bool IsLoggedIn() const override { return model_.IsLoggedIn(); }
  bool IsOnline() const override { return model_.IsOnline(); }
  bool IsOffline() const override { return model_.IsOffline(); }
  // Only 1 counts as online; 0, negative numbers and values such as 2 all set the model offline.
  void SetOnline(int online) override { model_.SetOnline(online == 1); }
  bool HasRemoteNodes() const override { return model_.HasRemoteNodes(); }
  bool IsOwnAccountNode(const std::string& node_id) const override {
    return model_.IsOwnAccountNode(Utf8ToUtf16(node_id));
  }
  bool IsRemoteNodeId(const std::string& node_id) const override {
    // An empty id is neither local nor remote, so it must be ruled out before the negated test,
    // which could otherwise take it for a remote node.
    return !node_id.empty() && !model_.IsLocalNodeId(Utf8ToUtf16(node_id));
  }
  void ResetNodes() override { model_.ResetNodes(); }
  void ResetOnLogout() override { model_.ResetOnLogout(); }

  bool GetUsbDriverWorks() const override { return model_.usbDriverOk; }
  bool GetSerialDriverWorks() const override { return model_.serialDriverOk; }
  void SetDriversWork(bool usb, bool serial) override {
    model_.usbDriverOk = usb;
    model_.serialDriverOk = serial;
  }

  void AddActivity(int type, const std::string& text) override { model_.AddActivity(type, Utf8ToUtf16(text)); }
  void ClearActivities() override { model_.ClearActivities(); }
  void AddError(const std::string& id, const std::u16string& first, const std::u16string& second) override {
    model_.AddError(Utf8ToUtf16(id), first, second);
  }
  void RemoveError(const std::string& id) override { model_.RemoveError(Utf8ToUtf16(id)); }
  void PruneErrors(const INodeEntry& subtree) override {
    // The callback answers with a row pointer, where null lets the error go. FindDevice returns a
    // port entry of another type, so this one shared object is the answer for each row that stays.
    static const DeviceInfoPtr kKeep = std::make_shared<CSpecialInfoEmail>(u"");
    // The bar ends the node id, so for node "L1" the prefix "L1|" does not match "L10|USB/1". An
    // error filed under the bare id "L1" does not match either and is kept.
    const std::u16string prefix = Utf8ToUtf16(subtree.GetId()) + u"|";
    // Rows of other nodes and of the node itself stay; so do rows of the
    // node's devices that it still has.
    model_.PruneErrors([&subtree, prefix](const std::u16string& id) -> DeviceInfoPtr {
      if (id.compare(0, prefix.size(), prefix) != 0) return kKeep;
      // `subtree` is captured by reference, so the callback may run only while this call lasts.
      return subtree.FindDevice(Utf16ToUtf8(id)) ? kKeep : nullptr;
    });
  }

  void SetDeviceAction(const std::string& full_id, int action, const std::string& argument) override {
    model_.SetDeviceAction(Utf8ToUtf16(full_id), action, Utf8ToUtf16(argument));
  }
  int GetDeviceAction(const std::string& full_id) const override {
    return model_.GetDeviceAction(Utf8ToUtf16(full_id));
  }
  std::string GetDeviceActionArgument(const std::string& full_id) const override {
    return Utf16ToUtf8(model_.GetDeviceActionArgument(Utf8ToUtf16(full_id)));
  }
  void CompleteDeviceAction(const std::string& full_id, bool success) override {
    model_.CompleteDeviceAction(Utf8ToUtf16(full_id), success);
  }
  void ClearDeviceAction(const std::string& full_id) override { model_.ClearDeviceAction(Utf8ToUtf16(full_id)); }

  std::string GetConnectionStatus(const std::string& full_id) const override {
    SConnectionStatus status;
    // An empty result can mean that no status is recorded or that the recorded one is empty;
    // callers cannot tell the two apart.
    return model_.CopyConnectionStatus(Utf8ToUtf16(full_id), status) ? status.status : std::string();
  }
  void SetConnectionStatus(const std::string& node_id, const std::string& device_id, const std::string& connection_id,
                           const std::string& status, const std::string& auto_connect, double kbytes_in,
                           double kbytes_out) override {
    // The ids and texts are passed on in UTF-8 without conversion, and the node and device ids
    // stay separate instead of forming one full id.
    model_.SetConnectionStatus(node_id, device_id, connection_id, status, auto_connect, kbytes_in, kbytes_out);
  }

  void SetInvitesDevice(const std::string& full_id) override { model_.SetInvitesDevice(Utf8ToUtf16(full_id)); }
  void ClearInvitesDevice() override { model_.ClearInvitesDevice(); }
  std::optional<std::string> GetInvitesDeviceId() const override {
    const auto invites = model_.GetInvitesInfo();
    if (!invites) return std::nullopt;
    return Utf16ToUtf8(invites->deviceId);
  }

  void SetAccountEmail(const std::string& email) override { model_.SetAccountEmail(email); }
  void SetServerVersion(const std::string& version) override { model_.SetServerVersion(version); }
  void SetBanners(const Json::Value& banners) override { model_.SetBanners(banners); }
  void AddBanner(const std::string& id, const std::u16string& text, const std::string& link, int severity) override {
    // The text arrives as UTF-16 and is stored as UTF-8, the reverse of most calls here. The
    // braces fill the banner by position, so the order of the four values matters.
    model_.AddBanner({id, Utf16ToUtf8(text), link, severity});
  }
  void RemoveBanner(const std::string& id, bool notify) override { model_.RemoveBanner(id, notify); }

  bool IsAutoReconnect() const override { return model_.IsAutoReconnect(); }
  bool IsKeepDev() const override { return model_.IsKeepDev(); }
  void ToggleAutoReconnect() override { model_.ToggleAutoReconnect(); }
  void ToggleKeepDev() override { model_.ToggleKeepDev(); }

  std::string GetRegistrationUrl(const std::string& email) const override {
    return Utf16ToUtf8(model_.GetRegistrationUrl(Utf8ToUtf16(email)));
  }
  std::string GetAccountUrl() const override { return Utf16ToUtf8(model_.GetAccountUrl()); }
  std::string GetAccountTokensUrl() const override { return Utf16ToUtf8(model_.GetAccountTokensUrl()); }

  // The port can remove banner callbacks but not these or the online ones, so whatever such a
  // callback captures must stay valid for as long as the model may call it.
  void AddModelChangedCallback(const std::string& key, Callback callback) override {
    model_.AddModelChangedCallback(key, std::move(callback));
  }
  void AddOnlineChangedCallback(const std::string& key, Callback callback) override {
    model_.AddOnlineChangedCallback(key, std::move(callback));
  }
  void AddBannersChangedCallback(const std::string& key, Callback callback) override {
    model_.AddBannersChangedCallback(key, std::move(callback));
  }
  void RemoveBannersChangedCallback(const std::string& key) override { model_.RemoveBannersChangedCallback(key); }

 private:
  CModel& model_;
};

}  // namespace

std::unique_ptr<IModel> CreateModelAdapter(CModel& model) { return std::make_unique<ModelAdapter>(model); }

}  // namespace tarvo::gui
