#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/windows/usb_tree/DeviceInfo.h"

// One computer (node) as the client shows it: its identity, kind, online
// state and its device records in the service's order. Built whole from one
// computer object of the "computer_changed" event and replaced whole when
// the service reports the node again.
namespace tarvo::gui {

using DeviceInfoList = std::vector<DeviceInfoPtr>;

class INodeTree {
 public:
  virtual ~INodeTree() = default;
  virtual DeviceInfoPtr GetDevice(const std::u16string& full_id) const = 0;
};

class INodeSubtree : public INodeTree {
 public:
  virtual std::u16string GetId() const { return {}; }
  virtual std::u16string GetName() const { return {}; }
  virtual std::u16string GetDisplayName() const { return {}; }
  virtual bool IsOnline() const { return true; }
  virtual int GetKind() const { return 0; }
  virtual bool IsOtherAccount() const { return GetKind() == kOtherAccount; }
  virtual bool HasDevices() const = 0;

  enum Kind { kUnset = 0, kLocal = 1, kOwnAccount = 2, kOtherAccount = 3, kDeleted = 4 };
};

class CNodeSubtree : public INodeSubtree {
 public:
  DeviceInfoPtr GetDevice(const std::u16string& full_id) const override;
  std::u16string GetId() const override { return id; }
  std::u16string GetName() const override { return name; }
  std::u16string GetDisplayName() const override { return name; }
  bool IsOnline() const override { return online; }
  int GetKind() const override { return kind; }
  bool HasDevices() const override { return !devices.empty(); }
  // A copy sharing the records, for a writer that changes the node.
  virtual std::shared_ptr<CNodeSubtree> Clone() const = 0;

  // The record must not be empty; a record under an existing key replaces
  // it in the map while the sequence keeps both.
  void AddDevice(const DeviceInfoPtr& record);
  // The record under the key in both the sequence and the map.
  void ReplaceDevice(const std::u16string& full_id, const DeviceInfoPtr& record);
  // Some device is not offline and in use.
  bool HasActiveDevice() const;
  bool AnyDeviceUsedBy(const std::u16string& node_id) const;
  void CollectDevicesUsedBy(const std::u16string& node_id, DeviceInfoList& out) const;
  // Adds to the counters, never resets them.
  void CountDevices(const std::u16string& local_node_id, int& usb, int& com, int& used_by_local) const;

  int32_t kind = kUnset;
  std::u16string id;
  std::u16string name;
  std::u16string email;
  uint8_t online = 1;
  uint8_t externalIpConfirmed = 0;
  DeviceInfoList devices;
  std::map<std::u16string, DeviceInfoPtr> deviceMap;
};

class CNodeSubtreeLocal : public CNodeSubtree {
 public:
  // The name, or "My Computer" while the node has none.
  std::u16string GetDisplayName() const override;
  std::shared_ptr<CNodeSubtree> Clone() const override { return std::make_shared<CNodeSubtreeLocal>(*this); }
};

class CNodeSubtreeRemote : public CNodeSubtree {
 public:
  std::shared_ptr<CNodeSubtree> Clone() const override { return std::make_shared<CNodeSubtreeRemote>(*this); }
};

using NodeSubtreePtr = std::shared_ptr<CNodeSubtree>;

// From one computer object ("id_comp", "comp_name", "devices", ...) of the
// "computer_changed" event. Members of unexpected shapes read as absent.
NodeSubtreePtr BuildLocalSubtree(const Json::Value& computer);
NodeSubtreePtr BuildRemoteSubtree(const Json::Value& computer, const std::u16string& local_node_id);

}  // namespace tarvo::gui
