/*
 * Keeps the table of device interfaces and the list of subscribed drivers. An interface is
 * registered disabled; SetState then adds or removes its symbolic link, records the change, queues
 * the subscribers' callbacks on the worker pool and posts a notice. `mutex_` guards both lists and
 * is released before callbacks are queued, while each subscriber's `calling` mutex orders its
 * callbacks against unsubscription. The io functions reach the table through the current kernel.
 */
#include "platform/kernel/DeviceInterfaces.h"

#include <cstdio>
#include <cstring>

#include "platform/text/Unicode.h"
#include "platform/kernel/DeviceKeys.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/WorkerPool.h"

namespace ksim {
namespace {

bool SameGuid(const Guid& a, const Guid& b) { return memcmp(&a, &b, sizeof(Guid)) == 0; }

std::u16string Narrow16(const char* text) { return platform::text::Utf8ToUtf16(text); }

}  // namespace

std::u16string GuidText(const Guid& guid) {
  // The text has 38 characters, 32 digits, four dashes and two braces, so it fits with its
  // terminator.
  char text[40];
  snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.data1,
           guid.data2, guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3],
           guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
  return Narrow16(text);
}

NtStatus DeviceInterfaces::Register(DeviceObject* pdo, const std::u16string& instance_path,
                                    const Guid& guid, const std::u16string& reference,
                                    std::u16string* link) {
  std::u16string name = u"\\??\\" + instance_path;
  for (size_t i = 4; i < name.size(); ++i) {
    if (name[i] == u'\\') name[i] = u'#';
  }
  name.append(u"#").append(GuidText(guid));
  if (!reference.empty()) name.append(u"\\").append(reference);
  *link = name;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Interface& known : interfaces_) {
    // Registering the same interface again succeeds and leaves the existing entry, with its
    // enabled state and target, as it is. `link` is already filled in by then.
    if (ObjectManager::Normalize(known.link) == ObjectManager::Normalize(name)) {
      return status::kSuccess;
    }
  }
  Interface added{name, guid, pdo, ToU16(&pdo->internal.name), false, false};
  // The symbolic link needs a name to point to, so an unnamed device gets a generated one; the
  // number 7 gives \Device\00000007. `named_here` lets DropDevice remove such names and leave the
  // others.
  if (added.target.empty()) {
    char text[32];
    snprintf(text, sizeof(text), "\\Device\\%08u", next_name_++);
    added.target = Narrow16(text);
    added.named_here = true;
    kernel_->objects().InsertName(added.target, pdo);
  }
  interfaces_.push_back(added);
  return status::kSuccess;
}

NtStatus DeviceInterfaces::SetState(const std::u16string& link, bool enable) {
  Guid guid{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Interface* found = nullptr;
    for (Interface& known : interfaces_) {
      if (ObjectManager::Normalize(known.link) == ObjectManager::Normalize(link)) found = &known;
    }
    if (!found) return status::kObjectNameNotFound;
    // Repeating the current state returns before anything is recorded or announced, so subscribers
    // hear of real changes only.
    if (found->enabled == enable) return status::kSuccess;
    found->enabled = enable;
    guid = found->guid;
    // The link changes under the same lock as `enabled`, so two concurrent calls cannot leave the
    // flag and the link disagreeing.
    if (enable) {
      kernel_->objects().InsertLink(link, found->target, nullptr);
    } else {
      kernel_->objects().RemoveLink(link);
    }
  }
  // From here on the lock is free and `found` may no longer be valid, which is why the GUID was
  // copied. SubscribersOf takes `mutex_` itself and would deadlock inside the block above.
  device_keys::RecordInterface(GuidText(guid), link, enable);
  Notify(enable ? kInterfaceArrival : kInterfaceRemoval, guid, link, SubscribersOf(guid));
  notices_.Post({enable ? DeviceNotice::kDeviceArrival : DeviceNotice::kDeviceRemoveComplete, guid,
                 link});
  return status::kSuccess;
}

void DeviceInterfaces::DropDevice(DeviceObject* pdo) {
  std::vector<std::u16string> enabled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Interface& known : interfaces_) {
      if (known.pdo == pdo && known.enabled) enabled.push_back(known.link);
    }
  }
  // Disabling comes before erasing because SetState looks the link up in the table; with the entry
  // gone it would fail and no removal would be announced. The links are copied first since
  // SetState takes the lock.
  for (const std::u16string& link : enabled) SetState(link, false);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = interfaces_.begin(); it != interfaces_.end();) {
    if (it->pdo != pdo) {
      ++it;
      continue;
    }
    if (it->named_here) kernel_->objects().RemoveName(it->target);
    it = interfaces_.erase(it);
  }
}

std::vector<std::u16string> DeviceInterfaces::Enabled(const Guid& guid) {
  std::vector<std::u16string> links;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Interface& known : interfaces_) {
    if (known.enabled && memcmp(&known.guid, &guid, sizeof(Guid)) == 0) links.push_back(known.link);
  }
  return links;
}

void* DeviceInterfaces::Subscribe(const Guid& guid, bool existing, DriverObject* driver,
                                  DriverNotificationCallback callback, void* context) {
  auto subscriber = std::make_shared<Subscriber>();
  subscriber->guid = guid;
  subscriber->driver = driver;
  subscriber->callback = callback;
  subscriber->context = context;
  std::vector<std::u16string> present;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Joining the list and reading the enabled interfaces under one lock leaves no gap when
    // `existing` is set: an interface enabled earlier is in `present`, and one enabled later finds
    // the subscriber listed.
    subscribers_.push_back(subscriber);
    for (const Interface& known : interfaces_) {
      if (existing && known.enabled && SameGuid(known.guid, guid)) present.push_back(known.link);
    }
  }
  for (const std::u16string& link : present) Notify(kInterfaceArrival, guid, link, {subscriber});
  // The handle is the bare address, which Unsubscribe compares with the list; it conveys no
  // ownership. The list and the queued callbacks hold the shared references.
  return subscriber.get();
}

NtStatus DeviceInterfaces::Unsubscribe(void* entry) {
  std::shared_ptr<Subscriber> subscriber;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
      if (it->get() == entry) {
        subscriber = *it;
        subscribers_.erase(it);
        break;
      }
    }
  }
  if (!subscriber) return status::kInvalidParameter;
  // Waits for a callback in progress; those still queued then see `unregistered` and return, so
  // none runs after this function succeeds. A callback must not unsubscribe itself, because its
  // thread already holds this mutex.
  std::lock_guard<std::mutex> calling(subscriber->calling);
  subscriber->unregistered = true;
  return status::kSuccess;
}

DeviceInterfaces::Subscribers DeviceInterfaces::SubscribersOf(const Guid& guid) {
  std::lock_guard<std::mutex> lock(mutex_);
  Subscribers found;
  for (const auto& subscriber : subscribers_) {
    if (SameGuid(subscriber->guid, guid)) found.push_back(subscriber);
  }
  return found;
}

void DeviceInterfaces::Notify(const Guid& event, const Guid& guid, const std::u16string& link,
                              const Subscribers& subscribers) {
  Kernel* kernel = kernel_;
  for (const auto& subscriber : subscribers) {
    // Everything is captured by value, since the work runs after Notify has returned; the shared
    // pointer keeps the subscriber alive until then.
    kernel->workers().Post([kernel, event, guid, link, subscriber] {
      // The captured link is const inside the lambda, and UnicodeString needs a writable buffer.
      // Its lengths are in bytes, so 50 characters count as 100.
      std::u16string text = link;
      UnicodeString name{static_cast<uint16_t>(text.size() * 2),
                         static_cast<uint16_t>(text.size() * 2), text.data()};
      DeviceInterfaceChangeNotification notification{1, sizeof(DeviceInterfaceChangeNotification),
                                                     event, guid, &name};
      std::lock_guard<std::mutex> calling(subscriber->calling);
      if (subscriber->unregistered) return;
      DriverCall call(subscriber->driver ? subscriber->driver->internal.image : nullptr,
                      kPassiveLevel, kernel->SystemProcess(), "PnP notification");
      subscriber->callback(&notification, subscriber->context);
    });
  }
}

namespace io {

NtStatus RegisterDeviceInterface(DeviceObject* pdo, const Guid* interface_class,
                                 const UnicodeString* reference, UnicodeString* symbolic_link) {
  Kernel* kernel = Kernel::Current();
  std::u16string path = kernel->pnp().InstancePathOf(pdo);
  // A device without an instance path has nothing to build the link name from.
  if (path.empty()) return status::kInvalidDeviceRequest;
  std::u16string link;
  NtStatus result = kernel->interfaces().Register(pdo, path, *interface_class,
                                                  reference ? ToU16(reference) : u"", &link);
  if (!NtSuccess(result)) return result;
  size_t bytes = (link.size() + 1) * sizeof(Wchar);
  auto* buffer = static_cast<Wchar*>(ex::AllocatePool(PoolType::kPaged, bytes, 0));
  // The interface stays registered in this case, and a later call finds it again and only retries
  // the copy.
  if (!buffer) return status::kInsufficientResources;
  std::copy(link.begin(), link.end(), buffer);
  // The terminator counts in the maximum length but not in the length: 50 characters give 102 and
  // 100 bytes. The buffer is the caller's to free with rtl::FreeUnicodeString.
  buffer[link.size()] = 0;
  *symbolic_link = UnicodeString{static_cast<uint16_t>(link.size() * 2),
                                 static_cast<uint16_t>(bytes), buffer};
  return status::kSuccess;
}

NtStatus SetDeviceInterfaceState(const UnicodeString* symbolic_link, bool enable) {
  return Kernel::Current()->interfaces().SetState(ToU16(symbolic_link), enable);
}

NtStatus RegisterPlugPlayNotification(int32_t category, uint32_t flags, void* category_data,
                                      DriverObject* driver, DriverNotificationCallback callback,
                                      void* context, void** entry) {
  // Only interface changes are supported, and for them `category_data` must point to the interface
  // class GUID.
  if (category != PnpNotifyCategory::kDeviceInterfaceChange || !category_data) {
    return status::kInvalidParameter;
  }
  *entry = Kernel::Current()->interfaces().Subscribe(*static_cast<const Guid*>(category_data),
                                                     flags & kNotifyIncludeExisting, driver,
                                                     callback, context);
  return status::kSuccess;
}

NtStatus UnregisterPlugPlayNotification(void* entry) {
  return Kernel::Current()->interfaces().Unsubscribe(entry);
}

}  // namespace io

namespace rtl {

void FreeUnicodeString(UnicodeString* string) {
  // Resetting the string afterwards makes a second call on it do nothing.
  if (string->buffer) ex::FreePool(string->buffer);
  *string = UnicodeString{};
}

}  // namespace rtl
}  // namespace ksim
