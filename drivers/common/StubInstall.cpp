/*
 * Writes the registry keys and values of one stub device, and only where GetOsVersion() is below
 * 600. WriteStubInstallEntries formats the names into one pool block, lists the values in three
 * tables and runs CreateKey and WriteValues in a chain joined by &&. Keys are made parent first,
 * and each key before its values. The first failing step ends the chain; what was written before
 * it stays in the registry.
 */
#include "drivers/common/StubInstall.h"

#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/Strings.h"

using namespace ksim;

namespace {

constexpr uint32_t kHackTag = 0x6861636B;  // "kcah"
constexpr uint32_t kKeyAllAccess = 0xF003F;
constexpr uint32_t kFirstVersionWithoutHack = 600;

constexpr char16_t kClassKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
    u"{BA60D326-EE12-4957-B702-7F5EDBE9ECE5}";
constexpr char16_t kEnumKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\UsbQStub";
constexpr char16_t kStubDescription[] = u"Usb Stub (Nembris, Inc.)";

struct Value {
  const char16_t* name;
  uint32_t type;
  const char16_t* text;  // null: the number
  uint32_t number;
};

// Makes the key, or opens it if it is there, so a repeated run passes. Only the last part of the
// path is created, so its parent must exist. The handle is closed at once because WriteValues
// names its key by path.
bool CreateKey(const Wchar* path) {
  UnicodeString name = MakeUnicodeString(path);
  ObjectAttributes attributes{sizeof(ObjectAttributes), nullptr, &name, 0x240, nullptr, nullptr};
  Handle key = nullptr;
  if (!NtSuccess(zw::CreateKey(&key, kKeyAllAccess, &attributes, 0, nullptr, 0, nullptr))) {
    return false;
  }
  zw::Close(key);
  return true;
}

// Writes the values in order; false at the first failure.
bool WriteValues(const Wchar* path, const Value* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Value& value = values[i];
    NtStatus result;
    if (!value.text) {
      result = rtl::WriteRegistryValue(RtlRegistry::kAbsolute, path, value.name, value.type,
                                       &value.number, sizeof(value.number));
    } else {
      // Strings with their terminator; multi-strings with one more zero.
      uint32_t bytes = static_cast<uint32_t>(std::char_traits<char16_t>::length(value.text) + 1) *
                       sizeof(Wchar);
      // Zero-filled, so a copied text is already followed by the extra zero that ends a
      // multi-string. The text can have at most 62 characters, leaving two for the zeros.
      // "UsbQStub" has 8: 18 bytes with its terminator, 20 in all.
      Wchar multi[64] = {};
      const void* data = value.text;
      if (value.type == RegType::kMultiSz) {
        memcpy(multi, value.text, bytes);
        bytes += sizeof(Wchar);
        data = multi;
      }
      result = rtl::WriteRegistryValue(RtlRegistry::kAbsolute, path, value.name, value.type, data,
                                       bytes);
    }
    if (!NtSuccess(result)) return false;
  }
  return true;
}

// `path` + "\" + `child` into `out` (a buffer of `bytes`).
const Wchar* Join(Wchar* out, uint32_t bytes, const Wchar* path, const Wchar* child) {
  rtl::StringCchPrintf(out, bytes / sizeof(Wchar), u"%s\\%s", path, child);
  return out;
}

}  // namespace

void WriteStubInstallEntries(uint32_t instance, const Wchar* driver_version,
                             const Wchar* friendly_name) {
  if (GetOsVersion() >= kFirstVersionWithoutHack) return;
  auto* work = static_cast<Wchar*>(PoolAlloc(PoolType::kNonPaged, 1024, kHackTag));
  if (!work) return;
  // The 1024 bytes hold 512 characters: number starts at 0, driver at 16 and path at 80, which
  // leaves path 864 bytes or 432 characters.
  Wchar* number = work;        // 16 characters
  Wchar* driver = work + 16;   // 64 characters
  Wchar* path = work + 80;     // the rest
  uint32_t path_bytes = 1024 - 80 * sizeof(Wchar);
  // At least four digits: instance 7 gives "0007", the last part of both the driver key and the
  // device key.
  rtl::StringCchPrintf(number, 16, u"%.4d", instance);
  rtl::StringCchPrintf(driver, 64, u"%s\\%.4d", u"{BA60D326-EE12-4957-B702-7F5EDBE9ECE5}",
                       instance);
  const Value kClassValues[] = {
      {u"", RegType::kSz, u"Nembris Usb Stub", 0},  {u"Class", RegType::kSz, u"QUsbStub", 0},
      {u"Icon", RegType::kSz, u"-20", 0},           {u"NoInstallClass", RegType::kSz, u"1", 0},
      {u"SilentInstall", RegType::kSz, u"1", 0},
  };
  const Value kDriverValues[] = {
      {u"ProviderName", RegType::kSz, u"Nembris, Inc.", 0},
      {u"DriverDate", RegType::kSz, u"11-23-2010", 0},
      {u"DriverVersion", RegType::kSz, driver_version, 0},
      {u"MatchingDeviceId", RegType::kSz, u"UsbQStub", 0},
      {u"DriverDesc", RegType::kSz, kStubDescription, 0},
  };
  const Value kDeviceValues[] = {
      {u"DeviceDesc", RegType::kSz, kStubDescription, 0},
      {u"LocationInformation", RegType::kSz, kStubDescription, 0},
      {u"ClassGUID", RegType::kSz, u"{BA60D326-EE12-4957-B702-7F5EDBE9ECE5}", 0},
      {u"Class", RegType::kSz, u"QUsbStub", 0},
      {u"Mfg", RegType::kSz, u"Nembris, Inc.", 0},
      {u"Service", RegType::kSz, u"qustub", 0},
      {u"Driver", RegType::kSz, driver, 0},
      {u"FriendlyName", RegType::kSz, friendly_name, 0},
      {u"CompatibleIDs", RegType::kMultiSz, u"*NembrisCompatibleStub", 0},
      {u"HardwareID", RegType::kMultiSz, u"UsbQStub", 0},
      {u"Capabilities", RegType::kDword, nullptr, 0xB4},
      {u"UINumber", RegType::kDword, nullptr, instance},
      {u"ConfigFlags", RegType::kDword, nullptr, 0},
  };
  Wchar devices[128] = {};
  Join(devices, sizeof(devices), kEnumKey, u"Devices");
  // The counts must match the tables above. The path buffer is used twice: Join overwrites it with
  // the device key only after the driver values are written, and && keeps that order.
  bool ok = CreateKey(kClassKey) && WriteValues(kClassKey, kClassValues, 5) &&
            CreateKey(Join(path, path_bytes, kClassKey, number)) &&
            WriteValues(path, kDriverValues, 5) && CreateKey(kEnumKey) && CreateKey(devices) &&
            CreateKey(Join(path, path_bytes, devices, number)) &&
            WriteValues(path, kDeviceValues, 13);
  (void)ok;
  // kDeviceValues points into this block through driver, so it is freed only after the last write.
  ex::FreePool(work);
}
