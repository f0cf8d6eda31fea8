/*
 * Implements commands that lock, unlock, disconnect and describe devices, set their disconnect
 * time-out, rename nodes and open the invites list, plus bulk commands over many rows of the node
 * tree. The selection commands keep no device of their own: the enable rule and the command each
 * ask for the selected one anew, and most then pass it to ServiceCommands. The bulk commands
 * derive from COptionsAction, which collects rows by a mask and lets the subclass act on each
 * through the controller facade, by device id.
 */
#include <cassert>

#include "gui/windows/actions/ActionTable.h"
#include "gui/windows/controller/Controller.h"
#include "gui/windows/controller/ControllerImpl.h"
#include "gui/windows/controller/ControllerPages.h"
#include "gui/windows/controller/ServiceCommands.h"

namespace tarvo::gui {
namespace {

using namespace action_rules;

// A local device that may be locked or get a new time-out: not locked and
// not in use.
bool FreeLocalDevice(const CControllerImpl& owner, const DevicePtr& device) {
  // The pointer test must stay ahead of the device calls, since nothing may be selected. HasAccess
  // being true is what counts as not locked here.
  return DevicesPageShown(owner) && Online(owner) && device && device->IsLocal() && device->HasAccess() &&
         !device->IsConnected();
}

class CActionLock : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  bool IsEnabled() const override { return FreeLocalDevice(*owner_, Selected(*owner_)); }

 protected:
  // Needs a selected device, which IsEnabled establishes, because it is dereferenced without
  // another test. The second argument is the access wanted, false here and true in CActionUnlock;
  // the third hands on the present sharing state.
  void Run() override {
    const DevicePtr device = Selected(*owner_);
    owner_->Commands().LockDevice(device, false, device->IsShared());
  }
};

class CActionUnlock : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  // Requires HasAccess to be false where FreeLocalDevice requires it to be true, so one device
  // never offers Lock and Unlock together. Whether the device is connected does not matter here.
  bool IsEnabled() const override {
    const DevicePtr device = Selected(*owner_);
    return DevicesPageShown(*owner_) && Online(*owner_) && device && device->IsLocal() && !device->HasAccess();
  }

 protected:
  void Run() override {
    const DevicePtr device = Selected(*owner_);
    owner_->Commands().LockDevice(device, true, device->IsShared());
  }
};

class CActionDisconnectTimeout : public CRuleAction {
 public:
  CActionDisconnectTimeout(CControllerImpl* owner, int seconds) : CRuleAction(owner), seconds_(seconds) {}
  void OnUpdate(platform::ui::CmdUI& ui) override {
    const DevicePtr device = Selected(*owner_);
    // The mark needs an exact match: 600 seconds marks the entry built with 600, while 300 would
    // mark none of the four registered ones. It is set apart from the enabled state, so a locked
    // device still shows its time-out.
    ui.SetCheck(device && device->GetDisconnectTimeout() == seconds_);
    ui.Enable(IsEnabled());
  }
  bool IsEnabled() const override { return FreeLocalDevice(*owner_, Selected(*owner_)); }

 protected:
  void Run() override { owner_->Commands().SetDisconnectTimeout(Selected(*owner_), seconds_); }

 private:
  // In seconds; 0 stands for no time-out.
  int seconds_;
};

using CActionDisconnectTimeoutNone = CFamilyAction<CActionDisconnectTimeout, 0>;
using CActionDisconnectTimeout1Minute = CFamilyAction<CActionDisconnectTimeout, 60>;
using CActionDisconnectTimeout10Minutes = CFamilyAction<CActionDisconnectTimeout, 600>;
using CActionDisconnectTimeout1Hour = CFamilyAction<CActionDisconnectTimeout, 3600>;

class CActionLocalDisconnect : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  // Unlike the lock commands, this does not ask for Online, so a local device can be disconnected
  // without it.
  bool IsEnabled() const override {
    const DevicePtr device = Selected(*owner_);
    return DevicesPageShown(*owner_) && device && device->IsLocal() && device->IsConnected();
  }

 protected:
  void Run() override { owner_->Commands().DisconnectDevice(Selected(*owner_)); }
};

class CActionDisconnectAny : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  // Accepts local and remote devices alike but demands the own account, which
  // CActionLocalDisconnect does not.
  bool IsEnabled() const override {
    const DevicePtr device = Selected(*owner_);
    return DevicesPageShown(*owner_) && device && device->IsConnected() && device->IsOwnAccount();
  }

 protected:
  void Run() override { owner_->Commands().DisconnectDevice(Selected(*owner_)); }
};

class CActionEditDescription : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  bool IsEnabled() const override {
    const DevicePtr device = Selected(*owner_);
    return DevicesPageShown(*owner_) && Online(*owner_) && device && device->IsLocal();
  }

 protected:
  void Run() override { owner_->BeginDescriptionEdit(); }
};

class CActionChangeNodeName : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  bool IsEnabled() const override {
    // The model is read only after both of these tests have passed.
    if (!DevicesPageShown(*owner_) || !Online(*owner_)) return false;
    const ConstTreePtr tree = owner_->GetModel()->GetNodeTree();
    const auto node = tree ? tree->GetSubtree(owner_->GetSelectedItemId()) : nullptr;
    // Only the local node or one of the own account qualifies, and only without an owner email. A
    // missing tree or a selection that is no node ends in false.
    return node && (node->GetKind() == kLocalNode || node->GetKind() == kOwnAccountNode) &&
           node->GetOwnerEmail().empty();
  }

 protected:
  void Run() override { owner_->BeginNodeRename(owner_->GetSelectedItemId()); }
};

class CActionInvitesList : public IAction {
 public:
  using IAction::IAction;
  void OnUpdate(platform::ui::CmdUI& ui) override {
    // CanEditInvites can be reached with nothing selected, so it must accept an empty device.
    ui.Enable(DevicesPageShown(*owner_) && Online(*owner_) && owner_->CanEditInvites(Selected(*owner_)));
  }
  void Execute() override { owner_->ShowInvitesList(); }
};

// The options menu: one command over many rows, through the facade.
class COptionsAction : public IAction {
 public:
  COptionsAction(CControllerImpl* owner, CController* facade, unsigned rows)
      : IAction(owner), facade_(facade), rows_(rows) {}
  void OnUpdate(platform::ui::CmdUI& ui) override { ui.Enable(DevicesPageShown(*owner_)); }
  // Fixed frame for the bulk commands: fetch the tree, collect the rows named by the mask, call
  // RunOn for each device. Without a model or a tree it does nothing.
  void Execute() override {
    // RunOn in the subclasses uses the facade without testing it, so it must be set at
    // construction.
    assert(facade_);
    IModel* model = owner_->GetModel();
    const ConstTreePtr tree = model ? model->GetNodeTree() : nullptr;
    if (!tree) return;
    // The range is evaluated once, so the rows all come from the tree fetched above, even if a
    // facade call makes the model hold another one. Empty entries are skipped.
    for (const DevicePtr& device : tree->CollectRows(rows_)) {
      if (device) RunOn(*device);
    }
  }

 protected:
  virtual void RunOn(const IDeviceEntry& device) = 0;
  CController* facade_;

 private:
  unsigned rows_;
};

// The row masks are bit flags joined with |. The second adds the rows of the own account, which
// only CActionVelmoraDisconnectAll covers.
constexpr unsigned kLocalOfferedRows = kRowsLocalNode | kRowsOffered;
constexpr unsigned kOwnOfferedRows = kRowsLocalNode | kRowsOwnAccount | kRowsOffered;

class CActionVelmoraUnshareAll : public COptionsAction {
 public:
  CActionVelmoraUnshareAll(CControllerImpl* owner, CController* facade)
      : COptionsAction(owner, facade, kLocalOfferedRows) {}

 protected:
  // Acts on each collected row whatever its state. CActionVelmoraClear makes the same call with
  // false as the last argument.
  void RunOn(const IDeviceEntry& device) override { facade_->LockDevice(device.GetId(), false, true); }
};

class CActionVelmoraClear : public COptionsAction {
 public:
  CActionVelmoraClear(CControllerImpl* owner, CController* facade)
      : COptionsAction(owner, facade, kLocalOfferedRows) {}

 protected:
  // Drops the invites first and then makes the lock call, which is also made for a device without
  // invites.
  void RunOn(const IDeviceEntry& device) override {
    for (const auto& [invite_id, invite] : device.GetInvites()) facade_->DeleteInvite(device.GetId(), invite_id);
    facade_->LockDevice(device.GetId(), false, false);
  }
};

class CActionVelmoraDisconnectAll : public COptionsAction {
 public:
  CActionVelmoraDisconnectAll(CControllerImpl* owner, CController* facade)
      : COptionsAction(owner, facade, kOwnOfferedRows) {}

 protected:
  // Ends at most one connection per device, the first that qualifies. For a local device that is
  // simply the first one; for a remote device the client must be a node IsRemoteNodeId accepts. If
  // connection a fails that test and b passes, only b is ended. Returning at once also keeps the
  // loop from moving on after the call.
  void RunOn(const IDeviceEntry& device) override {
    for (const auto& [connection_id, connection] : device.GetConnections()) {
      if (device.IsLocal() || owner_->GetModel()->IsRemoteNodeId(connection.client_node_id)) {
        facade_->DisconnectConnection(device.GetId(), connection_id);
        return;
      }
    }
  }
};

}  // namespace

void RegisterLocalActions(CControllerImpl* owner, const AddAction& add) {
  add(32782, std::make_unique<CActionLock>(owner));
  add(32783, std::make_unique<CActionUnlock>(owner));
  add(32790, std::make_unique<CActionLocalDisconnect>(owner));
  add(32779, std::make_unique<CActionEditDescription>(owner));
  add(32872, std::make_unique<CActionInvitesList>(owner));
  add(32792, std::make_unique<CActionDisconnectTimeoutNone>(owner));
  add(32793, std::make_unique<CActionDisconnectTimeout1Minute>(owner));
  add(32794, std::make_unique<CActionDisconnectTimeout10Minutes>(owner));
  add(32795, std::make_unique<CActionDisconnectTimeout1Hour>(owner));
  add(32791, std::make_unique<CActionDisconnectAny>(owner));
  add(32801, std::make_unique<CActionChangeNodeName>(owner));
  // The facade pointer is read now and kept by the action, so the owner must have its facade
  // before registration, and the facade must outlive the table.
  add(32879, std::make_unique<CActionVelmoraUnshareAll>(owner, owner->Facade()));
  add(32880, std::make_unique<CActionVelmoraDisconnectAll>(owner, owner->Facade()));
  add(32881, std::make_unique<CActionVelmoraClear>(owner, owner->Facade()));
}

}  // namespace tarvo::gui
