/*
 * Implements commands on remote devices, their invites and the nodes of the account, along with
 * the default compression, reconnect and keep-device options. Enable rules combine the shown page,
 * the online state and the selected device or node, and the commands then go to ServiceCommands,
 * the controller or the model. Deleting an accepted invite and deleting a node ask the user first:
 * they queue a modal task wrapped by WhileAlive and act only after OK. What such a task captures,
 * and what it reads afresh, decides which item it acts on.
 */
#include "gui/windows/actions/ActionTable.h"
#include "gui/windows/controller/ControllerImpl.h"
#include "gui/windows/controller/ControllerPages.h"
#include "gui/windows/controller/ServiceCommands.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "platform/text/Unicode.h"
#include "platform/ui/window/Dialog.h"

namespace tarvo::gui {
namespace {

using namespace action_rules;

// The first invite of a device (the smallest id), when it has one.
std::optional<std::pair<std::string, InviteRecord>> FirstInvite(const IDeviceEntry& device) {
  const auto invites = device.GetInvites();
  if (invites.empty()) return std::nullopt;
  // Copies the pair out, so the result stays valid after the local container is gone.
  return *invites.begin();
}

// Looks at the first invite only. With invite "a" created and "b" accepted, asking for "accepted"
// gives false. A device of the own account always gives false, whatever invites it has.
bool FirstInviteIs(const IDeviceEntry& device, const char* status) {
  const auto first = FirstInvite(device);
  return !device.IsOwnAccount() && first && first->second.status == status;
}

class CActionConnect : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  // A device of the own account needs no invite; any other needs its first one accepted.
  // GetDeviceAction must also report 0, and the device must be neither local, connected nor
  // offline.
  bool IsEnabled() const override {
    const DevicePtr device = Selected(*owner_);
    return DevicesPageShown(*owner_) && Online(*owner_) && device &&
           owner_->GetModel()->GetDeviceAction(device->GetId()) == 0 && !device->IsLocal() &&
           !device->IsConnected() && device->GetStatus() != "offline" &&
           (device->IsOwnAccount() || FirstInviteIs(*device, "accepted"));
  }

 protected:
  void Run() override { owner_->Commands().ConnectDevice(Selected(*owner_), {}); }
};

class CActionRemoteDisconnect : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  // Excludes CActionForgetConnection for the same device: this one needs a status other than
  // "offline", that one needs exactly "offline".
  bool IsEnabled() const override {
    const DevicePtr device = Selected(*owner_);
    return DevicesPageShown(*owner_) && device && !device->IsLocal() && device->IsConnected() &&
           device->GetStatus() != "offline" && device->IsOwnAccount();
  }

 protected:
  void Run() override { owner_->Commands().DisconnectDevice(Selected(*owner_)); }
};

class CActionForgetConnection : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  // Covers a remote device that went offline while still counted as connected. Online is not asked
  // for, and the device need not belong to the own account.
  bool IsEnabled() const override {
    const DevicePtr device = Selected(*owner_);
    return DevicesPageShown(*owner_) && device && !device->IsLocal() && !device->IsInUseByOther() &&
           device->GetStatus() == "offline" && device->IsConnected();
  }

 protected:
  void Run() override { owner_->Commands().ForgetConnection(Selected(*owner_)); }
};

class CActionDisconnectAllRemoteDevices : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  // Goes by the whole tree, not by the selection, so it can be enabled with no device selected.
  bool IsEnabled() const override {
    if (!DevicesPageShown(*owner_) || !Online(*owner_)) return false;
    const ConstTreePtr tree = owner_->GetModel()->GetNodeTree();
    return tree && tree->HasRemoteDevicesInUse();
  }

 protected:
  void Run() override { owner_->Commands().DisconnectAllRemoteDevices(); }
};

class CActionRemoteChangePort : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  // Limited to remote serial ports that nobody else is using, because the command starts a COM
  // port rename.
  bool IsEnabled() const override {
    const DevicePtr device = Selected(*owner_);
    return DevicesPageShown(*owner_) && Online(*owner_) && device && device->GetKind() == kSerialPort &&
           !device->IsLocal() && !device->IsInUseByOther();
  }

 protected:
  void Run() override { owner_->BeginComportRename(); }
};

class CActionAcceptInvite : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  bool IsEnabled() const override {
    const DevicePtr device = Selected(*owner_);
    return DevicesPageShown(*owner_) && Online(*owner_) && device && FirstInviteIs(*device, "created");
  }

 protected:
  void Run() override {
    const DevicePtr device = Selected(*owner_);
    // FirstInvite is dereferenced without a test; the "created" rule in IsEnabled can hold only
    // when a first invite exists.
    owner_->Commands().AcceptInvite(device, FirstInvite(*device)->first);
  }
};

class CActionDeleteInviteDevice : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  bool IsEnabled() const override {
    const DevicePtr device = Selected(*owner_);
    // The test for invites is what makes the dereference in Run valid, so the two must be kept
    // together.
    return DevicesPageShown(*owner_) && device && !device->IsOwnAccount() && !device->GetInvites().empty();
  }

 protected:
  void Run() override {
    const DevicePtr device = Selected(*owner_);
    const auto [invite_id, invite] = *FirstInvite(*device);
    // An invite not yet accepted is deleted without a question; only an accepted one goes on to
    // the message box.
    if (invite.status != "accepted") {
      owner_->Commands().DeleteInvite(device, invite_id);
      return;
    }
    const ConstTreePtr tree = owner_->GetModel()->GetNodeTree();
    const auto node = tree ? tree->GetSubtree(device->GetNodeId()) : nullptr;
    // Looked up before the task is queued. If the tree or the node is missing, the email stays
    // empty and the message is shown with nothing in its place.
    const std::string owner_email = node ? node->GetOwnerEmail() : std::string();
    // A local copy lets the lambda capture the controller pointer and not this action object.
    CControllerImpl* owner = owner_;
    // The task runs later, so device, email and invite id are captured by value. A change of
    // selection while the question is open does not alter which invite is deleted.
    owner_->GetTaskManager()->QueueModal(owner_->WhileAlive([owner, device, owner_email, invite_id] {
      const std::u16string text = FormatPlaceholder(TranslateId(IDS_DELETE_INVITE_FROM_MESSAGE), "{email}",
                                                    platform::text::Utf8ToUtf16(owner_email));
      if (owner->Deps().shell->MessageBox(text, TranslateId(IDS_DELETE_INVITE_TITLE),
                                          platform::ui::mb::kIconWarning | platform::ui::mb::kOkCancel) ==
          IControllerShell::kIdOk) {
        owner->Commands().DeleteInvite(device, invite_id);
      }
    }));
  }
};

class CActionDeleteNode : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  // Tests neither the page nor the selection; whether the selected row is a node that may be
  // deleted is decided only after the user has answered.
  bool IsEnabled() const override { return Online(*owner_); }

 protected:
  void Run() override {
    CControllerImpl* owner = owner_;
    owner_->GetTaskManager()->QueueModal(owner_->WhileAlive([owner] {
      if (owner->Deps().shell->MessageBox(TranslateId(IDSD_DELETE_NODE), u"",
                                          platform::ui::mb::kIconWarning | platform::ui::mb::kOkCancel) !=
          IControllerShell::kIdOk) {
        return;
      }
      // The row selected now, not when the question was queued.
      const std::string node_id = owner->GetSelectedItemId();
      // Another row, or none, may be selected by now, so anything but a node of the own account
      // ends the command without effect.
      if (!owner->GetModel()->IsOwnAccountNode(node_id) || node_id.empty()) return;
      owner->Commands().LogoutComputer(node_id, nullptr);
    }));
  }
};

class CActionChatOpenNode : public IAction {
 public:
  using IAction::IAction;
  // The tree is read only when the page and online tests pass. The node must then belong to the
  // own account and be online itself, a test separate from the client's own Online state.
  void OnUpdate(platform::ui::CmdUI& ui) override {
    bool enabled = DevicesPageShown(*owner_) && Online(*owner_);
    if (enabled) {
      const ConstTreePtr tree = owner_->GetModel()->GetNodeTree();
      const auto node = tree ? tree->GetSubtree(owner_->GetSelectedItemId()) : nullptr;
      enabled = node && node->GetKind() == kOwnAccountNode && node->IsOnline();
    }
    ui.Enable(enabled);
  }
  void Execute() override { owner_->ChatOpenToNode(owner_->GetSelectedItemId()); }
};

class CActionChangeDefaultCompression : public CRuleAction {
 public:
  CActionChangeDefaultCompression(CControllerImpl* owner, int type) : CRuleAction(owner), type_(type) {}
  void OnUpdate(platform::ui::CmdUI& ui) override {
    ui.Enable(IsEnabled());
    // Compares with the current default, so of the three registered types at most one is marked,
    // even while the commands are disabled.
    ui.SetCheck(owner_->GetDefaultCompression() == type_);
  }
  bool IsEnabled() const override { return WorkingMode2(*owner_) && Online(*owner_); }

 protected:
  void Run() override { owner_->SetDefaultCompression(type_); }

 private:
  int type_;
};

using CActionChangeDefaultNoCompression = CFamilyAction<CActionChangeDefaultCompression, 0>;
using CActionChangeDefaultBestSizeCompression = CFamilyAction<CActionChangeDefaultCompression, 1>;
using CActionChangeDefaultBestSpeedCompression = CFamilyAction<CActionChangeDefaultCompression, 2>;

class CActionAutoReconnect : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  void OnUpdate(platform::ui::CmdUI& ui) override {
    ui.Enable(IsEnabled());
    ui.SetCheck(owner_->GetModel()->IsAutoReconnect());
  }
  bool IsEnabled() const override { return WorkingMode2(*owner_) && Online(*owner_); }

 protected:
  // Goes through the controller, whereas CActionOptionKeepdev toggles its flag on the model
  // directly. Both read their mark back from the model.
  void Run() override { owner_->ToggleAutoReconnect(); }
};

class CActionOptionKeepdev : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  void OnUpdate(platform::ui::CmdUI& ui) override {
    ui.Enable(IsEnabled());
    ui.SetCheck(owner_->GetModel()->IsKeepDev());
  }
  bool IsEnabled() const override { return WorkingMode2(*owner_) && Online(*owner_); }

 protected:
  void Run() override { owner_->GetModel()->ToggleKeepDev(); }
};

}  // namespace

void RegisterRemoteActions(CControllerImpl* owner, const AddAction& add) {
  add(32785, std::make_unique<CActionConnect>(owner));
  add(32789, std::make_unique<CActionRemoteDisconnect>(owner));
  add(32854, std::make_unique<CActionForgetConnection>(owner));
  add(36865, std::make_unique<CActionDisconnectAllRemoteDevices>(owner));
  add(32835, std::make_unique<CActionRemoteChangePort>(owner));
  add(32874, std::make_unique<CActionAcceptInvite>(owner));
  add(32861, std::make_unique<CActionDeleteInviteDevice>(owner));
  // The ids run against the types: 32850 sets type 0, 32849 type 1 and 32848 type 2. Sorting the
  // ids without their classes would swap the meanings.
  add(32850, std::make_unique<CActionChangeDefaultNoCompression>(owner));
  add(32849, std::make_unique<CActionChangeDefaultBestSizeCompression>(owner));
  add(32848, std::make_unique<CActionChangeDefaultBestSpeedCompression>(owner));
  add(32870, std::make_unique<CActionDeleteNode>(owner));
  add(32878, std::make_unique<CActionChatOpenNode>(owner));
  add(32852, std::make_unique<CActionAutoReconnect>(owner));
  add(36870, std::make_unique<CActionOptionKeepdev>(owner));
}

}  // namespace tarvo::gui
