// A driver image for the tests and benchmarks of the service's side of the
// block pools: one control device ("\\.\PoolEcho") that takes a read pool
// and a write pool with nodrak's two set-up codes and then sends every
// record the service writes straight back, joined from and cut into blocks
// by the framework's pool class. One set of pools at a time; CLEANUP of the
// handle tears both down.

#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "drivers/common/MemBuffer.h"
#include "drivers/common/PoolLayout.h"
#include "drivers/common/PoolList.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Strings.h"
#include "platform/kernel/Sync.h"

namespace {

using namespace ksim;

constexpr uint32_t kTag = MakeTag("Echo");
constexpr uint32_t kSetupReadPool = 0x22001B;
constexpr uint32_t kSetupWritePool = 0x220023;

struct EchoDevice {
  CPoolList* to_service;    // the echo writes
  CPoolList* from_service;  // the echo reads
  Event stopped;
  // Held by one set-up or tear-down at a time: a new handle's set-up may
  // come while the last handle's CLEANUP still tears its pools down.
  Event idle;
  bool running;
};

void Echo(void* context) {
  auto* echo = static_cast<EchoDevice*>(context);
  auto* buffer = new (kTag) CMemBuffer(PoolType::kNonPaged, 1024);
  if (buffer) {
    buffer->AddRef();
    while (echo->from_service->ReadRecord(buffer) &&
           buffer->m_Length >= static_cast<int32_t>(pool_layout::kRecordHeaderBytes)) {
      const uint8_t* record = buffer->m_pData;
      if (!echo->to_service->WriteRecord(
              record, record + pool_layout::kRecordHeaderBytes,
              static_cast<uint32_t>(buffer->m_Length) - pool_layout::kRecordHeaderBytes)) {
        break;
      }
    }
    buffer->Release();
  }
  ke::SetEvent(&echo->stopped, 0, false);
}

void TearDown(EchoDevice* echo) {
  // The reader leaves once its pool is gone; the writer's pool goes after.
  echo->from_service->Unmap();
  if (echo->running) {
    ke::WaitForSingleObject(&echo->stopped, 0, 0, false, nullptr);
    echo->running = false;
  }
  echo->to_service->Unmap();
}

NtStatus SetupPool(EchoDevice* echo, IoStackLocation* stack, Irp* irp) {
  uint32_t code = stack->parameters.device_io_control.io_control_code;
  if (code != kSetupReadPool && code != kSetupWritePool) return status::kInvalidDeviceRequest;
  CPoolList* pool = code == kSetupReadPool ? echo->to_service : echo->from_service;
  if (pool->IsMapped() || stack->parameters.device_io_control.output_buffer_length < 8 ||
      !irp->user_buffer) {
    return status::kInvalidParameter;
  }
  void* user = pool->Map(stack->parameters.device_io_control.type3_input_buffer);
  if (!user) return status::kInvalidParameter;
  memcpy(irp->user_buffer, &user, sizeof(user));
  irp->io_status.information = sizeof(user);
  if (echo->to_service->IsMapped() && echo->from_service->IsMapped() && !echo->running) {
    ke::ClearEvent(&echo->stopped);
    echo->running = NtSuccess(StartSystemThread(&Echo, echo));
  }
  return status::kSuccess;
}

NtStatus Dispatch(DeviceObject* device, Irp* irp) {
  auto* echo = static_cast<EchoDevice*>(device->device_extension);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  NtStatus result = status::kSuccess;
  irp->io_status.information = 0;
  if (stack->major_function == MajorFunction::kDeviceControl ||
      stack->major_function == MajorFunction::kCleanup) {
    ke::WaitForSingleObject(&echo->idle, WaitReason::kExecutive, 0, false, nullptr);
    if (stack->major_function == MajorFunction::kDeviceControl) {
      result = SetupPool(echo, stack, irp);
    } else {
      TearDown(echo);
    }
    ke::SetEvent(&echo->idle, 0, false);
  }
  irp->io_status.status = result;
  io::CompleteRequest(irp, kIoNoIncrement);
  return result;
}

void Unload(DriverObject* driver) {
  UnicodeString link = MakeUnicodeString(u"\\DosDevices\\PoolEcho");
  io::DeleteSymbolicLink(&link);
  if (DeviceObject* device = driver->device_object) {
    auto* echo = static_cast<EchoDevice*>(device->device_extension);
    TearDown(echo);
    echo->to_service->Release();
    echo->from_service->Release();
    io::DeleteDevice(device);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NtStatus KsimDriverEntry(
    DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &Dispatch;
  driver->driver_unload = &Unload;
  UnicodeString name = MakeUnicodeString(u"\\Device\\PoolEcho");
  DeviceObject* device = nullptr;
  NtStatus result =
      io::CreateDevice(driver, sizeof(EchoDevice), &name, DeviceType::kUnknown, 0, false, &device);
  if (!NtSuccess(result)) return result;
  auto* echo = static_cast<EchoDevice*>(device->device_extension);
  echo->to_service = new (kTag) CPoolList();
  echo->from_service = new (kTag) CPoolList();
  echo->running = false;
  ke::InitializeEvent(&echo->stopped, 0, false);
  ke::InitializeEvent(&echo->idle, EventType::kSynchronization, true);
  if (!echo->to_service || !echo->from_service) {
    io::DeleteDevice(device);
    return status::kInsufficientResources;
  }
  echo->to_service->AddRef();
  echo->from_service->AddRef();
  UnicodeString link = MakeUnicodeString(u"\\DosDevices\\PoolEcho");
  io::CreateSymbolicLink(&link, &name);
  device->flags &= ~DeviceFlags::kDeviceInitializing;
  return status::kSuccess;
}
