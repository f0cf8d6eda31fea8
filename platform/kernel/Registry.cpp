/*
 * Turns the registry calls of drivers into calls on the kernel's RegistryBackend. Opening or
 * creating a key resolves its kernel name to a path below HKLM, wraps that path in a key object
 * and puts the object in a handle table. The calls on values and sub-keys find the object by its
 * handle and pass its path on; the object holds nothing but the path, so each call asks the
 * backend afresh. Queries lay their result out in the caller's buffer, and Close gives up the
 * handle with its reference.
 */
#include "platform/kernel/Registry.h"

#include <cstring>

#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/Verifier.h"

namespace ksim {
namespace {

// The path sits behind a pointer because the object manager is given only a size and a destroy
// callback for the body: no constructor or destructor of this struct runs.
struct KeyObject {
  std::u16string* path;  // relative to HKLM
};

void DestroyKey(void* body) { delete static_cast<KeyObject*>(body)->path; }

// False means the violation is already reported and the caller must return before it touches the
// registry.
bool CheckPassive(const char* call) {
  if (thread::CurrentIrql() == kPassiveLevel) return true;
  verifier::Report(Check::kIrql, "%s at IRQL %d", call, thread::CurrentIrql());
  return false;
}

HandleTable& TableFor(Handle handle) {
  return Kernel::Current()->objects().TableFor(thread::CurrentProcess(), handle);
}

// Null for an unknown handle and also for a handle to another kind of object, such as an event,
// whose body must not be read as a KeyObject.
KeyObject* LookupKey(Handle handle) {
  void* body = TableFor(handle).Lookup(handle);
  if (!body || !Kernel::Current()->objects().Is(body, ObjectKind::kKey)) return nullptr;
  return static_cast<KeyObject*>(body);
}

// The HKLM-relative path an OBJECT_ATTRIBUTES names, or false.
bool ResolvePath(const ObjectAttributes* attributes, std::u16string* path) {
  std::u16string name = ToU16(attributes->object_name);
  // With a root directory the name is relative to that key and no prefix is expected: root
  // "System" and name "Select" give "System\Select". An empty name stands for the root itself.
  if (attributes->root_directory) {
    KeyObject* root = LookupKey(attributes->root_directory);
    if (!root) return false;
    *path = name.empty() ? *root->path : *root->path + u"\\" + name;
    return true;
  }
  const std::u16string prefix = u"\\REGISTRY\\MACHINE";
  // Only the part as long as the prefix is folded to upper case, and only for the comparison; the
  // rest keeps its case. "\Registry\Machine\System\X" matches and leaves "System\X".
  std::u16string folded = name.substr(0, prefix.size());
  for (char16_t& c : folded) c = (c >= u'a' && c <= u'z') ? c - 32 : c;
  if (folded != prefix) return false;
  name = name.substr(prefix.size());
  // Backend paths start without a backslash. The bare prefix leaves an empty path, which is HKLM
  // itself.
  if (!name.empty() && name[0] == u'\\') name = name.substr(1);
  *path = name;
  return true;
}

// Makes a new object for every open, so two opens of one key share nothing but equal paths. The
// kKernelHandle attribute picks the kernel's handle table; without it the table is chosen by the
// current process.
NtStatus InsertKey(Handle* key, const ObjectAttributes* attributes, const std::u16string& path) {
  Kernel* kernel = Kernel::Current();
  auto* object = static_cast<KeyObject*>(
      kernel->objects().Create(ObjectKind::kKey, sizeof(KeyObject), &DestroyKey));
  object->path = new std::u16string(path);
  bool kernel_handle = attributes->attributes & ObjAttribute::kKernelHandle;
  HandleTable& table = kernel_handle ? kernel->objects().kernel_handles()
                                     : kernel->objects().TableFor(thread::CurrentProcess(), nullptr);
  *key = table.Insert(object, thread::CurrentImage());
  return status::kSuccess;
}

// Rounds up to a multiple of 4: 30 becomes 32, and 32 stays.
uint32_t Align4(uint32_t value) { return (value + 3) & ~3u; }

}  // namespace

namespace zw {

NtStatus OpenKey(Handle* key, uint32_t, const ObjectAttributes* attributes) {
  if (!CheckPassive("ZwOpenKey")) return status::kInvalidDeviceState;
  RegistryBackend* registry = Kernel::Current()->registry();
  std::u16string path;
  // The order matters: ResolvePath fills `path` before KeyExists reads it. A machine without a
  // registry, a name outside HKLM and an absent key all give the same status.
  if (!registry || !ResolvePath(attributes, &path) || !registry->KeyExists(path)) {
    return status::kObjectNameNotFound;
  }
  return InsertKey(key, attributes, path);
}

NtStatus CreateKey(Handle* key, uint32_t, const ObjectAttributes* attributes, uint32_t,
                   const UnicodeString*, uint32_t, uint32_t* disposition) {
  if (!CheckPassive("ZwCreateKey")) return status::kInvalidDeviceState;
  RegistryBackend* registry = Kernel::Current()->registry();
  std::u16string path;
  if (!registry || !ResolvePath(attributes, &path)) return status::kObjectNameNotFound;
  // Asked before creating, since afterwards the key exists either way and the disposition could
  // not be told.
  bool existed = registry->KeyExists(path);
  if (!existed && !registry->CreateKey(path)) return status::kAccessDenied;
  if (disposition) *disposition = existed ? 2 : 1;  // REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY
  return InsertKey(key, attributes, path);
}

NtStatus QueryValueKey(Handle key, const UnicodeString* value_name, int32_t information_class,
                       void* buffer, uint32_t length, uint32_t* result_length) {
  if (!CheckPassive("ZwQueryValueKey")) return status::kInvalidDeviceState;
  KeyObject* object = LookupKey(key);
  if (!object) return status::kInvalidHandle;
  std::u16string name = ToU16(value_name);
  RegistryBackend::Value value;
  if (!Kernel::Current()->registry()->QueryValue(*object->path, name, &value)) {
    return status::kObjectNameNotFound;
  }
  uint32_t name_bytes = static_cast<uint32_t>(name.size() * sizeof(Wchar));
  uint32_t data_bytes = static_cast<uint32_t>(value.data.size());
  // `fixed` is where the variable part starts and `whole` the size of the full record. For a
  // 4-byte value named "Start" (10 bytes of name): basic is 12 + 10 = 22, partial 12 + 4 = 16, and
  // full 20 + 10 = 30, aligned to 32 for the data, so 36.
  uint32_t fixed = 0;
  uint32_t whole = 0;
  uint32_t data_offset = 0;
  switch (information_class) {
    case KeyValueInformationClass::kBasic:
      fixed = offsetof(KeyValueBasicInformation, name);
      whole = fixed + name_bytes;
      break;
    case KeyValueInformationClass::kFull:
      fixed = offsetof(KeyValueFullInformation, name);
      data_offset = Align4(fixed + name_bytes);
      whole = data_offset + data_bytes;
      break;
    case KeyValueInformationClass::kPartial:
      fixed = offsetof(KeyValuePartialInformation, data);
      whole = fixed + data_bytes;
      break;
    default:
      return status::kInvalidParameter;
  }
  // Stored before the length checks, so that a caller can ask with a short buffer, allocate this
  // many bytes and ask again.
  if (result_length) *result_length = whole;
  if (length < fixed) return status::kBufferTooSmall;
  auto* out = static_cast<uint8_t*>(buffer);
  // Fields are copied to their byte offsets, which asks no alignment of the caller's buffer. The
  // title index at 0 and the type at 4 are common to the three records; the offsets after that
  // differ by class.
  auto put = [out](uint32_t offset, uint32_t field) { memcpy(out + offset, &field, 4); };
  put(0, 0);
  put(4, value.type);
  switch (information_class) {
    case KeyValueInformationClass::kBasic:
      put(8, name_bytes);
      break;
    case KeyValueInformationClass::kFull:
      put(8, data_offset);
      put(12, data_bytes);
      put(16, name_bytes);
      break;
    // Only kPartial gets here, as unknown classes have returned above.
    default:
      put(8, data_bytes);
      break;
  }
  // For the full record of 36 bytes above, a buffer of 20 to 35 gets the lengths and the data
  // offset but neither name nor data.
  if (length < whole) return status::kBufferOverflow;
  switch (information_class) {
    case KeyValueInformationClass::kBasic:
      memcpy(out + fixed, name.data(), name_bytes);
      break;
    case KeyValueInformationClass::kFull:
      memcpy(out + fixed, name.data(), name_bytes);
      memcpy(out + data_offset, value.data.data(), data_bytes);
      break;
    default:
      memcpy(out + fixed, value.data.data(), data_bytes);
      break;
  }
  return status::kSuccess;
}

NtStatus SetValueKey(Handle key, const UnicodeString* value_name, uint32_t, uint32_t type,
                     const void* data, uint32_t data_size) {
  if (!CheckPassive("ZwSetValueKey")) return status::kInvalidDeviceState;
  KeyObject* object = LookupKey(key);
  if (!object) return status::kInvalidHandle;
  RegistryBackend::Value value{type, {}};
  value.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + data_size);
  if (!Kernel::Current()->registry()->SetValue(*object->path, ToU16(value_name), value)) {
    return status::kAccessDenied;
  }
  return status::kSuccess;
}

NtStatus EnumerateKey(Handle key, uint32_t index, int32_t information_class, void* buffer,
                      uint32_t length, uint32_t* result_length) {
  if (!CheckPassive("ZwEnumerateKey")) return status::kInvalidDeviceState;
  KeyObject* object = LookupKey(key);
  if (!object) return status::kInvalidHandle;
  if (information_class != KeyInformationClass::kBasic) return status::kInvalidParameter;
  std::u16string name;
  if (!Kernel::Current()->registry()->EnumerateKey(*object->path, index, &name)) {
    return status::kNoMoreEntries;
  }
  // The offset of the name and not sizeof, which padding raises to 24: a one-character name needs
  // just 16 + 2 = 18 bytes.
  uint32_t fixed = offsetof(KeyBasicInformation, name);
  uint32_t name_bytes = static_cast<uint32_t>(name.size() * sizeof(Wchar));
  if (result_length) *result_length = fixed + name_bytes;
  if (length < fixed) return status::kBufferTooSmall;
  KeyBasicInformation record{};
  record.name_length = name_bytes;
  memcpy(buffer, &record, fixed);
  if (length < fixed + name_bytes) return status::kBufferOverflow;
  memcpy(static_cast<uint8_t*>(buffer) + fixed, name.data(), name_bytes);
  return status::kSuccess;
}

NtStatus Close(Handle handle) {
  // The entry leaves the table first and its reference is dropped after that, so the handle no
  // longer leads to the body when DestroyKey may run.
  void* body = TableFor(handle).Remove(handle);
  if (!body) {
    verifier::Report(Check::kObject, "ZwClose of an invalid handle %p", handle);
    return status::kInvalidHandle;
  }
  Kernel::Current()->objects().Dereference(body);
  return status::kSuccess;
}

}  // namespace zw

namespace ob {

NtStatus QueryNameString(void* object, ObjectNameInformation* information, uint32_t length,
                         uint32_t* return_length) {
  if (!object || !Kernel::Current()->objects().Is(object, ObjectKind::kKey)) {
    return status::kObjectTypeMismatch;
  }
  std::u16string name = u"\\REGISTRY\\MACHINE\\" + *static_cast<KeyObject*>(object)->path;
  auto bytes = static_cast<uint32_t>(name.size() * sizeof(Wchar));
  // The record, the characters and a terminating zero. The path "System\X" makes a name of 18 + 8
  // = 26 characters or 52 bytes, so 16 + 52 + 2 = 70 are needed.
  uint32_t needed = sizeof(ObjectNameInformation) + bytes + sizeof(Wchar);
  if (return_length) *return_length = needed;
  if (length < needed) return status::kInfoLengthMismatch;
  auto* text = reinterpret_cast<Wchar*>(information + 1);
  memcpy(text, name.data(), bytes);
  text[name.size()] = 0;
  information->name.buffer = text;
  // The length leaves the terminator out and the maximum length counts it: 52 and 54 in that
  // example.
  information->name.length = static_cast<uint16_t>(bytes);
  information->name.maximum_length = static_cast<uint16_t>(bytes + sizeof(Wchar));
  return status::kSuccess;
}

}  // namespace ob

namespace rtl {

// Goes through the zw:: calls, so their IRQL check and name rules hold here too. The key is
// opened, not created: a missing one gives kObjectNameNotFound.
NtStatus WriteRegistryValue(uint32_t relative_to, const Wchar* path, const Wchar* value_name,
                            uint32_t type, const void* data, uint32_t length) {
  std::u16string full;
  switch (relative_to) {
    case RtlRegistry::kAbsolute:
      full = path;
      break;
    case RtlRegistry::kControl:
      full = std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\") + path;
      break;
    default:
      return status::kInvalidParameter;
  }
  // Borrows the characters of `full`, which must therefore live until OpenKey has returned.
  UnicodeString name{static_cast<uint16_t>(full.size() * 2), static_cast<uint16_t>(full.size() * 2),
                     full.data()};
  ObjectAttributes attributes{sizeof(ObjectAttributes), nullptr, &name,
                              ObjAttribute::kCaseInsensitive | ObjAttribute::kKernelHandle,
                              nullptr, nullptr};
  Handle key = nullptr;
  NtStatus result = zw::OpenKey(&key, Access::kGenericWrite, &attributes);
  if (!NtSuccess(result)) return result;
  UnicodeString value = MakeUnicodeString(value_name);
  result = zw::SetValueKey(key, &value, 0, type, data, length);
  // Closed whether or not the value was written; the caller gets the status of the write.
  zw::Close(key);
  return result;
}

}  // namespace rtl
}  // namespace ksim
