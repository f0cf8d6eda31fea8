#pragma once

// Device interfaces: registered on a device node's PDO, named
// "\??\<instance path with '#' for '\'>#{guid}", and while enabled a
// "\GLOBAL??" link to the PDO. Kernel callbacks registered for a class hear
// of arrivals and removals on a worker thread (and of the interfaces already
// enabled, when they ask).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/DeviceNotices.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/Types.h"

namespace ksim {

class Kernel;

// DEVICE_INTERFACE_CHANGE_NOTIFICATION.
struct DeviceInterfaceChangeNotification {
  uint16_t version;
  uint16_t size;
  Guid event;
  Guid interface_class_guid;
  UnicodeString* symbolic_link_name;
};

using DriverNotificationCallback = NtStatus (*)(void* notification, void* context);

// The events a callback hears.
inline constexpr Guid kInterfaceArrival = {0xcb3a4004, 0x46f0, 0x11d0,
                                           {0xb0, 0x8f, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3f}};
inline constexpr Guid kInterfaceRemoval = {0xcb3a4005, 0x46f0, 0x11d0,
                                           {0xb0, 0x8f, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3f}};

struct PnpNotifyCategory {
  enum : int32_t { kDeviceInterfaceChange = 2 };
};
inline constexpr uint32_t kNotifyIncludeExisting = 0x1;

std::u16string GuidText(const Guid& guid);

namespace io {

// The link name goes into `symbolic_link` (paged pool; free with
// rtl::FreeUnicodeString). kInvalidDeviceRequest when `pdo` is no device
// node's PDO.
NtStatus RegisterDeviceInterface(DeviceObject* pdo, const Guid* interface_class,
                                 const UnicodeString* reference, UnicodeString* symbolic_link);
NtStatus SetDeviceInterfaceState(const UnicodeString* symbolic_link, bool enable);
NtStatus RegisterPlugPlayNotification(int32_t category, uint32_t flags, void* category_data,
                                      DriverObject* driver, DriverNotificationCallback callback,
                                      void* context, void** entry);
NtStatus UnregisterPlugPlayNotification(void* entry);

}  // namespace io

namespace rtl {
void FreeUnicodeString(UnicodeString* string);
}  // namespace rtl

class DeviceInterfaces {
 public:
  explicit DeviceInterfaces(Kernel* kernel) : kernel_(kernel) {}

  NtStatus Register(DeviceObject* pdo, const std::u16string& instance_path, const Guid& guid,
                    const std::u16string& reference, std::u16string* link);
  NtStatus SetState(const std::u16string& link, bool enable);
  void* Subscribe(const Guid& guid, bool existing, DriverObject* driver,
                  DriverNotificationCallback callback, void* context);
  NtStatus Unsubscribe(void* entry);
  // The PDO is going: its interfaces are disabled and forgotten.
  void DropDevice(DeviceObject* pdo);
  // User-mode subscribers of device-change notices.
  DeviceNotices& notices() { return notices_; }
  // The links of the class's enabled interfaces, in registration order.
  std::vector<std::u16string> Enabled(const Guid& guid);

 private:
  struct Interface {
    std::u16string link;
    Guid guid;
    DeviceObject* pdo;
    std::u16string target;  // the PDO's name (made up for an unnamed one)
    bool named_here;
    bool enabled;
  };
  struct Subscriber {
    Guid guid;
    DriverObject* driver;
    DriverNotificationCallback callback;
    void* context;
    // Held while the callback runs; once unregistered it is not called
    // again, and unregistering waits for a call in progress.
    std::mutex calling;
    bool unregistered = false;
  };
  using Subscribers = std::vector<std::shared_ptr<Subscriber>>;
  void Notify(const Guid& event, const Guid& guid, const std::u16string& link,
              const Subscribers& subscribers);
  Subscribers SubscribersOf(const Guid& guid);

  Kernel* kernel_;
  std::mutex mutex_;
  std::vector<Interface> interfaces_;
  Subscribers subscribers_;
  uint32_t next_name_ = 1;
  DeviceNotices notices_;
};

}  // namespace ksim
