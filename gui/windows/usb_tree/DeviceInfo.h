#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

// Every entry of the client's lists: the device records of the node tree and
// the rows that are not devices (node headers, errors, the invitations of a
// device, an e-mail, an activity entry). Records are built once by their
// builder and shared by pointer; a change of a device's flags makes a new
// record (see CNodeTree::MutableDevice), so a reader never sees one change.
namespace tarvo::gui {

class IDeviceInfo {
 public:
  virtual ~IDeviceInfo() = default;
  virtual bool IsSpecial() const = 0;
  virtual std::u16string GetName() const { return {}; }
  virtual std::u16string GetId() const { return {}; }
};

using DeviceInfoPtr = std::shared_ptr<IDeviceInfo>;

class IBaseDeviceInfo : public IDeviceInfo {
 public:
  struct ConnectionInfo {
    int32_t compression = 0;  // 0 none, 1 zlib, 2 LZ4
    std::u16string clientNodeId;
    std::u16string clientEmail;
    std::string status;
    std::string redirectorId;
    uint8_t isUdp = 0;

    // "sharing", "done" or "reconnecting".
    bool IsActive() const;
  };

  bool IsSpecial() const override { return false; }
  std::u16string GetName() const override { return name; }
  std::u16string GetId() const override { return fullId; }
  virtual int GetDeviceType() const = 0;
  virtual std::u16string GetPortName() const = 0;
  virtual std::u16string GetTitle() const = 0;
  // A copy for a changed record.
  virtual std::shared_ptr<IBaseDeviceInfo> Clone() const = 0;

  std::u16string fullId;
  std::u16string name;
  std::u16string description;
  std::u16string nodeId;
  std::u16string deviceId;
  uint8_t isLocal = 0;
  uint8_t isOwnAccount = 0;
  uint8_t nodeOnline = 0;
  uint8_t inUse = 0;
  std::string status;
  uint8_t access = 0;
  uint8_t shared = 0;
  int32_t timeout = 0;
  uint8_t multiconnect = 0;
  std::map<std::string, ConnectionInfo> connections;
  // Invitation id to (e-mail, status).
  std::map<std::string, std::pair<std::string, std::string>> invites;
};

class IUsbInfo : public IBaseDeviceInfo {
 public:
  int GetDeviceType() const override { return 0; }
  std::u16string GetPortName() const override { return name; }
  std::u16string GetTitle() const override { return name; }

  // Remote devices carry the first three only.
  uint8_t usbClass = 0;
  uint8_t usbSubClass = 0;
  uint8_t usbProtocol = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t revision = 0;
};

class CUsbInfo : public IUsbInfo {
 public:
  std::shared_ptr<IBaseDeviceInfo> Clone() const override { return std::make_shared<CUsbInfo>(*this); }
};

class IComInfo : public IBaseDeviceInfo {
 public:
  int GetDeviceType() const override { return 1; }
  std::u16string GetPortName() const override { return originalName.empty() ? name : originalName; }
  std::u16string GetTitle() const override { return name; }

  // The port's name on its own machine; remote ports only.
  std::u16string originalName;
};

class CComInfo : public IComInfo {
 public:
  std::shared_ptr<IBaseDeviceInfo> Clone() const override { return std::make_shared<CComInfo>(*this); }
};

class ISpecialInfo : public IDeviceInfo {
 public:
  enum Type { kHeader = 0, kError = 1, kInvites = 2, kEmail = 3, kActivity = 4 };
  bool IsSpecial() const override { return true; }
  virtual int GetSpecialType() const = 0;
};

class CSpecialInfoHeader : public ISpecialInfo {
 public:
  CSpecialInfoHeader(std::u16string node_id, std::u16string display_name, std::u16string owner_email = {})
      : id(std::move(node_id)), displayName(std::move(display_name)), email(std::move(owner_email)) {}
  int GetSpecialType() const override { return kHeader; }
  std::u16string GetId() const override { return id; }
  std::u16string GetName() const override { return displayName; }

  std::u16string id;
  std::u16string displayName;
  std::u16string email;  // nodes of other accounts only
  uint8_t fixed = 0;
  uint8_t active = 1;
  int32_t deviceCount = 0;
  int32_t isLocal = -1;
  int32_t nodeState = 1;  // 0 offline, 1 online, 2 online with a confirmed address
  int32_t indicator = 0;
};

class CSpecialInfoError : public ISpecialInfo {
 public:
  CSpecialInfoError(std::u16string error_key, std::u16string owner_id, std::u16string error_details,
                    std::u16string error_message)
      : key(std::move(error_key)), id(std::move(owner_id)), details(std::move(error_details)),
        message(std::move(error_message)) {}
  int GetSpecialType() const override { return kError; }
  std::u16string GetId() const override { return key; }

  std::u16string key;
  std::u16string id;
  std::u16string details;
  std::u16string message;
};

class CSpecialInfoInvites : public ISpecialInfo {
 public:
  explicit CSpecialInfoInvites(std::u16string full_device_id)
      : key(u"invites:" + full_device_id), deviceId(std::move(full_device_id)) {}
  int GetSpecialType() const override { return kInvites; }
  std::u16string GetId() const override { return key; }

  std::u16string key;
  std::u16string deviceId;
};

class CSpecialInfoEmail : public ISpecialInfo {
 public:
  explicit CSpecialInfoEmail(std::u16string address) : key(address), email(std::move(address)) {}
  int GetSpecialType() const override { return kEmail; }
  std::u16string GetId() const override { return key; }

  std::u16string key;
  std::u16string email;
};

class CSpecialInfoActivity : public ISpecialInfo {
 public:
  CSpecialInfoActivity(std::u16string number, int32_t activity_type, std::u16string activity_text, int64_t created)
      : key(std::move(number)), type(activity_type), text(std::move(activity_text)), time(created) {}
  int GetSpecialType() const override { return kActivity; }
  std::u16string GetId() const override { return key; }

  std::u16string key;
  uint8_t done = 0;
  int32_t type;
  std::u16string text;
  int64_t time;  // seconds since 1970
};

std::u16string MakeDeviceId(const std::u16string& node_id, const std::u16string& device_id);
// Splits at the first "|", which must be neither the first nor the last
// character; on failure both outputs are emptied.
bool SplitDeviceId(const std::u16string& full_id, std::u16string* node_id, std::u16string* device_id);

std::shared_ptr<IBaseDeviceInfo> ToBaseDeviceInfo(const DeviceInfoPtr& info);
std::shared_ptr<IUsbInfo> ToUsbInfo(const DeviceInfoPtr& info);
std::shared_ptr<IComInfo> ToComInfo(const DeviceInfoPtr& info);
std::shared_ptr<ISpecialInfo> ToSpecialInfo(const DeviceInfoPtr& info);
std::shared_ptr<CSpecialInfoHeader> ToSpecialInfoHeader(const DeviceInfoPtr& info);
std::shared_ptr<CSpecialInfoError> ToSpecialInfoError(const DeviceInfoPtr& info);
std::shared_ptr<CSpecialInfoInvites> ToSpecialInfoInvites(const DeviceInfoPtr& info);
std::shared_ptr<CSpecialInfoEmail> ToSpecialInfoEmail(const DeviceInfoPtr& info);
std::shared_ptr<CSpecialInfoActivity> ToSpecialInfoActivity(const DeviceInfoPtr& info);
std::u16string GetInvitesDeviceId(const DeviceInfoPtr& info);

// Whether the first invitation (lowest id) of a device of another account
// has the status "created" / "accepted".
bool IsInviteCreated(const IBaseDeviceInfo* device);
bool IsInviteAccepted(const IBaseDeviceInfo* device);
// The device is in use, not offline, and some connection is the node's.
bool IsUsedByNode(const IBaseDeviceInfo* device, const std::u16string& node_id);

}  // namespace tarvo::gui
