/*
 * Turns a node description from a service event into a subtree and stores that in the model's node
 * tree. Before the store it is compared with the subtree held so far, and the differences become
 * activity entries: invitations on local devices, appearing and vanishing devices on nodes of
 * other accounts. Error pruning and fold-state clean-up follow on the delayed loop, under handles
 * guarded by follow_ups_lock_.
 */
#include "common/Core/Logging.h"
#include "common/JSON/Helpers.h"
#include "gui/windows/controller/ActivityTypes.h"
#include "gui/windows/controller/ServiceEvents.h"
#include "platform/ui/window/WindowThread.h"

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

void ServiceEvents::OnDllEvent_ComputerChanged(const Json::Value& event) {
  TARVO_CHECK_OFF_WINDOW_THREAD();
  TARVO_LOGGER(logger);
  IModel* const model = host_.GetModel();
  // JsonCpp does not allow a string key on an array or a string, so the type is checked first; a
  // missing comp_info comes out as null and is rejected below.
  const Json::Value& info = event.isObject() ? event["comp_info"] : Json::Value::nullSingleton();
  if (!info.isObject()) {
    logger.Info("Error: event computer_changed has no data.");
    return;
  }
  // Without a real boolean the node counts as remote.
  const bool local = info["local"].isBool() && info["local"].asBool();
  const std::string id = JSON::MemberText(info, "id_comp");
  const std::string name = JSON::MemberText(info, "comp_name");
  const std::string status = JSON::MemberText(info, "status");
  const int count = info["devices"].isArray() ? static_cast<int>(info["devices"].size()) : 0;

  if (local) {
    logger.Info("Local computer {%s} (%s) has changed (%d devices).", id.c_str(), name.c_str(), count);
    const std::string known_id = model->GetLocalNodeId();
    const SubtreePtr sub = model->BuildLocalSubtree(info);
    // A description may come without id or name; the known ones are kept, since SetLocalNode below
    // overwrites both.
    if (sub->GetId().empty()) sub->SetId(known_id);
    if (sub->GetName().empty()) sub->SetName(model->GetLocalNodeName());
    const TreePtr tree = model->LockNodeTree();
    if (const auto old = tree->GetSubtree(known_id)) {
      // Only a change between none and some invitations is written: 0 to 2 is shared, 2 to 0
      // unshared, 1 to 2 nothing. A device missing from either description is skipped.
      for (const DevicePtr& before : old->GetDevices()) {
        const DevicePtr now = sub->FindDevice(before->GetId());
        if (!now) continue;
        const bool had = !before->GetInvites().empty();
        const bool has = !now->GetInvites().empty();
        if (!had && has) {
          model->AddActivity(kActivityNotice,
                              "local device <" + now->GetName() + "> was shared to <" + InvitedEmails(*now) + ">");
        } else if (had && !has) {
          model->AddActivity(kActivityNotice, "local device <" + now->GetName() + "> was unshared");
        }
      }
    }
    tree->SetLocalSubtree(sub);
    model->SetLocalNode(sub->GetId(), sub->GetName());
    if (!sub->GetId().empty()) host_.Deps().fold_state->SetLocalNodeId(sub->GetId());
    model->StoreNodeTree(tree);
    ScheduleErrorPruning(sub);
    return;
  }

  ScheduleFoldCleanUp();
  // The status picks the log line, and only "deleted" also drops fold entries here; an unknown
  // status still goes on to update the tree.
  if (status == "deleted") {
    logger.Info("Remote computer {%s} (%s) logged out from account.", id.c_str(), name.c_str());
    host_.Deps().fold_state->EraseNodeUtf8(id);
  } else if (status == "offline") {
    logger.Info("Remote computer {%s} (%s) is offline.", id.c_str(), name.c_str());
  } else if (status == "online") {
    logger.Info("Remote computer {%s} (%s) has changed (%d devices).", id.c_str(), name.c_str(), count);
  } else {
    logger.Info("Remote computer {%s} (%s): unknown status: %s.", id.c_str(), name.c_str(), status.c_str());
  }
  const SubtreePtr sub = model->BuildRemoteSubtree(info, model->GetLocalNodeId());
  if (sub->GetId() == model->GetLocalNodeId() && sub->GetKind() != kDeletedNode) {
    // Not stored, so nothing of the local node may be pruned against it.
    logger.Info("ERROR: We got remote computer info with the same id_comp as local computer.");
    return;
  }
  const TreePtr tree = model->LockNodeTree();
  const auto old = tree->GetSubtree(sub->GetId());
  // The service reports a node of another account that no longer shares
  // anything with us as deleted: its devices were unshared all the same.
  if (sub->GetKind() == kOtherAccountNode || (old && old->GetKind() == kOtherAccountNode)) {
    std::string owner = sub->GetOwnerEmail();
    // A description without an owner takes the address from the stored subtree.
    if (owner.empty() && old) owner = old->GetOwnerEmail();
    if (old) {
      // Going from devices A, B to B, C writes A as unshared, then C as shared; B is silent.
      for (const DevicePtr& before : old->GetDevices()) {
        if (!sub->FindDevice(before->GetId())) {
          model->AddActivity(kActivityNotice, ForeignDeviceText(*before, owner, "unshared"));
        }
      }
    }
    // With no stored subtree each device counts as new.
    for (const DevicePtr& now : sub->GetDevices()) {
      if (!old || !old->FindDevice(now->GetId())) model->AddActivity(kActivityNotice, ForeignDeviceText(*now, owner, "shared"));
    }
  }
  tree->UpdateRemoteSubtree(sub);
  model->StoreNodeTree(tree);
  ScheduleErrorPruning(sub);
}

void ServiceEvents::ScheduleErrorPruning(const SubtreePtr& subtree) {
  // One pending pruning per node: a burst of one node's changes prunes
  // once, against its last description, and leaves other nodes' rows.
  std::lock_guard guard(follow_ups_lock_);
  // A node seen for the first time gets a zero handle, which means there is nothing to cancel.
  IDelayedRunner::Handle& handle = prune_follow_ups_[subtree->GetId()];
  if (handle != 0) host_.Deps().loop->Cancel(handle);
  IModel* model = host_.GetModel();
  // The task holds the subtree until it runs, while the model is a raw pointer and has to outlive
  // the task.
  handle = host_.Deps().loop->PostDelayed(kPruneDelayMs, [model, subtree] { model->PruneErrors(*subtree); });
}

// One handle serves all nodes, so each remote event restarts the wait: events at 0 and 5000 ms
// give one run at 25000 ms.
void ServiceEvents::ScheduleFoldCleanUp() {
  std::lock_guard guard(follow_ups_lock_);
  if (fold_follow_up_ != 0) host_.Deps().loop->Cancel(fold_follow_up_);
  // The handle of a follow-up that ran stays set; cancelling it is harmless.
  fold_follow_up_ = host_.Deps().loop->PostDelayed(
      kFoldCleanUpDelayMs, [model = host_.GetModel(), fold = host_.Deps().fold_state] { RetainFoldStateOfNodes(model, *fold); });
}

}  // namespace tarvo::gui
