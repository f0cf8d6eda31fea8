/*
 * Turns a driver's table of plain function pointers into virtual calls on the C++ object behind
 * each device. InstallDispatchStubs fills the table with instances of one template; an instance
 * reads the owner pointer from the device extension and passes its slot number to CallSlot, which
 * picks the virtual method. The methods for single kinds of request fall back to DispatchDefault
 * here, so a derived class can redirect them together by overriding that one. The extension
 * pointer is the sole link used, so it must be set before requests arrive and cleared before the
 * object is destroyed.
 */
#include "drivers/common/DeviceBase.h"

#include "platform/kernel/Io.h"

using namespace ksim;

namespace {

// Slot numbers are not major function codes; they must agree with the pairs in
// InstallDispatchStubs. A read, for instance, is installed as stub 2 and so reaches DispatchRead
// here, while 11 falls to the default branch.
NtStatus CallSlot(CDeviceBase* object, int slot, DeviceObject* device, Irp* irp) {
  switch (slot) {
    case 0: return object->DispatchCreate(device, irp);
    case 1: return object->DispatchClose(device, irp);
    case 2: return object->DispatchRead(device, irp);
    case 3: return object->DispatchWrite(device, irp);
    case 4: return object->DispatchDevCtrl(device, irp);
    case 5: return object->DispatchIntrenalDevCtrl(device, irp);
    case 6: return object->DispatchShutdown(device, irp);
    case 7: return object->DispatchCleanup(device, irp);
    case 8: return object->DispatchPower(device, irp);
    case 9: return object->DispatchSystemControl(device, irp);
    case 10: return object->DispatchPnp(device, irp);
    default: return object->DispatchOther(device, irp);
  }
}

struct SlotOf {
  uint8_t major;
  DriverDispatch stub;
};

}  // namespace

CDeviceBase::CDeviceBase() : m_pDeviceObject(nullptr), m_State(0), m_PrevState(0) {}

// The call to DispatchDefault is virtual: CFilterDeviceBase overrides it, and a create or read it
// does not handle itself is then passed down the stack.
NtStatus CDeviceBase::DispatchCreate(DeviceObject* d, Irp* i) { return DispatchDefault(d, i); }
NtStatus CDeviceBase::DispatchClose(DeviceObject* d, Irp* i) { return DispatchDefault(d, i); }
NtStatus CDeviceBase::DispatchRead(DeviceObject* d, Irp* i) { return DispatchDefault(d, i); }
NtStatus CDeviceBase::DispatchWrite(DeviceObject* d, Irp* i) { return DispatchDefault(d, i); }
NtStatus CDeviceBase::DispatchDevCtrl(DeviceObject* d, Irp* i) { return DispatchDefault(d, i); }
NtStatus CDeviceBase::DispatchIntrenalDevCtrl(DeviceObject* d, Irp* i) {
  return DispatchDefault(d, i);
}
NtStatus CDeviceBase::DispatchShutdown(DeviceObject* d, Irp* i) { return DispatchDefault(d, i); }
NtStatus CDeviceBase::DispatchCleanup(DeviceObject* d, Irp* i) { return DispatchDefault(d, i); }
NtStatus CDeviceBase::DispatchPower(DeviceObject* d, Irp* i) { return DispatchDefault(d, i); }
NtStatus CDeviceBase::DispatchSystemControl(DeviceObject* d, Irp* i) {
  return DispatchDefault(d, i);
}
NtStatus CDeviceBase::DispatchPnp(DeviceObject* d, Irp* i) { return DispatchDefault(d, i); }
NtStatus CDeviceBase::DispatchOther(DeviceObject* d, Irp* i) { return DispatchDefault(d, i); }
NtStatus CDeviceBase::DispatchDefault(DeviceObject*, Irp*) { return status::kSuccess; }

// Keeps one step of history. Going Started, StopPending, Stopped leaves StopPending as the
// previous state, and Started can no longer be restored.
void CDeviceBase::SetState(int32_t state) {
  m_PrevState = m_State;
  m_State = state;
}

// Both fields are equal afterwards, so a second call changes nothing.
void CDeviceBase::RestorePreviousState() { m_State = m_PrevState; }

CDeviceBase* DeviceObjectOwner(DeviceObject* device) {
  if (!device || !device->device_extension) return nullptr;
  return *static_cast<CDeviceBase**>(device->device_extension);
}

// Unlike the reader above, this needs a device whose extension can hold a pointer. Writing null
// makes the stubs refuse later requests.
void SetDeviceObjectOwner(DeviceObject* device, CDeviceBase* owner) {
  *static_cast<CDeviceBase**>(device->device_extension) = owner;
}

template <int kSlot>
NtStatus DispatchMajorFunctionStub(DeviceObject* device, Irp* irp) {
  CDeviceBase* object = DeviceObjectOwner(device);
  if (!object) {
    // With no object to complete the request, the stub must do it. The IRP may be gone after
    // CompleteRequest, so the status is returned as a constant.
    irp->io_status.status = status::kAccessDenied;
    io::CompleteRequest(irp, kIoNoIncrement);
    return status::kAccessDenied;
  }
  return CallSlot(object, kSlot, device, irp);
}

template NtStatus DispatchMajorFunctionStub<0>(DeviceObject*, Irp*);
template NtStatus DispatchMajorFunctionStub<1>(DeviceObject*, Irp*);
template NtStatus DispatchMajorFunctionStub<2>(DeviceObject*, Irp*);
template NtStatus DispatchMajorFunctionStub<3>(DeviceObject*, Irp*);
template NtStatus DispatchMajorFunctionStub<4>(DeviceObject*, Irp*);
template NtStatus DispatchMajorFunctionStub<5>(DeviceObject*, Irp*);
template NtStatus DispatchMajorFunctionStub<6>(DeviceObject*, Irp*);
template NtStatus DispatchMajorFunctionStub<7>(DeviceObject*, Irp*);
template NtStatus DispatchMajorFunctionStub<8>(DeviceObject*, Irp*);
template NtStatus DispatchMajorFunctionStub<9>(DeviceObject*, Irp*);
template NtStatus DispatchMajorFunctionStub<10>(DeviceObject*, Irp*);
template NtStatus DispatchMajorFunctionStub<11>(DeviceObject*, Irp*);

void InstallDispatchStubs(DriverObject* driver) {
  // The catch-all goes in first; run after the second loop, it would overwrite the specific stubs.
  for (DriverDispatch& dispatch : driver->major_function) {
    dispatch = &DispatchMajorFunctionStub<11>;
  }
  const SlotOf slots[] = {
      {MajorFunction::kCreate, &DispatchMajorFunctionStub<0>},
      {MajorFunction::kClose, &DispatchMajorFunctionStub<1>},
      {MajorFunction::kRead, &DispatchMajorFunctionStub<2>},
      {MajorFunction::kWrite, &DispatchMajorFunctionStub<3>},
      {MajorFunction::kDeviceControl, &DispatchMajorFunctionStub<4>},
      {MajorFunction::kInternalDeviceControl, &DispatchMajorFunctionStub<5>},
      {MajorFunction::kShutdown, &DispatchMajorFunctionStub<6>},
      {MajorFunction::kCleanup, &DispatchMajorFunctionStub<7>},
      {MajorFunction::kPower, &DispatchMajorFunctionStub<8>},
      {MajorFunction::kSystemControl, &DispatchMajorFunctionStub<9>},
      {MajorFunction::kPnp, &DispatchMajorFunctionStub<10>},
  };
  for (const SlotOf& slot : slots) driver->major_function[slot.major] = slot.stub;
}
