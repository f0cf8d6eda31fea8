/*
 * Opens a registry key and reads its values, with ReadParameterDword as a one-call lookup for a
 * driver parameter. QueryDword builds on QueryValue, which fetches the whole record, and checks
 * type, size and bounds before copying the number out. Open has to succeed first: after a failed
 * one the handle is null and queries return kUnsuccessful.
 */
#include "drivers/common/RegistryKey.h"

#include <cstring>

#include "platform/kernel/Registry.h"

using namespace ksim;

namespace {
constexpr int32_t kInitialQuerySize = 1024;
constexpr int32_t kDwordQuerySize = 284;
}  // namespace

CRegistryKey::CRegistryKey() : m_Attributes{}, m_hKey(nullptr) {}

CRegistryKey::~CRegistryKey() { Close(); }

void CRegistryKey::Close() {
  if (m_hKey) zw::Close(m_hKey);
  m_hKey = nullptr;
}

NtStatus CRegistryKey::Open(const CUString& name) {
  Close();
  // Holds a pointer to the caller's string, not a copy; it is used only by the open call below.
  m_Attributes = ObjectAttributes{sizeof(ObjectAttributes), nullptr, &name.m_String,
                                  ObjAttribute::kCaseInsensitive | ObjAttribute::kKernelHandle,
                                  nullptr, nullptr};
  Handle key = nullptr;
  NtStatus status = zw::OpenKey(&key, Access::kGenericRead, &m_Attributes);
  if (NtSuccess(status)) m_hKey = key;
  return status;
}

NtStatus CRegistryKey::QueryValue(const Wchar* value_name, CMemBuffer& buffer) {
  if (!m_hKey) return status::kUnsuccessful;
  if (buffer.m_Capacity == 0) buffer.Grow(kInitialQuerySize);
  UnicodeString name = MakeUnicodeString(value_name);
  NtStatus status;
  // With a 1024-byte buffer and a 3000-byte record, the first round reports 3000 and grows the
  // buffer; the second fills it and sets the length to 3000.
  do {
    uint32_t needed = 0;
    status = zw::QueryValueKey(m_hKey, &name, KeyValueInformationClass::kFull, buffer.m_pData,
                               static_cast<uint32_t>(buffer.m_Capacity), &needed);
    if (static_cast<int64_t>(needed) > buffer.m_Capacity) {
      // Without the memory the next round would fail the same way for ever.
      if (buffer.Grow(static_cast<int32_t>(needed)) != static_cast<int32_t>(needed)) break;
    } else {
      buffer.m_Length = static_cast<int32_t>(needed);
    }
  } while (status == status::kBufferOverflow || status == status::kBufferTooSmall);
  return status;
}

NtStatus CRegistryKey::QueryDword(const Wchar* value_name, int32_t* out) {
  CMemBuffer buffer(PoolType::kNonPaged, kDwordQuerySize);
  NtStatus status = QueryValue(value_name, buffer);
  if (!NtSuccess(status)) return status;
  KeyValueFullInformation record;
  // Copies just the fixed fields in front of the name, which varies in length.
  memcpy(&record, buffer.m_pData, offsetof(KeyValueFullInformation, name));
  // The sum is done in 64 bits so that a huge offset cannot wrap. For a 40-byte record, offset 36
  // passes and 37 is refused.
  if (record.type != RegType::kDword || record.data_length != 4 ||
      int64_t{record.data_offset} + 4 > buffer.m_Length) {
    return status::kUnsuccessful;
  }
  memcpy(out, buffer.m_pData + record.data_offset, 4);
  return status::kSuccess;
}

bool ReadParameterDword(const CUString* registry_path, const Wchar* name, int32_t* value,
                        uint32_t tag) {
  if (!registry_path) return false;
  // The suffix is appended to a copy, which leaves the caller's path as it was.
  auto* key_name = new (tag) CUString(registry_path->m_String);
  auto* key = new (tag) CRegistryKey();
  bool read = false;
  if (key_name && key) {
    key_name->AddRef();
    key->AddRef();
    UnicodeString suffix = MakeUnicodeString(u"\\Parameters");
    key_name->Append(suffix);
    read = NtSuccess(key->Open(*key_name)) && NtSuccess(key->QueryDword(name, value));
  }
  if (key) key->Release();
  if (key_name) key_name->Release();
  return read;
}
