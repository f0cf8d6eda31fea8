/*
 * Acts as a minimal bus driver: Add creates a PDO, fills its extension with the id strings and
 * hands it to the PnP manager, whose requests then arrive in Dispatch. Dispatch is the bottom of
 * the device stack, so it completes each IRP itself and passes none down. The entry has to have
 * run, by loading the image, before Add can create devices.
 */
#include "platform/kernel/testing/RootBus.h"

#include <cstring>

#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Answers.h"

namespace ksim {
namespace testing {
namespace {

constexpr uint32_t kTag = MakeTag("Root");
constexpr uint32_t kD0 = 1;
constexpr uint32_t kD3 = 4;

struct RootPdo {
  char16_t device_id[64];
  char16_t hardware_id[64];
  char16_t instance_id[16];
};

uint64_t Text(const char16_t* text) { return PagedText(text, kTag); }

NtStatus Complete(Irp* irp, NtStatus status, uint64_t information) {
  return CompleteWith(irp, status, information);
}

NtStatus Dispatch(DeviceObject* device, Irp* irp) {
  auto* pdo = static_cast<RootPdo*>(device->device_extension);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  // Read up front because a bus driver completes requests it does not handle with the status and
  // information they arrived with.
  NtStatus keep = irp->io_status.status;
  uint64_t information = irp->io_status.information;
  if (stack->major_function == MajorFunction::kPower) {
    po::StartNextPowerIrp(irp);
    return Complete(irp, status::kSuccess, 0);
  }
  if (stack->major_function != MajorFunction::kPnp) return Complete(irp, status::kSuccess, 0);
  switch (stack->minor_function) {
    case PnpMinor::kQueryId:
      switch (stack->parameters.query_id.id_type) {
        case BusQueryId::kDeviceId: return Complete(irp, status::kSuccess, Text(pdo->device_id));
        case BusQueryId::kHardwareIds:
          return Complete(irp, status::kSuccess, Text(pdo->hardware_id));
        case BusQueryId::kInstanceId: return Complete(irp, status::kSuccess, Text(pdo->instance_id));
        default: return Complete(irp, keep, information);
      }
    case PnpMinor::kQueryCapabilities: {
      auto* capabilities =
          static_cast<DeviceCapabilities*>(stack->parameters.device_capabilities.capabilities);
      // Of the seven system states, index 1 ends up as kD0 while 0 and 2 to 6 stay at kD3.
      for (uint32_t state = 0; state < 7; ++state) capabilities->device_state[state] = kD3;
      capabilities->device_state[1] = kD0;
      return Complete(irp, status::kSuccess, 0);
    }
    case PnpMinor::kStartDevice:
    case PnpMinor::kQueryRemoveDevice:
    case PnpMinor::kCancelRemoveDevice:
    case PnpMinor::kSurpriseRemoval:
    case PnpMinor::kStopDevice:
    case PnpMinor::kQueryStopDevice:
    case PnpMinor::kCancelStopDevice:
      return Complete(irp, status::kSuccess, information);
    case PnpMinor::kRemoveDevice:
      // The IRP is completed while the device still exists; afterwards it may be gone, so the
      // status is returned as a constant.
      Complete(irp, status::kSuccess, 0);
      io::DeleteDevice(device);
      return status::kSuccess;
    default:
      return Complete(irp, keep, information);
  }
}

template <size_t N>
void Copy(char16_t (&to)[N], const std::u16string& from) {
  // Longer text is cut to leave room for the terminator: 70 characters into a 64-element array
  // keep 63, and the zero goes to index 63.
  size_t n = from.size() < N - 1 ? from.size() : N - 1;
  memcpy(to, from.data(), n * sizeof(char16_t));
  to[n] = 0;
}

}  // namespace

NtStatus RootBus::Entry(DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &Dispatch;
  return status::kSuccess;
}

DeviceObject* RootBus::Add(const std::u16string& name, const std::u16string& hardware_id,
                           const std::u16string& instance_id) {
  DeviceObject* pdo = nullptr;
  // Without an image, or when creation fails, the caller gets null and nothing reaches the PnP
  // manager.
  if (!image_ || !NtSuccess(io::CreateDevice(image_->driver(), sizeof(RootPdo), nullptr,
                                             DeviceType::kUnknown, 0, false, &pdo))) {
    return nullptr;
  }
  auto* extension = static_cast<RootPdo*>(pdo->device_extension);
  Copy(extension->device_id, u"ROOT\\" + name);
  Copy(extension->hardware_id, hardware_id);
  Copy(extension->instance_id, instance_id);
  pdo->flags &= ~DeviceFlags::kDeviceInitializing;
  // Comes last, because the PnP thread may ask for the ids as soon as it knows the device.
  kernel_->pnp().AddRootDevice(pdo);
  return pdo;
}

}  // namespace testing
}  // namespace ksim
