// What a child filter in stub mode makes of the answers of the device
// below: the stub's ids (so that the stub driver binds it), its
// capabilities and, with "HideDevice", its place in the user interface.

#include <cstring>
#include <string>

#include "drivers/common/KernelUtils.h"
#include "drivers/common/StubInstall.h"
#include "drivers/kesmet/Kesmet.h"
#include "drivers/kesmet/PdoStub.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Strings.h"

using namespace ksim;

namespace kesmet {
namespace {

constexpr uint32_t kIdTag = 0x4449534B;  // "KSID"
// Ten digits and a terminator, enough for an unsigned 32-bit number.
constexpr size_t kInstanceCharacters = 11;
constexpr uint32_t kDontDisplayInUi = 0x2;

using namespace capability;
// The values follow the kernel's device power states, where D2 is 3, hence the step from 2 to 4.
enum : uint32_t { kD0 = 1, kD1 = 2, kD3 = 4 };
enum : uint32_t { kSystemWorking = 1, kSystemSleeping1 = 2, kSystemSleeping2 = 3, kSystemSleeping3 = 4 };

// The end of every completion routine of the stub.
NtStatus Finish(CPdoStubExtension* stub, Irp* irp) {
  // The routine returns success, so completion goes on upward and the pending mark has to be
  // carried to this stack level by hand.
  if (irp->pending_returned) io::MarkIrpPending(irp);
  if (!(stub->m_NextLowerDriver->flags & DeviceFlags::kPowerPagable)) {
    stub->m_pDeviceObject->flags &= ~DeviceFlags::kPowerPagable;
  }
  // Gives back one hold on the stub's lock, so a completion routine must call Finish exactly once
  // and leave the stub alone afterwards.
  stub->m_IoLock.Release();
  return status::kSuccess;
}

// A string list in paged pool: `text` and two terminators.
Wchar* List(const Wchar* text) {
  // For "UsbQStub" the length is 8, so the block takes (8 + 2) * 2 = 20 bytes. The second
  // terminator ends a list of ids; after a single id it is spare.
  size_t length = std::char_traits<char16_t>::length(text);
  auto* list = static_cast<Wchar*>(PoolAlloc(PoolType::kPaged, (length + 2) * sizeof(Wchar), kIdTag));
  if (!list) return nullptr;
  memcpy(list, text, length * sizeof(Wchar));
  list[length] = list[length + 1] = 0;
  return list;
}

}  // namespace

// Swaps the lower device's id string for the stub's. A failed query goes up as it came.
NtStatus CompletionRoutineDeviceId(DeviceObject*, Irp* irp, void* context) {
  auto* stub = static_cast<CPdoStubExtension*>(context);
  if (NtSuccess(irp->io_status.status)) {
    uint32_t type = io::GetCurrentIrpStackLocation(irp)->parameters.query_id.id_type;
    if (auto* real = reinterpret_cast<Wchar*>(irp->io_status.information)) {
      if (type == BusQueryId::kHardwareIds) {
        // Only the first id of the list, up to its terminator, is kept. It has to be taken before
        // the block is freed below.
        UnicodeString first = MakeUnicodeString(real);
        stub->m_RealHardwareId.Assign(first);
      }
      ex::FreePool(real);
      irp->io_status.information = 0;
    }
    Wchar* answer = nullptr;
    // Tells a query type the stub has no string for from a failed allocation: both leave `answer`
    // null, but only the second turns the status into a failure.
    bool answered = true;
    switch (type) {
      case BusQueryId::kDeviceId: answer = List(u"UsbQStub\\Devices"); break;
      case BusQueryId::kHardwareIds: answer = List(u"UsbQStub"); break;
      case BusQueryId::kCompatibleIds: answer = List(u"*NembrisCompatibleStub"); break;
      case BusQueryId::kInstanceId: {
        Wchar number[kInstanceCharacters] = {};
        // Four digits are the least, not the most: 7 gives 0007, while 12345 stays 12345.
        rtl::StringCchPrintf(number, kInstanceCharacters, u"%04d", stub->m_UniqueNumber);
        answer = List(number);
        break;
      }
      default: answered = false; break;
    }
    if (answered) {
      irp->io_status.information = reinterpret_cast<uint64_t>(answer);
      if (!answer) irp->io_status.status = status::kInsufficientResources;
    }
  }
  return Finish(stub, irp);
}

NtStatus CompletionRoutineDeviceCaps(DeviceObject*, Irp* irp, void* context) {
  auto* stub = static_cast<CPdoStubExtension*>(context);
  auto* c = static_cast<DeviceCapabilities*>(
      io::GetCurrentIrpStackLocation(irp)->parameters.device_capabilities.capabilities);
  // A structure of another version, or a shorter one, is left alone, as the writes below could run
  // past its end.
  if (NtSuccess(irp->io_status.status) && c && c->version == 1 && c->size >= sizeof(*c)) {
    c->device_state[kSystemWorking] = kD0;
    // A sleep state the lower device spends in D0 is kept; any other becomes D1 here and D3 in the
    // two deeper states. D0, D2, D3 for sleeps 1 to 3 thus become D0, D3, D3.
    if (c->device_state[kSystemSleeping1] != kD0) c->device_state[kSystemSleeping1] = kD1;
    for (uint32_t state = kSystemSleeping2; state <= kSystemSleeping3; ++state) {
      if (c->device_state[state] != kD0) c->device_state[state] = kD3;
    }
    c->flags &= ~(kDeviceD1 | kDeviceD2 | kEjectSupported | kWakeFromD0 | kWakeFromD1 |
                  kWakeFromD2 | kWakeFromD3 | kHardwareDisabled);
    c->flags |= kRemovable | kUniqueId | kSilentInstall | kSurpriseRemovalOk;
    c->d1_latency = c->d2_latency = c->d3_latency = 0;
    c->address = 0xFFFFFFFF;
    c->device_wake = kD1;
    c->ui_number = stub->m_UniqueNumber;
    int32_t hide = 0;
    // Without a value to read, the device stays removable and the lower device's display bit
    // stands. A value of 0 clears both bits, and any other value clears the removable bit and sets
    // the hiding one.
    if (ReadHideDevice(&hide)) {
      c->flags &= ~(kRemovable | kNoDisplayInUi);
      if (hide != 0) c->flags |= kNoDisplayInUi;
    }
  }
  return Finish(stub, irp);
}

NtStatus CompletionRoutinePnpState(DeviceObject*, Irp* irp, void* context) {
  int32_t hide = 0;
  if (ReadHideDevice(&hide) && hide != 0) {
    // The lower device may have left the query unanswered, so the status is set here. The bit is
    // merged in, which keeps the state flags already reported.
    irp->io_status.status = status::kSuccess;
    irp->io_status.information |= kDontDisplayInUi;
  }
  return Finish(static_cast<CPdoStubExtension*>(context), irp);
}

NtStatus CompletionRoutineDeviceText(DeviceObject*, Irp* irp, void* context) {
  DebugLog(static_cast<CPdoStubExtension*>(context), 4, "DeviceText %S",
           reinterpret_cast<const Wchar*>(irp->io_status.information));
  return Finish(static_cast<CPdoStubExtension*>(context), irp);
}

void WriteStubRegistryEntries(uint32_t unique_number) {
  WriteStubInstallEntries(unique_number, u"3.0.383", u"Nembris Usb Stub");
}

}  // namespace kesmet
