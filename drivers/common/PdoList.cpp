/*
 * Mirrors the child devices a bus reports as a list of counted objects. QueryRelations works on a
 * private copy of the report, adds what is missing through AddPdo and then drops what is no longer
 * named. Child and list can each go first: the list clears a child's back pointer before letting
 * go of it, and a dying child that still has one takes itself off the list.
 */
#include "drivers/common/PdoList.h"

#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "platform/kernel/Pool.h"

using namespace ksim;

namespace {

// A dying child's count is pinned this high while it leaves the list, so
// the list's releases cannot delete it a second time.
constexpr int32_t kDyingCount = 0x40000000;
constexpr uint32_t kRelationsCopyTag = 0x4C445052;  // "RPDL"

bool Names(const DeviceRelations* copy, const DeviceObject* device) {
  for (uint32_t i = 0; i < copy->count; ++i) {
    if (copy->objects[i] == device) return true;
  }
  return false;
}

}  // namespace

COwnedObject::~COwnedObject() {
  if (Owner) {
    m_RefCount = kDyingCount;
    Owner->RemovePdo(Key);
  }
}

CPdoList::CPdoList() : m_Array(PoolType::kNonPaged) {}

CPdoList::~CPdoList() {
  for (;;) {
    m_Lock.Lock(0);
    if (m_Array.GetCount() == 0) {
      m_Lock.Unlock();
      break;
    }
    COwnedObject* child = m_Array[0];
    child->AddRef();
    // A child that outlives the list must not call back into it.
    child->Owner = nullptr;
    m_Array.RemoveAt(0);
    m_Lock.Unlock();
    // The reference taken above makes this release, and a destructor it may run, happen outside
    // the spin lock.
    child->Release();
  }
}

void CPdoList::QueryRelations(const DeviceRelations* relations) {
  // Eight bytes in front of the array and one 8-byte pointer per object, so 3 objects take 32
  // bytes.
  size_t bytes = size_t{relations->count} * 8 + 8;
  auto* copy = static_cast<DeviceRelations*>(PoolAlloc(PoolType::kNonPaged, bytes, kRelationsCopyTag));
  if (!copy) return;
  copy->count = relations->count;
  memcpy(copy->objects, relations->objects, size_t{relations->count} * 8);
  for (uint32_t i = 0; i < copy->count; ++i) {
    DeviceObject* device = copy->objects[i];
    if (!device) continue;
    if (COwnedObject* existing = IsExistPdo(device)) {
      // Only the presence matters here, so the reference the search handed out goes straight back.
      existing->Release();
      continue;
    }
    if (COwnedObject* added = AddPdo(device)) added->Release();
  }
  m_Lock.Lock(0);
  for (int32_t index = 0; index < m_Array.GetCount();) {
    if (!Names(copy, m_Array[index]->Key)) {
      // The lock is already held, hence false; the index stays, because the entry now at this
      // place has not been checked.
      RemovePdoAt(index, false);
    } else {
      index++;
    }
  }
  m_Lock.Unlock();
  ex::FreePoolWithTag(copy, kRelationsCopyTag);
}

COwnedObject* CPdoList::IsExistPdo(DeviceObject* physical_device) {
  COwnedObject* found = nullptr;
  m_Lock.Lock(0);
  for (int32_t i = 0; i < m_Array.GetCount(); ++i) {
    if (m_Array[i]->Key == physical_device) {
      found = m_Array[i];
      found->AddRef();
      break;
    }
  }
  m_Lock.Unlock();
  return found;
}

NtStatus CPdoList::RemovePdoAt(int32_t index, bool lock) {
  if (index >= m_Array.GetCount()) return status::kUnsuccessful;
  if (lock) m_Lock.Lock(0);
  NtStatus result = status::kUnsuccessful;
  if (COwnedObject* child = m_Array[index]) {
    child->Owner = nullptr;
    if (m_Array.RemoveAt(index)) result = status::kSuccess;
  }
  if (lock) m_Lock.Unlock();
  return result;
}

NtStatus CPdoList::RemovePdo(DeviceObject* physical_device) {
  COwnedObject* found = nullptr;
  m_Lock.Lock(0);
  for (int32_t i = 0; i < m_Array.GetCount(); ++i) {
    if (m_Array[i]->Key == physical_device) {
      found = m_Array[i];
      // Keeps the child alive past RemoveAt until the lock is dropped; with Owner cleared, its
      // destructor does not come back into this method.
      found->AddRef();
      found->Owner = nullptr;
      m_Array.RemoveAt(i);
      break;
    }
  }
  m_Lock.Unlock();
  if (!found) return status::kUnsuccessful;
  found->Release();
  return status::kSuccess;
}
