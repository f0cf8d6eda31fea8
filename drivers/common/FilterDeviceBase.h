#pragma once

// A device object attached on top of another device's stack: synchronous
// start, removal that waits for the requests in progress, power and
// pass-through. Every dispatch holds the object's CIoLock from entry until
// the request has been passed down (start: until it is completed).

#include "drivers/common/DeviceBase.h"
#include "drivers/common/IoLock.h"

class CFilterDeviceBase : public CDeviceBase {
 public:
  CFilterDeviceBase();
  // Only tears down its members.
  ~CFilterDeviceBase() override {}

  ksim::NtStatus DispatchPower(ksim::DeviceObject* device, ksim::Irp* irp) override;
  // Removal destroys this object (whatever its reference count).
  ksim::NtStatus DispatchPnp(ksim::DeviceObject* device, ksim::Irp* irp) override;
  ksim::NtStatus DispatchDefault(ksim::DeviceObject* device, ksim::Irp* irp) override;
  // Creates an unnamed device object and attaches it above `physical_device`.
  virtual ksim::NtStatus AttachToDevice(ksim::DriverObject* driver,
                                        ksim::DeviceObject* physical_device);
  virtual ksim::NtStatus DetachFromDevice();

  ksim::NtStatus DispatchPassThrough(ksim::DeviceObject* device, ksim::Irp* irp);

  ksim::DeviceObject* m_NextLowerDriver;
  CIoLock m_IoLock;

 protected:
  // The last step of a removal, once the device object is gone: destroys
  // this object, whatever its reference count. A class whose objects are
  // shared through counted references gives up its own reference instead.
  virtual void DestroyRemoved();

  // `wdm_type` where WDM 1.20 is available, else the type at the top of
  // `physical_device`'s stack.
  static uint32_t DeviceTypeFor(ksim::DeviceObject* physical_device, uint32_t wdm_type);
  // Attaches `device`, just made for this object, on top of
  // `physical_device`'s stack with the flags, type and characteristics of
  // the device below; a failed attach deletes it (kUnsuccessful).
  ksim::NtStatus AttachCreatedDevice(ksim::DeviceObject* device,
                                     ksim::DeviceObject* physical_device);

 private:
  ksim::NtStatus PassDown(ksim::Irp* irp);
  ksim::NtStatus ForwardStart(ksim::Irp* irp);
  ksim::NtStatus Remove(ksim::Irp* irp);
};

// Completion routine of the forwarded start: sets `event` when the request
// was pending, and keeps the request for the filter.
ksim::NtStatus FilterStartCompletionRoutine(ksim::DeviceObject* device, ksim::Irp* irp,
                                            void* event);

// Sends the request down with that routine and waits while it is pending;
// the request comes back (not completed) with the lower driver's status.
ksim::NtStatus SendDownAndWait(ksim::DeviceObject* lower, ksim::Irp* irp);
