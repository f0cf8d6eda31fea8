#pragma once

// A framework object that belongs to an owner's list (CPdoList) and leaves
// it when it dies.

#include <cstdint>

#include "drivers/common/RefObject.h"
#include "platform/kernel/Objects.h"

class CPdoList;

class COwnedObject : public virtual CObjectBase {
 public:
  COwnedObject() : Key(nullptr), Owner(nullptr), Registered(0) {}
  // Leaves the owner's list (when the owner has not dropped it already).
  ~COwnedObject() override;

  ksim::DeviceObject* Key;  // the physical device object it stands for
  CPdoList* Owner;           // null once the owner has dropped it
  uint8_t Registered;        // holds one reference on itself while attached
};
