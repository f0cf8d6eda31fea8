#pragma once

// The children of a device, one COwnedObject per child physical device
// object, kept in step with the bus relations its stack reports. Runs at
// PASSIVE_LEVEL; the array is touched only under the spin lock, and AddPdo
// (which may wait) runs without it.

#include <cstdint>

#include "drivers/common/Locks.h"
#include "drivers/common/OwnedObject.h"
#include "drivers/common/PtrArray.h"
#include "drivers/common/RefObject.h"
#include "platform/kernel/Pnp.h"

class CPdoList : public virtual CObjectBase {
 public:
  CPdoList();
  ~CPdoList() override;

  // Adds the children the relations name that are missing, removes those
  // they no longer name.
  virtual void QueryRelations(const ksim::DeviceRelations* relations);
  // A new counted reference to the child for `physical_device`, or null.
  virtual COwnedObject* IsExistPdo(ksim::DeviceObject* physical_device);
  // A counted reference to a new child, listed; each derived class makes it.
  virtual COwnedObject* AddPdo(ksim::DeviceObject* physical_device) = 0;
  // kUnsuccessful for an index at or beyond the count.
  virtual ksim::NtStatus RemovePdoAt(int32_t index, bool lock);
  // kUnsuccessful for a device object no child stands for.
  virtual ksim::NtStatus RemovePdo(ksim::DeviceObject* physical_device);

  CSpinLock m_Lock;
  CPtrArray<COwnedObject> m_Array;
};
