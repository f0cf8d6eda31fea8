#pragma once

// The device-object layer of the framework. Every device object the drivers
// create has an 8-byte extension holding a plain (not counted) pointer to
// its CDeviceBase object, or null once the object has let go of it. The
// driver's major functions are thin stubs that find that object and call
// one virtual operation per kind of request.

#include <cstdint>

#include "drivers/common/RefObject.h"
#include "platform/kernel/Irp.h"
#include "platform/kernel/Objects.h"

// Device states (state and previous-state fields).
enum DEVICE_STATE : int32_t {
  NotStarted = 0,
  Starting = 1,
  Started = 2,
  StopPending = 3,
  Stopped = 4,
  RemovePending = 5,
  SurpriseRemoved = 6,
  Removed = 7,
};

class CDeviceBase : public virtual CObjectBase {
 public:
  CDeviceBase();

  // Slots 0-11 route to DispatchDefault; DispatchDefault returns success
  // and leaves the request alone. Every concrete class overrides it.
  virtual ksim::NtStatus DispatchCreate(ksim::DeviceObject* device, ksim::Irp* irp);
  virtual ksim::NtStatus DispatchClose(ksim::DeviceObject* device, ksim::Irp* irp);
  virtual ksim::NtStatus DispatchRead(ksim::DeviceObject* device, ksim::Irp* irp);
  virtual ksim::NtStatus DispatchWrite(ksim::DeviceObject* device, ksim::Irp* irp);
  virtual ksim::NtStatus DispatchDevCtrl(ksim::DeviceObject* device, ksim::Irp* irp);
  virtual ksim::NtStatus DispatchIntrenalDevCtrl(ksim::DeviceObject* device, ksim::Irp* irp);
  virtual ksim::NtStatus DispatchShutdown(ksim::DeviceObject* device, ksim::Irp* irp);
  virtual ksim::NtStatus DispatchCleanup(ksim::DeviceObject* device, ksim::Irp* irp);
  virtual ksim::NtStatus DispatchPower(ksim::DeviceObject* device, ksim::Irp* irp);
  virtual ksim::NtStatus DispatchSystemControl(ksim::DeviceObject* device, ksim::Irp* irp);
  virtual ksim::NtStatus DispatchPnp(ksim::DeviceObject* device, ksim::Irp* irp);
  virtual ksim::NtStatus DispatchOther(ksim::DeviceObject* device, ksim::Irp* irp);
  virtual ksim::NtStatus DispatchDefault(ksim::DeviceObject* device, ksim::Irp* irp);

  // A transition copies the old state into the previous state first.
  void SetState(int32_t state);
  // The cancel transitions: back to the previous state.
  void RestorePreviousState();

  ksim::DeviceObject* m_pDeviceObject;
  int32_t m_State;
  int32_t m_PrevState;
};

// The object behind a device object, or null.
CDeviceBase* DeviceObjectOwner(ksim::DeviceObject* device);
void SetDeviceObjectOwner(ksim::DeviceObject* device, CDeviceBase* owner);

// The entry point of one slot: finds the object through the extension and
// calls its slot; without one, completes with STATUS_ACCESS_DENIED.
template <int kSlot>
ksim::NtStatus DispatchMajorFunctionStub(ksim::DeviceObject* device, ksim::Irp* irp);

// Points all 28 major functions to the stub of slot 11, then the ones with
// a slot of their own to theirs.
void InstallDispatchStubs(ksim::DriverObject* driver);
