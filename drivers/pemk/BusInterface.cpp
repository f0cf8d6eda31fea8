/*
 * Supplies the bus, camera and location interfaces that drivers above a virtual USB device query
 * for. A location query is answered here at once. Bus and camera queries are left to the service,
 * whose table is copied into the caller's and then has its slots overwritten with functions of
 * this driver. Most of those functions pack their arguments into a block, send it with
 * CUsbPdo::SetInterfaceFunction as an IRP made for the purpose, and read the results from the same
 * block. The tables carry the device object as their context, which is how a called function finds
 * its CUsbPdo again.
 */
#include "drivers/pemk/BusInterface.h"

#include <cstddef>
#include <cstring>

#include "drivers/common/DeviceBase.h"
#include "drivers/common/KernelUtils.h"
#include "drivers/common/Unaligned.h"
#include "drivers/pemk/Nodrak.h"
#include "drivers/pemk/UsbDevToTcp.h"
#include "drivers/pemk/UsbPdo.h"
#include "drivers/usbforward/RequestMarshal.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Sync.h"

namespace pemk {

using namespace ksim;

namespace {

constexpr uint32_t kLocationTag = 0x636F4C4E;  // "NLoc"
constexpr uint32_t kBusCallTag = 0x6C43424E;   // "NBCl"
constexpr uint32_t kLocationBytes = 26;

// A null type matches no interface, so callers may pass the stack's pointer unchecked.
bool SameGuid(const void* a, const Guid& b) { return a && memcmp(a, &b, sizeof(Guid)) == 0; }

// Stands in for reference and dereference calls: the bus and location tables keep no count on the
// device.
void Nothing(void*) {}

// The context must be the device object that was stored in the table, not the CUsbPdo itself.
CUsbPdo* DeviceOf(void* context) {
  return static_cast<CUsbPdo*>(DeviceObjectOwner(static_cast<DeviceObject*>(context)));
}

// A bus call block, filled by the caller, sent to the service and answered
// in place. Only at PASSIVE_LEVEL (the call waits for the service).
class BusCall {
 public:
  // The call code takes word 0. If the level is too high or the allocation fails, block_ stays
  // null; Put then does nothing and Send returns false, so callers check only the result of Send.
  explicit BusCall(uint32_t code) {
    // Above PASSIVE_LEVEL nothing is sent (nor allocated from paged pool).
    if (ke::GetCurrentIrql() != kPassiveLevel) return;
    block_ = static_cast<uint8_t*>(PoolAlloc(PoolType::kPaged, kBusCallBlockBytes, kBusCallTag));
    if (block_) {
      // Fields that a call does not Put reach the service as zero.
      memset(block_, 0, kBusCallBlockBytes);
      memcpy(block_, &code, 4);
    }
  }
  ~BusCall() {
    if (block_) ex::FreePoolWithTag(block_, kBusCallTag);
  }

  // Offsets are in bytes and the type of the value sets the width: a uint32_t at 20 ends at 23,
  // while a number made by AsNumber at 24 fills 24 to 31, which is why the next field starts at
  // 32.
  template <typename T = uint32_t>
  void Put(uint32_t offset, T value) {
    if (block_) memcpy(block_ + offset, &value, sizeof(T));
  }
  // True when the service answered; the block then holds its results.
  // `buffer` (its length in the block) travels after the block.
  bool Send(void* context, void* buffer = nullptr) {
    if (!block_) return false;
    CUsbPdo* device = DeviceOf(context);
    return device && device->SetInterfaceFunction(block_, buffer);
  }
  // A camera call: the status the service puts in word 4.
  NtStatus Status(void* context, void* buffer = nullptr) {
    // A call that got no answer looks to the caller like one that is not supported. After an
    // answer, word 4 is the status, even where the same word carried an argument on the way out.
    if (!Send(context, buffer)) return status::kNotSupported;
    return NtStatus{Get<uint32_t>(4)};
  }
  // Call only after Send returned true: unlike Put, this does not check for a null block.
  template <typename T>
  T Get(uint32_t offset) const {
    return ReadAt<T>(block_, offset);
  }

 private:
  uint8_t* block_ = nullptr;
};

// There is no status to return, so without an answer both outputs keep what the caller had in
// them. Either pointer may be null.
void GetUsbdiVersion(void* context, UsbdVersionInformation* version, uint32_t* capabilities) {
  BusCall call(kCallGetUsbdiVersion);
  if (!call.Send(context)) return;
  if (version) {
    version->UsbdiVersion = call.Get<uint32_t>(4);
    version->SupportedUsbVersion = call.Get<uint32_t>(8);
  }
  if (capabilities) *capabilities = call.Get<uint32_t>(12);
}

// Read from the bridge's own frame clock, without a BusCall, so it neither waits for the service
// nor has that class's PASSIVE_LEVEL condition.
NtStatus QueryBusTime(void* context, uint32_t* frame) {
  CUsbPdo* device = DeviceOf(context);
  if (!device || !device->Bridge() || !frame) return status::kNotSupported;
  *frame = device->Bridge()->frame_clock().Read();
  return status::kSuccess;
}

// This and QueryBusInformation refuse every call. They are still installed, so that a slot the
// service had filled does not keep the service's pointer.
NtStatus SubmitIsoOutUrb(void*, void*) { return status::kNotSupported; }

NtStatus QueryBusInformation(void*, uint32_t, void*, uint32_t*, uint32_t*) {
  return status::kNotSupported;
}

// Without an answer the device is reported as not high speed.
uint8_t IsDeviceHighSpeed(void* context) {
  BusCall call(kCallIsDeviceHighSpeed);
  return call.Send(context) && call.Get<uint32_t>(4) != 0;
}

// The four arguments take words 4 to 16, and the status comes back behind them at 20.
NtStatus EnumLogEntry(void* context, uint32_t driver_tag, uint32_t enum_tag, uint32_t p1,
                      uint32_t p2) {
  BusCall call(kCallEnumLogEntry);
  call.Put(4, driver_tag);
  call.Put(8, enum_tag);
  call.Put(12, p1);
  call.Put(16, p2);
  if (!call.Send(context)) return status::kNotSupported;
  return NtStatus{call.Get<uint32_t>(20)};
}

// The frame is stored whenever the service answered, even if the status it sent is a failure.
NtStatus QueryBusTimeEx(void* context, uint32_t* frame) {
  BusCall call(kCallQueryBusTimeEx);
  if (!call.Send(context)) return status::kNotSupported;
  if (frame) *frame = call.Get<uint32_t>(4);
  return NtStatus{call.Get<uint32_t>(8)};
}

// The answer is packed by field width: 16-bit ids at 8 and 10, single bytes at 12 to 15, the
// status at 16. Reading a field with another type would take in its neighbours. Each output is
// optional.
NtStatus QueryControllerType(void* context, uint32_t* options, uint16_t* vendor,
                             uint16_t* device, uint8_t* class_code, uint8_t* subclass,
                             uint8_t* revision, uint8_t* prog_if) {
  BusCall call(kCallQueryControllerType);
  if (!call.Send(context)) return status::kNotSupported;
  if (options) *options = call.Get<uint32_t>(4);
  if (vendor) *vendor = call.Get<uint16_t>(8);
  if (device) *device = call.Get<uint16_t>(10);
  if (class_code) *class_code = call.Get<uint8_t>(12);
  if (subclass) *subclass = call.Get<uint8_t>(13);
  if (revision) *revision = call.Get<uint8_t>(14);
  if (prog_if) *prog_if = call.Get<uint8_t>(15);
  return NtStatus{call.Get<uint32_t>(16)};
}

void CamReference(void* context) { BusCall(kCallCamReference).Send(context); }

void CamDereference(void* context) { BusCall(kCallCamDereference).Send(context); }

// Function pointers and contexts travel as numbers: the service's side
// never calls them.
uint64_t AsNumber(void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

NtStatus CamWaitOnDeviceEvent(void* context, uint32_t pipe_index, void* buffer,
                              uint32_t buffer_length, void* event_complete, void* event_context,
                              uint8_t loop_back) {
  BusCall call(kCallCamWaitOnDeviceEvent);
  call.Put(4, pipe_index);
  // A null buffer gets length 0, so the block never announces bytes that are not there.
  call.Put(8, buffer ? buffer_length : 0);
  call.Put(20, loop_back ? 1u : 0u);
  call.Put(24, AsNumber(event_complete));
  call.Put(32, AsNumber(event_context));
  return call.Status(context, buffer);
}

NtStatus CamBulkReadWrite(void* context, uint16_t pipe_index, void* buffer,
                          uint32_t buffer_length, void* command_complete,
                          void* command_context) {
  BusCall call(kCallCamBulkReadWrite);
  call.Put(4, static_cast<uint32_t>(pipe_index));
  call.Put(8, buffer ? buffer_length : 0);
  call.Put(24, AsNumber(command_complete));
  call.Put(32, AsNumber(command_context));
  return call.Status(context, buffer);
}

// The length travels in word 4 here, not in word 8 as for the calls that take a buffer and a
// separate length. A null request sends length 0.
NtStatus CamSetVideoFormat(void* context, void* stream_request) {
  BusCall call(kCallCamSetVideoFormat);
  // The request block starts with its own size.
  call.Put(4, stream_request ? ReadAt<uint32_t>(static_cast<uint8_t*>(stream_request), 0) : 0u);
  return call.Status(context, stream_request);
}

NtStatus CamSetIsoPipeState(void* context, uint32_t pipe_state_flags) {
  BusCall call(kCallCamSetIsoPipeState);
  call.Put(4, pipe_state_flags);
  return call.Status(context);
}

NtStatus CamCancelBulkReadWrite(void* context, uint32_t pipe_index) {
  BusCall call(kCallCamCancelBulkReadWrite);
  call.Put(4, pipe_index);
  return call.Status(context);
}

// On success the string belongs to the caller: nothing here keeps the pointer or frees it.
NtStatus GetLocationString(void* context, Wchar** strings) {
  CUsbPdo* device = DeviceOf(context);
  if (!device || !strings) return status::kInvalidParameter;
  auto* text = static_cast<Wchar*>(PoolAlloc(PoolType::kNonPaged, kLocationBytes, kLocationTag));
  if (!text) return status::kInsufficientResources;
  memset(text, 0, kLocationBytes);
  char digits[12];
  uint32_t port = device->Port();
  int count = 0;
  // Digits come out lowest first, and testing at the end gives port 0 its one digit. Port 12 is
  // stored as '2', '1'; the loop below takes them from the back, which makes "USB(12)".
  do {
    digits[count++] = static_cast<char>('0' + port % 10);
    port /= 10;
  } while (port && count < 10);
  const char* prefix = "USB(";
  size_t at = 0;
  for (const char* c = prefix; *c; ++c) text[at++] = static_cast<Wchar>(*c);
  while (count) text[at++] = static_cast<Wchar>(digits[--count]);
  text[at] = u')';  // two zeros follow: a list of one string
  *strings = text;
  return status::kSuccess;
}

// The caller's table: slots past its own Size are never written, and a
// function of ours goes only where the service's table had one.
class CallerTable {
 public:
  // The size is the room the caller gave, not the Size field that the service's answer wrote into
  // the table.
  CallerTable(uint8_t* table, uint16_t size) : table_(table), size_(size) {}

  // The whole pointer must fit, not just its start: with 8-byte pointers and a size of 24, offset
  // 16 passes and offset 24 does not.
  bool Within(size_t offset) const { return offset + sizeof(void*) <= size_; }
  // A slot outside the table counts as empty. Slots are copied with memcpy, so the table needs no
  // particular alignment.
  bool Filled(size_t offset) const {
    if (!Within(offset)) return false;
    void* pointer;
    memcpy(&pointer, table_ + offset, sizeof(pointer));
    return pointer != nullptr;
  }
  // Unlike a function, the context is written whatever the service's table held there, because our
  // functions can only work with our own device object.
  void SetContext(size_t offset, void* context) {
    if (Within(offset)) memcpy(table_ + offset, &context, sizeof(context));
  }
  // F must be a pointer-sized type: Within checks for the size of a pointer, while the copy takes
  // sizeof(F).
  template <typename F>
  void Install(size_t offset, bool wanted, F function) {
    if (wanted && Within(offset)) memcpy(table_ + offset, &function, sizeof(F));
  }

 private:
  uint8_t* table_;
  uint16_t size_;
};

// Slots beyond the basic ones depend on the version: 1 adds IsDeviceHighSpeed, 2 adds
// EnumLogEntry, 3 adds QueryBusTimeEx and QueryControllerType. The version must be the final one
// from the table's header, after any raise from 2 to 3.
void InstallBusFunctions(CUsbPdo* device, CallerTable& table, uint16_t version) {
  using T = UsbBusInterface;
  table.SetContext(offsetof(T, BusContext), device->m_pDeviceObject);
  auto filled = [&](size_t offset) { return table.Filled(offset); };
  table.Install(offsetof(T, InterfaceReference), filled(offsetof(T, InterfaceReference)),
                &Nothing);
  table.Install(offsetof(T, InterfaceDereference), filled(offsetof(T, InterfaceDereference)),
                &Nothing);
  table.Install(offsetof(T, GetUSBDIVersion), filled(offsetof(T, GetUSBDIVersion)),
                &GetUsbdiVersion);
  table.Install(offsetof(T, QueryBusTime), filled(offsetof(T, QueryBusTime)), &QueryBusTime);
  table.Install(offsetof(T, SubmitIsoOutUrb), filled(offsetof(T, SubmitIsoOutUrb)),
                &SubmitIsoOutUrb);
  table.Install(offsetof(T, QueryBusInformation), filled(offsetof(T, QueryBusInformation)),
                &QueryBusInformation);
  table.Install(offsetof(T, IsDeviceHighSpeed),
                version >= 1 && filled(offsetof(T, IsDeviceHighSpeed)), &IsDeviceHighSpeed);
  table.Install(offsetof(T, EnumLogEntry), version >= 2 && filled(offsetof(T, EnumLogEntry)),
                &EnumLogEntry);
  table.Install(offsetof(T, QueryBusTimeEx), version >= 3 && filled(offsetof(T, QueryBusTimeEx)),
                &QueryBusTimeEx);
  // Goes in for version 3 without asking whether the slot was filled, so a table raised from
  // version 2 gets it as well.
  table.Install(offsetof(T, QueryControllerType), version >= 3, &QueryControllerType);
}

// Takes no version: a slot is replaced if it lies in the caller's table and is not null.
void InstallCameraFunctions(CUsbPdo* device, CallerTable& table) {
  using T = UsbCamdInterface;
  table.SetContext(offsetof(T, Context), device->m_pDeviceObject);
  auto install = [&](size_t offset, auto function) {
    table.Install(offset, table.Filled(offset), function);
  };
  install(offsetof(T, InterfaceReference), &CamReference);
  install(offsetof(T, InterfaceDereference), &CamDereference);
  install(offsetof(T, WaitOnDeviceEvent), &CamWaitOnDeviceEvent);
  install(offsetof(T, BulkReadWrite), &CamBulkReadWrite);
  install(offsetof(T, SetVideoFormat), &CamSetVideoFormat);
  install(offsetof(T, SetIsoPipeState), &CamSetIsoPipeState);
  install(offsetof(T, CancelBulkReadWrite), &CamCancelBulkReadWrite);
}

}  // namespace

// Interrupt time runs in units of 100 ns, so 10000 make one frame. If 75000 units have passed
// since m_Last, the frame grows by 7 and m_Last by 70000; the other 5000 stay for the next
// reading. The lock keeps m_Last and m_Frame in step between concurrent readers.
uint32_t CFrameClock::Read() {
  auto now = static_cast<int64_t>(ke::QueryInterruptTime());
  m_Lock.Lock(0);
  // A negative m_Last means the clock was never read: the first reading starts it and returns the
  // initial frame unchanged.
  if (m_Last < 0) m_Last = now;
  int64_t elapsed_ms = (now - m_Last) / 10000;
  m_Frame += static_cast<uint32_t>(elapsed_ms);
  m_Last += elapsed_ms * 10000;  // the part of a millisecond counts next time
  uint32_t frame = m_Frame;
  m_Lock.Unlock();
  return frame;
}

// False means the query has to go to the service, and *result is not touched. True means it ends
// here: with success for a location table that fits, otherwise with the status the IRP already
// carried, so an unknown interface leaves that status as it was.
bool AnswerQueryInterfaceLocally(CUsbPdo* device, Irp* irp, NtStatus* result) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  const void* type = stack->parameters.query_interface.interface_type;
  if (SameGuid(type, kUsbBusInterfaceGuid) || SameGuid(type, kUsbCamdInterfaceGuid)) return false;
  auto* location = static_cast<PnpLocationInterface*>(stack->parameters.query_interface.interface);
  if (SameGuid(type, kLocationInterfaceGuid) && location &&
      stack->parameters.query_interface.size >= sizeof(PnpLocationInterface)) {
    location->Size = sizeof(PnpLocationInterface);
    location->Version = 1;
    location->Context = device->m_pDeviceObject;
    location->InterfaceReference = &Nothing;
    location->InterfaceDereference = &Nothing;
    location->GetLocationString = &GetLocationString;
    irp->io_status.status = status::kSuccess;
  }
  *result = irp->io_status.status;
  return true;
}

// Runs on the service's answer. The steps build on each other: copy the table, limit its Size,
// settle the version, then replace the functions, since that last step looks at which slots the
// copy filled.
void QueryInterfaceFillNewData(CUsbPdo* device, const IoStackLocation* stack,
                               const uint8_t* data, uint32_t data_length) {
  auto* table = static_cast<uint8_t*>(stack->parameters.query_interface.interface);
  uint16_t size = QueryInterfaceSize(stack);
  const void* type = stack->parameters.query_interface.interface_type;
  bool bus = SameGuid(type, kUsbBusInterfaceGuid);
  bool camera = SameGuid(type, kUsbCamdInterfaceGuid);
  // Size and Version lie before BusContext, so a table that reaches that offset has room for both
  // header fields used below.
  if (!table || size < offsetof(UsbBusInterface, BusContext) || !(bus || camera)) return;
  memcpy(table, data, data_length < size ? data_length : size);
  CallerTable caller(table, size);
  auto* header = reinterpret_cast<UsbBusInterface*>(table);  // Size and Version lead both
  // The answer never says the caller's table is larger than it is: a later
  // query that takes its size from the table would write past it.
  if (header->Size > size) header->Size = size;
  if (camera) {
    // Size has been limited to the caller's room by now, so the second test also means that the
    // full camera table fits.
    if (header->Version == kUsbCamdVersion200 || header->Size >= sizeof(UsbCamdInterface)) {
      InstallCameraFunctions(device, caller);
    }
    return;
  }
  // The caller asked for version 3 and the service only has 2. The table is presented as version
  // 3, with Size set to the full structure or to the caller's room if that is smaller. This must
  // come before the install below, which goes by the header's version.
  if (stack->parameters.query_interface.version == 3 && header->Version == 2) {
    header->Version = 3;
    header->Size = size < sizeof(UsbBusInterface) ? size : static_cast<uint16_t>(sizeof(UsbBusInterface));
  }
  InstallBusFunctions(device, caller, header->Version);
}

// Sends one call block to the service and waits for it. The block is passed by pointer and
// answered in place, so it must stay valid throughout; true means that it now holds results.
bool CUsbPdo::SetInterfaceFunction(uint8_t* block, void* buffer) {
  CUsbDevToTcp* bridge = m_pTcp;
  if (!bridge || !bridge->IsWorking()) return false;
  Irp* irp = io::AllocateIrp(2, false);
  if (!irp) return false;
  // Taken only after the early returns, so each path from here on reaches the single ReleaseBusy
  // at the end.
  bridge->AcquireBusy();
  // A newly allocated IRP has no current stack location yet; this step makes one current, so that
  // the next line gets a location that may be filled.
  io::SetNextIrpStackLocation(irp);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  memset(stack, 0, sizeof(*stack));
  // This major function marks the request as a bus call, whose two arguments are the block and the
  // optional buffer.
  stack->major_function = kBusInterfaceCall;
  stack->device_object = m_pDeviceObject;
  stack->parameters.others.argument1 = block;
  stack->parameters.others.argument2 = buffer;
  // Still pending afterwards: the device went before the service answered.
  irp->io_status.status = status::kPending;
  bool answered = false;
  if (IRP_NUMBER* record = bridge->NewIrpNumber(irp)) {
    // Both tests are needed: SendDate may succeed although the status is still the pending one set
    // above, and then the block holds no answer.
    answered = SendDate(record) && irp->io_status.status != status::kPending;
    bridge->ReleaseIrpNumber(record);  // the writer may still hold its own
  }
  io::FreeIrp(irp);
  bridge->ReleaseBusy();
  return answered;
}

}  // namespace pemk
