// A virtual device's side of the storage insulation: the filters above its
// children and on top of its own stack, the links moved for its disks, and
// the user's access list those device objects get.

#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "drivers/common/Security.h"
#include "drivers/pemk/StorageFilter.h"
#include "drivers/pemk/UsbDevToTcp.h"
#include "drivers/pemk/UsbPdo.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Strings.h"

using namespace ksim;

namespace pemk {
namespace {

// Two strings with their terminators, copied into the record's own block.
struct LINK_RECORD {
  // Both buffers point into the same pool block, right behind the record, so freeing the record
  // frees the two texts with it.
  UnicodeString Key;
  UnicodeString Link;
};

// Appends one text at the cursor and moves the cursor past its terminator, so the next call
// continues there. A text of 8 bytes gets its terminator at index 4, moves the cursor by 10 and
// comes back with length 8 and maximum length 10.
UnicodeString CopyInto(uint8_t** cursor, const UnicodeString* text) {
  auto* buffer = reinterpret_cast<Wchar*>(*cursor);
  memcpy(buffer, text->buffer, text->length);
  buffer[text->length / sizeof(Wchar)] = 0;
  *cursor += text->length + sizeof(Wchar);
  return UnicodeString{text->length, static_cast<uint16_t>(text->length + sizeof(Wchar)), buffer};
}

}  // namespace

COwnedObject* CUsbPdo::AddPdo(DeviceObject* physical_device) {
  DebugLog(this, 1, "AddPdo");
  return AttachStorageFilter(this, this, physical_device);
}

// May be called repeatedly: it does nothing while no driver is attached above the device, and
// nothing more once a filter is kept.
void CUsbPdo::AttachTopStorageFilter() {
  if (m_pTopFilter || !m_pDeviceObject || !m_pDeviceObject->attached_device) return;
  DebugLog(this, 1, "AddPdo");
  m_pTopFilter = AttachStorageFilter(this, nullptr, m_pDeviceObject);
}

void CUsbPdo::AddLink(const UnicodeString* key, const UnicodeString* link) {
  size_t bytes = sizeof(LINK_RECORD) + key->length + link->length + 2 * sizeof(Wchar);
  auto* record = static_cast<LINK_RECORD*>(PoolAlloc(PoolType::kNonPaged, bytes, kLinkRecordTag));
  if (!record) return;
  auto* cursor = reinterpret_cast<uint8_t*>(record + 1);
  record->Key = CopyInto(&cursor, key);
  record->Link = CopyInto(&cursor, link);
  DebugLog(this, 1, "AddLink - %S/%S", record->Key.buffer, record->Link.buffer);
  // The record is complete before the spin lock is taken, so the lock covers just the list
  // insertion.
  m_LinkLock.Lock(0);
  if (!m_Links.AddTail(record)) {
    m_LinkLock.Unlock();
    ex::FreePoolWithTag(record, kLinkRecordTag);
    return;
  }
  m_LinkLock.Unlock();
}

// Each pass unlinks at most one match, then drops the lock before deleting the symbolic link,
// which cannot be done under a spin lock. The search restarts from index 0 because the list may
// have changed meanwhile, and ends when a whole pass finds nothing.
void CUsbPdo::DelLink(const UnicodeString* key) {
  DebugLog(this, 1, "DelLink - %S", key->buffer);
  for (;;) {
    LINK_RECORD* found = nullptr;
    m_LinkLock.Lock(0);
    for (int32_t i = 0; i < m_Links.GetCount(); ++i) {
      auto* record = static_cast<LINK_RECORD*>(m_Links.GetAt(i));
      if (rtl::CompareUnicodeString(&record->Key, key, true) == 0) {
        found = record;
        // Taking the record off the list under the lock makes this call its sole owner, so no
        // parallel call can free it too.
        m_Links.RemoveAt(i);
        break;
      }
    }
    m_LinkLock.Unlock();
    if (!found) return;
    io::DeleteSymbolicLink(&found->Link);
    ex::FreePoolWithTag(found, kLinkRecordTag);
  }
}

// DelLink frees the record together with its key, so the key is copied under the lock and the copy
// is passed on. Each round removes at least the record whose key was copied.
void CUsbPdo::ClearLinks() {
  for (;;) {
    Wchar* key = nullptr;
    uint16_t bytes = 0;
    m_LinkLock.Lock(0);
    if (m_Links.GetCount() > 0) {
      auto* record = static_cast<LINK_RECORD*>(m_Links.GetAt(0));
      bytes = record->Key.length;
      key = static_cast<Wchar*>(PoolAlloc(PoolType::kNonPaged, bytes + sizeof(Wchar), kLinkRecordTag));
      if (key) memcpy(key, record->Key.buffer, bytes);
    }
    m_LinkLock.Unlock();
    if (!key) return;
    UnicodeString copy{bytes, bytes, key};
    DelLink(&copy);
    ex::FreePoolWithTag(key, kLinkRecordTag);
  }
}

bool CUsbPdo::HasUser() { return m_pTcp && m_pTcp->HasUser(); }

// The result points at a member, so it must not outlive this device. A failed build leaves m_pDacl
// null and is tried again on the next call.
const SecurityDescriptor* CUsbPdo::UserSecurity() {
  if (!HasUser() || !m_pTcp->user_sid()) return nullptr;
  if (!m_pDacl) {
    m_pDacl = BuildUserDacl(m_pTcp->user_sid(), &m_SecurityDescriptor);
  }
  return m_pDacl ? &m_SecurityDescriptor : nullptr;
}

}  // namespace pemk
