// Pending device actions and the connection-status store of the model.
#include <cassert>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "gui/windows/model/Model.h"

namespace tarvo::gui {

// A new action replaces the one pending for the same device, argument included. Code 0 is ruled
// out because GetDeviceAction returns it for a device with nothing pending.
void CModel::SetDeviceAction(const std::u16string& full_device_id, int32_t code, const std::u16string& argument) {
  assert(code != 0);
  {
    std::lock_guard lock(action_lock_);
    actions_[full_device_id] = std::make_shared<DeviceActionAndName>(DeviceActionAndName{code, argument});
  }
  // Told once action_lock_ is released, since a callback may well ask GetDeviceAction, which takes
  // the same lock.
  NotifyActionChanged(full_device_id);
}

int32_t CModel::GetDeviceAction(const std::u16string& full_device_id) const {
  std::lock_guard lock(action_lock_);
  const auto found = actions_.find(full_device_id);
  return found == actions_.end() ? 0 : found->second->code;
}

std::u16string CModel::GetDeviceActionArgument(const std::u16string& full_device_id) const {
  std::lock_guard lock(action_lock_);
  const auto found = actions_.find(full_device_id);
  return found == actions_.end() ? std::u16string() : found->second->argument;
}

void CModel::ClearDeviceAction(const std::u16string& full_device_id) {
  {
    std::lock_guard lock(action_lock_);
    actions_.erase(full_device_id);
  }
  NotifyActionChanged(full_device_id);
}

// Ends the pending action and, on success, first writes its expected result into the node tree. A
// failure is treated as code 0 and skips the tree, so just the action-changed event goes out.
// Publishing comes before ClearDeviceAction: listeners hear model-changed first, then
// action-changed.
void CModel::CompleteDeviceAction(const std::u16string& full_device_id, bool success) {
  const int32_t code = success ? GetDeviceAction(full_device_id) : 0;
  if (code) {
    auto tree = LockNodeTree();
    const auto device = ToBaseDeviceInfo(tree->GetDevice(full_device_id));
    bool publish = false;
    if (device) {
      switch (code) {
        // The lock and connection cases publish only when the flag really moves. For example,
        // kLock on a local device with access 1 sets it to 0 and publishes; with access 0 already,
        // the tree stays as it is.
        case kLock:
          if ((publish = device->isLocal && device->access == 1)) tree->MutableDevice(full_device_id)->access = 0;
          break;
        case kUnlock:
          if ((publish = device->isLocal && device->access == 0)) tree->MutableDevice(full_device_id)->access = 1;
          break;
        case kConnect:
          if ((publish = !device->isLocal && device->inUse == 0)) tree->MutableDevice(full_device_id)->inUse = 1;
          break;
        case kDisconnectClient:
          if ((publish = device->isLocal && device->inUse == 1)) tree->MutableDevice(full_device_id)->inUse = 0;
          break;
        case kDisconnectRemote:
          if ((publish = !device->isLocal && device->inUse == 1)) tree->MutableDevice(full_device_id)->inUse = 0;
          break;
        // No field changes here, yet the tree is published again, provided the device is still in
        // it.
        case kSetTimeout:
        case kAddInvite:
        case kAcceptInvite:
        case kDeleteInvite:
          publish = true;
          break;
        default:
          break;
      }
    }
    // The tree lock taken above has to end on both paths: StoreNodeTree ends it when publishing,
    // UnlockNodeTree when there is nothing to publish.
    if (publish) {
      StoreNodeTree(tree);
    } else {
      UnlockNodeTree();
    }
  }
  ClearDeviceAction(full_device_id);
}

// Drops the connect and disconnect actions and keeps others, such as kLock or kAddInvite. The ids
// are gathered under the lock and told after it; model-changed follows even when nothing was
// removed.
void CModel::ClearConnectActions() {
  std::vector<std::u16string> removed;
  {
    std::lock_guard lock(action_lock_);
    for (auto entry = actions_.begin(); entry != actions_.end();) {
      const int32_t code = entry->second->code;
      if (code == kConnect || code == kDisconnectClient || code == kDisconnectRemote) {
        removed.push_back(entry->first);
        entry = actions_.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  for (const std::u16string& id : removed) NotifyActionChanged(id);
  NotifyModelChanged();
}

void CModel::SetConnectionStatus(const std::string& node_id, const std::string& device_id,
                                 const std::string& connection_id, const std::string& status,
                                 const std::string& auto_connect, double kbytes_in, double kbytes_out) {
  TARVO_LOGGER(logger);
  if (node_id.empty() || device_id.empty()) {
    logger.Info("Model::SetConnectionStatus: `%s|%s` wrong node/device id.", node_id.c_str(), device_id.c_str());
    return;
  }
  // A report without a status, for instance one with new traffic figures alone, is not logged.
  if (!status.empty()) {
    logger.Info("Model::SetConnectionStatus: %s|%s [%s]: %s (%s)", node_id.c_str(), device_id.c_str(),
                connection_id.c_str(), status.c_str(), auto_connect.c_str());
  }
  const std::u16string full_id =
      MakeDeviceId(Core::Tools::Utf8StringToUtf16(node_id), Core::Tools::Utf8StringToUtf16(device_id));
  {
    std::lock_guard lock(status_lock_);
    // For a device not reported before this creates a null entry, which is filled below before
    // status_lock_ is released.
    auto& record = statuses_[full_id];
    if (status == "aborted") {
      if (record) {
        // The figures are zeroed here because further down a figure of 0 means "keep the last
        // one", so an abort reported with 0 would leave the old counts standing.
        record->serviceAutoConnect = 0;
        record->kbytesIn = record->kbytesOut = 0;
      }
      // Not announced as a model change: the device-changed call below
      // tells the lists.
      auto tree = LockNodeTree();
      const auto device = ToBaseDeviceInfo(tree->GetDevice(full_id));
      if (device && device->status != "offline" && device->inUse) {
        tree->MutableDevice(full_id)->inUse = 0;
        ReplaceTreeSilently(tree);
      }
      // Needed in both cases: ReplaceTreeSilently, unlike StoreNodeTree, leaves the tree lock to
      // be ended here.
      UnlockNodeTree();
    }
    if (!record) record = std::make_shared<SConnectionStatus>();
    record->connectionId = connection_id;
    // An empty text keeps the remembered flag; a text other than "true" turns it off.
    if (!auto_connect.empty()) record->serviceAutoConnect = auto_connect == "true";
    if (!status.empty()) record->status = status;
    if (kbytes_in != 0) record->kbytesIn = kbytes_in;
    if (kbytes_out != 0) record->kbytesOut = kbytes_out;
    // The pending action follows only a report that itself says "true". An "aborted" with an empty
    // auto_connect therefore leaves a pending kConnect in place, while one with "true" clears it
    // as failed.
    if (!auto_connect.empty() && record->serviceAutoConnect) {
      if (status == "connecting") {
        SetDeviceAction(full_id, kConnect);
      } else if (status == "done") {
        CompleteDeviceAction(full_id, true);
      } else if (status == "aborted") {
        CompleteDeviceAction(full_id, false);
      }
    }
  }
  NotifyDeviceChanged(full_id);
}

// Hands out the stored record itself, which later reports change in place. CopyConnectionStatus
// gives a copy made under the lock instead.
std::shared_ptr<SConnectionStatus> CModel::GetConnectionStatus(const std::u16string& full_device_id) const {
  std::lock_guard lock(status_lock_);
  const auto found = statuses_.find(full_device_id);
  return found == statuses_.end() ? nullptr : found->second;
}

// Leaves out untouched when it returns false.
bool CModel::CopyConnectionStatus(const std::u16string& full_device_id, SConnectionStatus& out) const {
  std::lock_guard lock(status_lock_);
  const auto found = statuses_.find(full_device_id);
  if (found == statuses_.end()) return false;
  out = *found->second;
  return true;
}

}  // namespace tarvo::gui
