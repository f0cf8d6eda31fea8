#pragma once

// kesmet's entry, AddDevice and unload, and what its objects share: the
// driver-wide values and the registry of unique numbers.

#include <cstdint>

#include "drivers/common/Locks.h"
#include "drivers/common/PtrList.h"
#include "drivers/common/UString.h"
#include "platform/kernel/Objects.h"
#include "platform/kernel/Types.h"

namespace kesmet {

class CFilterControlDevice;

// Pool tags of kesmet's own objects.
inline constexpr uint32_t kControlTag = 0x4C54434B;  // "KCTL"
inline constexpr uint32_t kNumbersTag = 0x4D554E4B;  // "KNUM"
inline constexpr uint32_t kHubTag = 0x4255484B;      // "KHUB"
inline constexpr uint32_t kChildTag = 0x4C48434B;    // "KCHL"
inline constexpr uint32_t kPortTag = 0x5452504B;     // "KPRT"
inline constexpr uint32_t kStringTag = 0x5254534B;   // "KSTR"
inline constexpr uint32_t kQueryTag = 0x5259514B;    // "KQRY"

// The unique numbers of child filters: the first free one from 100 on.
class CUniqueNumbers : public virtual CObjectBase {
 public:
  uint32_t Draw();
  void Return(uint32_t number);

 private:
  bool InUse(uint32_t number);

  CSpinLock m_Lock;
  CPtrList m_Numbers;
};

struct DriverGlobals {
  ksim::DriverObject* driver = nullptr;
  CUString* registry_path = nullptr;
  bool registry_path_copied = false;
  CFilterControlDevice* control = nullptr;
  CUniqueNumbers* numbers = nullptr;
};
DriverGlobals& Globals();

ksim::NtStatus DriverEntry(ksim::DriverObject* driver, const ksim::UnicodeString* registry_path);
// The AddDevice routine: a hub filter above root and external hubs; every
// other device, and every device of the virtual hub driver, is declined.
ksim::NtStatus FilterAddDevice(ksim::DriverObject* driver, ksim::DeviceObject* physical_device);

// The control object, found through the driver's device objects (type
// 0xBB1D); null when there is none.
CFilterControlDevice* GetControlExtension();

// The "HideDevice" value of the driver's "\Parameters" key.
bool ReadHideDevice(int32_t* value);

}  // namespace kesmet
