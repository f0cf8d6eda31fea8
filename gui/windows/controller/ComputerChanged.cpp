#include "common/Core/Logging.h"
#include "common/JSON/Helpers.h"
#include "gui/windows/controller/ActivityTypes.h"
#include "gui/windows/controller/ControllerImpl.h"

namespace tarvo::gui {
namespace {

constexpr uint64_t kPruneDelayMs = 3000;
constexpr uint64_t kFoldCleanUpDelayMs = 20000;

// "a@x, b@y": the addresses of a device's live invitations.
std::string InvitedEmails(const IDeviceEntry& device) {
  std::string emails;
  for (const auto& [id, invite] : device.GetInvites()) {
    if (!emails.empty()) emails += ", ";
    emails += invite.email;
  }
  return emails;
}

std::string ForeignDeviceText(const IDeviceEntry& device, const std::string& owner, const char* what) {
  return "device <" + device.GetName() + "> from <" + owner + "> was " + what;
}

}  // namespace

void CControllerImpl::OnDllEvent_ComputerChanged(const Json::Value& event) {
  TARVO_LOGGER(logger);
  const Json::Value& info = event.isObject() ? event["comp_info"] : Json::Value::nullSingleton();
  if (!info.isObject()) {
    logger.Info("Error: event computer_changed has no data.");
    return;
  }
  const bool local = info["local"].isBool() && info["local"].asBool();
  const std::string id = JSON::MemberText(info, "id_comp");
  const std::string name = JSON::MemberText(info, "comp_name");
  const std::string status = JSON::MemberText(info, "status");
  const int count = info["devices"].isArray() ? static_cast<int>(info["devices"].size()) : 0;

  if (local) {
    logger.Info("Local computer {%s} (%s) has changed (%d devices).", id.c_str(), name.c_str(), count);
    const std::string known_id = model_->GetLocalNodeId();
    const SubtreePtr sub = model_->BuildLocalSubtree(info);
    if (sub->GetId().empty()) sub->SetId(known_id);
    if (sub->GetName().empty()) sub->SetName(model_->GetLocalNodeName());
    const TreePtr tree = model_->LockNodeTree();
    if (const auto old = tree->GetSubtree(known_id)) {
      for (const DevicePtr& before : old->GetDevices()) {
        const DevicePtr now = sub->FindDevice(before->GetId());
        if (!now) continue;
        const bool had = !before->GetInvites().empty();
        const bool has = !now->GetInvites().empty();
        if (!had && has) {
          model_->AddActivity(kActivityNotice,
                              "local device <" + now->GetName() + "> was shared to <" + InvitedEmails(*now) + ">");
        } else if (had && !has) {
          model_->AddActivity(kActivityNotice, "local device <" + now->GetName() + "> was unshared");
        }
      }
    }
    tree->SetLocalSubtree(sub);
    model_->SetLocalNode(sub->GetId(), sub->GetName());
    if (!sub->GetId().empty()) deps_.fold_state->SetLocalNodeId(sub->GetId());
    model_->StoreNodeTree(tree);
    ScheduleErrorPruning(sub);
    return;
  }

  ScheduleFoldCleanUp();
  if (status == "deleted") {
    logger.Info("Remote computer {%s} (%s) logged out from account.", id.c_str(), name.c_str());
    deps_.fold_state->EraseNodeUtf8(id);
  } else if (status == "offline") {
    logger.Info("Remote computer {%s} (%s) is offline.", id.c_str(), name.c_str());
  } else if (status == "online") {
    logger.Info("Remote computer {%s} (%s) has changed (%d devices).", id.c_str(), name.c_str(), count);
  } else {
    logger.Info("Remote computer {%s} (%s): unknown status: %s.", id.c_str(), name.c_str(), status.c_str());
  }
  const SubtreePtr sub = model_->BuildRemoteSubtree(info, model_->GetLocalNodeId());
  if (sub->GetId() == model_->GetLocalNodeId() && sub->GetKind() != kDeletedNode) {
    // Not stored, so nothing of the local node may be pruned against it.
    logger.Info("ERROR: We got remote computer info with the same id_comp as local computer.");
    return;
  }
  const TreePtr tree = model_->LockNodeTree();
  const auto old = tree->GetSubtree(sub->GetId());
  // The service reports a node of another account that no longer shares
  // anything with us as deleted: its devices were unshared all the same.
  if (sub->GetKind() == kOtherAccountNode || (old && old->GetKind() == kOtherAccountNode)) {
    std::string owner = sub->GetOwnerEmail();
    if (owner.empty() && old) owner = old->GetOwnerEmail();
    if (old) {
      for (const DevicePtr& before : old->GetDevices()) {
        if (!sub->FindDevice(before->GetId())) {
          model_->AddActivity(kActivityNotice, ForeignDeviceText(*before, owner, "unshared"));
        }
      }
    }
    for (const DevicePtr& now : sub->GetDevices()) {
      if (!old || !old->FindDevice(now->GetId())) model_->AddActivity(kActivityNotice, ForeignDeviceText(*now, owner, "shared"));
    }
  }
  tree->UpdateRemoteSubtree(sub);
  model_->StoreNodeTree(tree);
  ScheduleErrorPruning(sub);
}

void CControllerImpl::ScheduleErrorPruning(const SubtreePtr& subtree) {
  // One pending pruning per node: a burst of one node's changes prunes
  // once, against its last description, and leaves other nodes' rows.
  std::lock_guard guard(state_lock_);
  IDelayedRunner::Handle& handle = prune_follow_ups_[subtree->GetId()];
  if (handle != 0) deps_.loop->Cancel(handle);
  IModel* model = model_;
  handle = deps_.loop->PostDelayed(kPruneDelayMs, [model, subtree] { model->PruneErrors(*subtree); });
}

void CControllerImpl::ScheduleFoldCleanUp() {
  std::lock_guard guard(state_lock_);
  if (fold_follow_up_ != 0) deps_.loop->Cancel(fold_follow_up_);
  // The handle of a follow-up that ran stays set; cancelling it is harmless.
  fold_follow_up_ = deps_.loop->PostDelayed(
      kFoldCleanUpDelayMs, [model = model_, fold = deps_.fold_state] { RetainFoldStateOfNodes(model, *fold); });
}

}  // namespace tarvo::gui
