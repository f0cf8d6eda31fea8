/*
 * Turns a sender's request record into an IRP for the driver below, and the completed IRP into the
 * bytes of the answer. BuildRequest zeroes the TRANSLATION, picks a builder by major function and
 * leaves the IRP ready to send, answered on the spot, or refused. After completion
 * RequestCompleted has to run before AnswerData, since it moves the driver's pool memory into
 * cache buffers and records the selected pipes and interface tables in CDeviceView. Later requests
 * draw on that view. ReleaseBuffers comes last, as the answer still points into the buffers.
 */
#include "drivers/kesmet/RequestTranslation.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "drivers/common/KernelUtils.h"
#include "drivers/usbforward/RequestMarshal.h"
#include "drivers/usbforward/UsbIoctls.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/UrbChecks.h"
#include "platform/kernel/usb/UrbSizes.h"
#include "platform/kernel/usb/Usb.h"

namespace kesmet {

using ksim::Irp;
using ksim::IoStackLocation;
using ksim::NtStatus;
using ksim::PnpMinor;
using ksim::usb::Urb;
using ksim::usb::UrbFunction;
namespace usb = ksim::usb;
namespace status = ksim::status;

namespace {

// The saved selection is allocated and freed under this one tag; both sides have to use the same.
constexpr uint32_t kSavedTag = 0x53454C53;
// Hub and port questions carry small records; more is refused.
constexpr uint32_t kMaxSmallBuffer = 64 * 1024;
// An id or text without its terminator is cut here.
constexpr uint32_t kMaxTextChars = 32 * 1024;
// Bounds a count word read from a driver's answer before it is multiplied: at most 8 + 8 * 4096 =
// 32776 bytes of device relations.
constexpr uint32_t kMaxRelations = 4096;
// A camera format's header (its size, flags, sample size, a reserved word,
// three GUIDs): the least a format's buffer holds.
constexpr uint32_t kFormatHeaderBytes = 64;

uint32_t Max(uint32_t a, uint32_t b) { return a > b ? a : b; }
// Copied rather than read through a cast pointer, because `at` may be unaligned.
uint32_t Word(const uint8_t* at) {
  uint32_t value;
  memcpy(&value, at, 4);
  return value;
}
void PutWord(uint8_t* at, uint32_t value) { memcpy(at, &value, 4); }
bool Between(uint16_t f, uint16_t low, uint16_t high) { return f >= low && f <= high; }

// Keeps the pointer and not the text, so `why` has to outlive the translation, as a string literal
// does. Buffers already taken stay in `t` for ReleaseBuffers; nothing is given back here.
Built Refuse(TRANSLATION* t, const char* why) {
  t->Refusal = why;
  DebugLog(nullptr, 1, "record refused: %s", why);
  return Built::kRefused;
}

// A buffer of the cache whose first `size` bytes are the `count` bytes at
// `bytes` (count <= size) and then zeros, or null: what is copied in is not
// zeroed first, a bulk OUT's megabyte included.
uint8_t* FilledBuffer(CBufferCache* cache, uint32_t size, const uint8_t* bytes, uint32_t count, bool paged = false) {
  // An empty request still asks for one byte, so that null can only mean that no buffer was to be
  // had.
  uint8_t* buffer = cache->FindBuffer(size ? size : 1, paged);
  if (!buffer) return nullptr;
  if (count) memcpy(buffer, bytes, count);
  memset(buffer + count, 0, size - count);
  return buffer;
}

// The same with nothing copied in: all `size` bytes zeroed.
uint8_t* ZeroedBuffer(CBufferCache* cache, uint32_t size, bool paged = false) {
  return FilledBuffer(cache, size, nullptr, 0, paged);
}

// The only device controls that take data in either direction; BuildDeviceControl sends other
// codes down without buffers.
bool IsHubConnectionCode(uint32_t code) {
  return code == pemk::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION ||
         code == pemk::IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION ||
         code == pemk::IOCTL_USB_GET_NODE_CONNECTION_NAME ||
         code == pemk::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX ||
         code == pemk::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2;
}

// Functions whose transfer bytes go down in a buffer of kesmet's own.
bool CarriesTransfer(uint16_t f) {
  // Repeatable relies on this answer as well: for these functions the URB's transfer fields may be
  // written again between two sends.
  return f == UrbFunction::kControlTransferEx || f == UrbFunction::kIsochTransfer ||
         usb::UrbHasTransferBuffer(f);
}

// A bulk or interrupt IN: its answer carries only as many bytes as the bus
// reports the device wrote, so its buffer needs no zeroing first (a
// megabyte a transfer). Other IN answers may carry more than was written
// (an extended control transfer's whole buffer, isochronous packets' gaps),
// and an OUT's buffer goes to the device: those are zeroed where no bytes
// came to fill them.
bool IsBulkIn(CDeviceView* view, const Urb* urb) {
  // The direction is the top bit of the endpoint address, taken from the pipes recorded at the
  // last selection and not from the URB's own flags.
  return urb->hdr.function == UrbFunction::kBulkOrInterruptTransfer &&
         (view->m_Interfaces.Lookup(urb->bulk.pipe_handle).EndpointAddress & 0x80);
}

// The transfer bytes an answer carries after the URB (not isochronous).
uint32_t AnsweredTransferBytes(CDeviceView* view, const TRANSLATION* t, const Urb* urb) {
  // The function comes from SavedValue, set when the request was built, and not from the URB that
  // has been through the driver below.
  uint16_t f = static_cast<uint16_t>(t->SavedValue);
  if (!t->DataBuffer) return 0;
  // The driver's count is cut to the buffer's length: 5000 reported for a buffer of 4096 gives
  // 4096.
  uint32_t done = std::min<uint32_t>(urb->transfer.transfer_buffer_length, t->DataLength);
  if (f == UrbFunction::kBulkOrInterruptTransfer) return IsBulkIn(view, urb) ? done : 0;
  // An extended control IN answers with the whole buffer whatever count was reported; this is why
  // that buffer is zeroed when it is built.
  if (f == UrbFunction::kControlTransferEx) return usb::TransfersIn(urb) ? t->DataLength : 0;
  if (f == UrbFunction::kControlTransfer || Between(f, UrbFunction::kGetDescriptorFromDevice, 0x15) ||
      f == UrbFunction::kGetStatusFromOther || Between(f, 0x24, 0x2A)) {
    // These requests only read from the device, so no direction flag is asked.
    return done;
  }
  if (Between(f, UrbFunction::kVendorDevice, UrbFunction::kClassEndpoint) || f == UrbFunction::kClassOther ||
      f == UrbFunction::kVendorOther) {
    // Vendor and class requests go either way; the URB's direction flag decides whether there are
    // bytes to return.
    return usb::TransfersIn(urb) ? done : 0;
  }
  return 0;
}

Built BuildUrb(CDeviceView* view, CBufferCache* cache, const uint8_t* data, uint32_t data_length,
               IoStackLocation* next, TRANSLATION* t) {
  // Runs before a byte of the URB is used here. The steps below take the stated length as it is,
  // and data_length - sent is unsigned, so `sent` must not exceed data_length.
  if (const char* why = usb::UrbRefusal(data, data_length, t->SenderX64, kMaxTransferBytes)) {
    return Refuse(t, why);
  }
  // The URB's Length is its first two bytes, low byte first: 0x74 0x00 is 116.
  const uint32_t sent = data[0] | data[1] << 8;
  const uint32_t native = t->SenderX64 ? sent : WidenedUrbSize(data, sent);
  // At least a whole Urb, so that any member reached through an Urb pointer lies in the buffer
  // even when the sender's URB was short. What the record didn't fill stays zero.
  const uint32_t capacity = Max(2 * native, sizeof(Urb));
  t->RecordBuffer = ZeroedBuffer(cache, capacity);
  if (!t->RecordBuffer) return Refuse(t, "no buffer");
  if (t->SenderX64) {
    memcpy(t->RecordBuffer, data, sent);
  } else {
    // The view itself is the handle source: its PipeHandle finds the full handle for the low half
    // the sender knows.
    WidenUrb(data, sent, t->RecordBuffer, native, view);
  }
  // UrbLength is the size in the sender's layout, RecordLength the size in this one. For a 32-bit
  // URB of 116 bytes that grows by 56 they are 116 and 172; the answer code needs both.
  t->UrbLength = sent;
  t->RecordLength = native;
  auto* urb = reinterpret_cast<Urb*>(t->RecordBuffer);
  const uint16_t f = urb->hdr.function;
  t->SavedValue = f;
  const uint8_t* follows = data + sent;
  const uint32_t follows_length = data_length - sent;

  if (f == UrbFunction::kAbortPipe || f == UrbFunction::kSyncResetPipeAndClearStall) {
    // Paced requests are dropped while the abort or reset is still being built, that is before it
    // goes down.
    view->DropPacedRequests();
  } else if (f == UrbFunction::kSelectConfiguration) {
    // A null descriptor is left null: it asks for no configuration, and RequestCompleted then
    // forgets the pipes.
    if (urb->select_configuration.configuration_descriptor) {
      t->DataLength = follows_length;
      // The 16 zeroed bytes past the end matter to RequestCompleted, which reads the descriptor's
      // fifth byte and saves nine bytes of it; both reads stay in the buffer even if no descriptor
      // bytes followed the URB.
      t->DataBuffer = FilledBuffer(cache, follows_length + 16, follows, follows_length);
      if (!t->DataBuffer) return Refuse(t, "no buffer");
      // The sender's pointer is an address on its own computer, so its value only says whether
      // there was a descriptor; the driver gets kesmet's copy.
      urb->select_configuration.configuration_descriptor = t->DataBuffer;
    }
  } else if (CarriesTransfer(f)) {
    const uint32_t length = urb->transfer.transfer_buffer_length;
    if (f == UrbFunction::kIsochTransfer) {
      if (!usb::TransfersIn(urb)) t->Paced = true;
      // A frame number of the sender's bus has no meaning on this one. With the ASAP flag set the
      // bus driver picks the starting frame itself.
      urb->isoch.start_frame = 0;
      urb->transfer.transfer_flags |= usb::TransferFlags::kStartIsoAsap;
    }
    if (urb->transfer.transfer_buffer || urb->transfer.transfer_buffer_mdl) {
      // The driver overwrites transfer_buffer_length with the bytes it moved; PrepareRepeat needs
      // the length first asked for.
      t->InitialTransferLength = length;
      t->DataLength = length;
      // Three cases: a bulk IN that brought no bytes gets its buffer as the cache has it, a record
      // with bytes gets `length` of them copied in, and the rest start as zeros.
      t->DataBuffer = IsBulkIn(view, urb) && !follows_length
                          ? cache->FindBuffer(length + 16, false)
                          : FilledBuffer(cache, length + 16, follows, follows_length ? length : 0);
      if (!t->DataBuffer) return Refuse(t, "no buffer");
      // The data goes down by plain address even if the sender described it by an MDL, so the MDL
      // pointer has to be cleared.
      urb->transfer.transfer_buffer = t->DataBuffer;
      urb->transfer.transfer_buffer_mdl = nullptr;
    } else {
      // With neither a buffer nor an MDL there is nothing to transfer, and a length left standing
      // would claim memory that isn't there.
      urb->transfer.transfer_buffer_length = 0;
    }
    // A link would be one more address of the sender's.
    urb->transfer.urb_link = nullptr;
  }
  next->parameters.others.argument1 = urb;
  return Built::kSend;
}

// Internal I/O control other than URBs.
Built BuildInternal(CDeviceView* view, CBufferCache* cache, const uint8_t* data,
                    uint32_t data_length, IoStackLocation* next, Irp* irp, TRANSLATION* t) {
  const uint32_t code = t->Code;
  // The four questions that bring a buffer and get it back filled. Other codes reach the driver
  // with their parameters cleared.
  const bool carries = code == pemk::IOCTL_INTERNAL_USB_GET_PORT_STATUS ||
                       code == pemk::IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS ||
                       code == pemk::IOCTL_INTERNAL_USB_GET_HUB_NAME ||
                       code == pemk::IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME;
  if (carries) {
    if (data_length > kMaxSmallBuffer) return Refuse(t, "port question above the limit");
    // Room for what the driver below writes whatever the record brought.
    t->RecordLength = data_length;
    // A record of 4 bytes still gets a buffer of 64, but RecordLength stays 4, so the answer is no
    // longer than what the sender brought.
    t->RecordBuffer = ZeroedBuffer(cache, Max(data_length, 64));
    if (!t->RecordBuffer) return Refuse(t, "no buffer");
    memcpy(t->RecordBuffer, data, data_length);
    // The hub name is returned through the IRP's system buffer and an output length; the other
    // three take a plain pointer as their first argument.
    if (code == pemk::IOCTL_INTERNAL_USB_GET_HUB_NAME) {
      irp->system_buffer = t->RecordBuffer;
      next->parameters.device_io_control.output_buffer_length = Max(data_length, 64);
      return Built::kSend;
    }
    next->parameters.others.argument1 = t->RecordBuffer;
    if (code == pemk::IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME) {
      // The length is stated twice, in the buffer's first word and as the second argument. The
      // 64-byte minimum leaves room for that word even when the record brought nothing.
      PutWord(t->RecordBuffer, data_length);
      next->parameters.others.argument2 = reinterpret_cast<void*>(uintptr_t{data_length});
    }
    return Built::kSend;
  }
  // Nothing of the sender's words reaches the driver below: they are
  // addresses on another computer.
  for (uint64_t& word : next->parameters.words) word = 0;
  // The control code sits among the words just cleared, so it has to be written again.
  next->parameters.device_io_control.io_control_code = code;
  if (code == pemk::IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION) {
    t->RecordBuffer = ZeroedBuffer(cache, 16);
    if (!t->RecordBuffer) return Refuse(t, "no buffer");
    t->RecordLength = 16;
    // The driver below gets a callback of this process and not the sender's. It is handed the view
    // as a bare pointer, so the view has to live as long as the request is pending.
    struct IdleCallbackInfo {
      void (*callback)(void*);
      void* context;
    } info{[](void* context) { static_cast<CDeviceView*>(context)->DeviceIdle(); }, view};
    // Two 8-byte pointers: the buffer above and the input length below both state 16 as a number
    // and depend on this.
    static_assert(sizeof(IdleCallbackInfo) == 16);
    memcpy(t->RecordBuffer, &info, sizeof(info));
    next->parameters.device_io_control.input_buffer_length = 16;
    next->parameters.device_io_control.type3_input_buffer = t->RecordBuffer;
  }
  return Built::kSend;
}

Built BuildDeviceControl(CDeviceView* view, CBufferCache* cache, const uint8_t* data,
                         uint32_t data_length, IoStackLocation* next, Irp* irp, TRANSLATION* t) {
  auto& control = next->parameters.device_io_control;
  if (!IsHubConnectionCode(t->Code)) {
    // The sender's lengths would describe buffers that are not there, so they go down as zero.
    control.input_buffer_length = 0;
    control.output_buffer_length = 0;
    control.type3_input_buffer = nullptr;
    return Built::kSend;
  }
  // One buffer serves both directions, so it takes the larger length: 36 bytes brought and 100
  // wanted back give 100, the last 64 of them zero.
  const uint32_t size = Max(control.output_buffer_length, data_length);
  if (size > kMaxSmallBuffer) return Refuse(t, "hub question above the limit");
  // At least four bytes, as the port number is written below even when the record brought nothing.
  t->RecordBuffer = ZeroedBuffer(cache, Max(size, 4));
  if (!t->RecordBuffer) return Refuse(t, "no buffer");
  t->RecordLength = size;
  memcpy(t->RecordBuffer, data, data_length);
  // The remote side's port number never reaches the hub.
  t->SavedValue = data_length >= 4 ? Word(t->RecordBuffer) : 0;
  // The hub is asked about the port the real device is on. If the sender said 3 and the device is
  // on 1, the hub sees 1, and AnswerData puts the 3 back.
  PutWord(t->RecordBuffer, view->m_PortNumber);
  // Neither length may go beyond the one system buffer that the hub reads from and writes to.
  control.input_buffer_length = std::min<uint32_t>(control.input_buffer_length, size);
  control.output_buffer_length = std::min<uint32_t>(control.output_buffer_length, size);
  control.type3_input_buffer = nullptr;
  irp->system_buffer = t->RecordBuffer;
  return Built::kSend;
}

// The size of an interface's table in this layout, or 0 for a GUID that is not carried;
// PutInterface uses that 0 as its test. Versions of 4 and above take the size of version 3.
uint32_t InterfaceSizeFor(const ksim::Guid& guid, uint16_t version) {
  if (!memcmp(&guid, &ksim::usb::kUsbBusInterfaceGuid, sizeof(guid))) {
    return ksim::usb::kUsbBusInterfaceSizes[version < 4 ? version : 3];
  }
  if (!memcmp(&guid, &ksim::usb::kUsbCamdInterfaceGuid, sizeof(guid))) {
    return sizeof(ksim::usb::UsbCamdInterface);
  }
  return 0;
}

Built BuildPnp(CBufferCache* cache, const uint8_t* data, uint32_t data_length,
               IoStackLocation* next, Irp* irp, TRANSLATION* t) {
  // Replaces the status that BuildRequest took from the record: a plug and play request goes down
  // as not supported, so one that no driver handles comes back saying so.
  irp->io_status.status = status::kNotSupported;
  auto& p = next->parameters;
  switch (t->Minor) {
    case PnpMinor::kQueryInterface: {
      if (data_length < sizeof(ksim::Guid)) return Refuse(t, "interface query without its GUID");
      t->RecordBuffer = ZeroedBuffer(cache, sizeof(ksim::Guid));
      if (!t->RecordBuffer) return Refuse(t, "no buffer");
      t->RecordLength = sizeof(ksim::Guid);
      memcpy(t->RecordBuffer, data, sizeof(ksim::Guid));
      ksim::Guid guid;
      memcpy(&guid, data, sizeof(guid));
      uint32_t size = p.query_interface.size;
      // A 32-bit sender's size counts 4-byte pointers and would be too small here, so it is
      // replaced by this layout's; the same goes for a size of 0.
      if (!t->SenderX64 || size == 0) size = InterfaceSizeFor(guid, p.query_interface.version);
      if (size == 0 || size > 4096) return Refuse(t, "interface of unknown size");
      t->DataLength = size;
      t->DataBuffer = ZeroedBuffer(cache, size);
      if (!t->DataBuffer) return Refuse(t, "no buffer");
      // The GUID and the table now lie in kesmet's buffers. RequestCompleted reads both again to
      // keep the table for later bus calls.
      p.query_interface.interface_type = t->RecordBuffer;
      p.query_interface.size = static_cast<uint16_t>(size);
      p.query_interface.interface = t->DataBuffer;
      p.query_interface.interface_specific_data = nullptr;
      t->SavedValue = size;
      return Built::kSend;
    }
    case PnpMinor::kQueryCapabilities: {
      if (data_length > kMaxSmallBuffer) return Refuse(t, "capabilities above the limit");
      // The driver writes a whole DeviceCapabilities, so the buffer holds at least that, while
      // RecordLength keeps the answer at the length the sender brought.
      const uint32_t size = Max(data_length, sizeof(ksim::DeviceCapabilities));
      t->RecordBuffer = ZeroedBuffer(cache, size);
      if (!t->RecordBuffer) return Refuse(t, "no buffer");
      t->RecordLength = data_length;
      memcpy(t->RecordBuffer, data, data_length);
      p.device_capabilities.capabilities = t->RecordBuffer;
      return Built::kSend;
    }
    case PnpMinor::kQueryId:
      // The id type is needed twice after completion: to tell a single text from a list, and to
      // recognise the compatible ids that may be rewritten.
      t->SavedValue = p.query_id.id_type;
      // RequestCompleted takes a nonzero value here for pool memory to copy and free, so the
      // number that came with the record must not stay.
      irp->io_status.information = 0;
      return Built::kSend;
    case PnpMinor::kQueryDeviceRelations:
    case PnpMinor::kQueryResourceRequirements:
    case PnpMinor::kQueryDeviceText:
    case PnpMinor::kQueryBusInformation:
    case PnpMinor::kQueryResources:
      // Cleared for the same reason as for the ids: after completion this field is read as a
      // pointer.
      irp->io_status.information = 0;
      return Built::kSend;
    case PnpMinor::kRemoveDevice:
    case PnpMinor::kSurpriseRemoval:
    case 0x0D:  // IRP_MN_FILTER_RESOURCE_REQUIREMENTS: a list of the sender's
    case 0x0F:  // IRP_MN_READ_CONFIG
    case 0x10:  // IRP_MN_WRITE_CONFIG
      // The real device's life is the stub's, and these carry addresses
      // of the sender's.
      return Refuse(t, "plug and play request not for the remote side");
    default:
      return Built::kSend;
  }
}

// Whether the kept interface has `member` (within its Size, and set).
#define HAS_FUNCTION(type, table, member) \
  (offsetof(type, member) + sizeof((table).member) <= (table).Size && (table).member)
// The size is tested before the member is read. In a table of 40 bytes a pointer at offset 32 is
// there (32 + 8 = 40), one at offset 40 is not.
#define HAS_BUS_FUNCTION(table, member) HAS_FUNCTION(ksim::usb::UsbBusInterface, table, member)
#define HAS_CAMERA_FUNCTION(table, member) HAS_FUNCTION(ksim::usb::UsbCamdInterface, table, member)

// A camera call's result into word 4; not supported when the device's
// camera interface (or that call of it) is not kept, so that the sender's
// argument in the same word never reads as the device's answer.
template <typename Call>
void CameraCall(bool has, uint8_t* block, Call&& call) {
  // The call runs, and reads its argument out of word 4, before PutWord writes the result over it.
  PutWord(block + 4, ksim::ToU32(has ? call() : status::kNotSupported));
}

Built BuildBusCall(CBufferCache* cache, const uint8_t* data, uint32_t data_length, TRANSLATION* t,
                   CDeviceView* view) {
  // The block holds the arguments and then the results, and its first word picks the call. Zeroing
  // it first makes the arguments a short record leaves out read as 0.
  memset(t->Block, 0, sizeof(t->Block));
  memcpy(t->Block, data, std::min<uint32_t>(data_length, kBusBlockBytes));
  ksim::usb::UsbBusInterface bus{};
  // Works on a copy of the table, so the calls below run without the view's lock held.
  const bool kept = view->Usbdi(&bus);
  void* context = bus.BusContext;
  ksim::usb::UsbCamdInterface camera{};
  const bool camera_kept = view->Camera(&camera);
  uint8_t* block = t->Block;
  switch (Word(block)) {
    case 1:
      // The count moves whether or not the device's interface is kept; only the call to the device
      // depends on that.
      ++view->m_UsbdiReferences;
      if (kept && HAS_BUS_FUNCTION(bus, InterfaceReference)) bus.InterfaceReference(context);
      break;
    case 2:
      --view->m_UsbdiReferences;
      if (kept && HAS_BUS_FUNCTION(bus, InterfaceDereference)) bus.InterfaceDereference(context);
      break;
    case 11:
      // The camera interface has a count of its own, kept apart from that of the bus interface.
      ++view->m_SecondReferences;
      if (camera_kept && HAS_CAMERA_FUNCTION(camera, InterfaceReference)) {
        camera.InterfaceReference(camera.Context);
      }
      break;
    case 12:
      --view->m_SecondReferences;
      if (camera_kept && HAS_CAMERA_FUNCTION(camera, InterfaceDereference)) {
        camera.InterfaceDereference(camera.Context);
      }
      break;
    case 15:
      CameraCall(camera_kept && HAS_CAMERA_FUNCTION(camera, SetIsoPipeState), block,
                 [&] { return camera.SetIsoPipeState(camera.Context, Word(block + 4)); });
      break;
    case 16:
      CameraCall(camera_kept && HAS_CAMERA_FUNCTION(camera, CancelBulkReadWrite), block,
                 [&] { return camera.CancelBulkReadWrite(camera.Context, Word(block + 4)); });
      break;
    case 17: {
      // The format is the data after the block, of the length word 8
      // says, zeroed where the record ends first; the callee reads a
      // format's header whatever the record brought.
      const uint32_t length = Word(block + 8);
      if (length > kMaxSmallBuffer) return Refuse(t, "camera format above the limit");
      // A length of 10 still gets a buffer of 64, so that reading the header stays inside it,
      // while DataLength records the 10.
      t->DataBuffer = ZeroedBuffer(cache, Max(length, kFormatHeaderBytes));
      if (!t->DataBuffer) return Refuse(t, "no buffer");
      t->DataLength = length;
      if (data_length > kBusBlockBytes) {
        // The smaller of what came and what was announced: 20 bytes behind the block with a stated
        // length of 100 give 20 copied and 80 zeros.
        memcpy(t->DataBuffer, data + kBusBlockBytes, std::min<uint32_t>(data_length - kBusBlockBytes, length));
      }
      CameraCall(camera_kept && HAS_CAMERA_FUNCTION(camera, SetVideoFormat), block,
                 [&] { return camera.SetVideoFormat(camera.Context, t->DataBuffer); });
      break;
    }
    // The three results are gathered in locals and written into words 4, 8 and 12 only after the
    // call.
    case 3:
      if (kept && HAS_BUS_FUNCTION(bus, GetUSBDIVersion)) {
        ksim::usb::UsbdVersionInformation version{};
        uint32_t capabilities = 0;
        bus.GetUSBDIVersion(context, &version, &capabilities);
        PutWord(block + 4, version.UsbdiVersion);
        PutWord(block + 8, version.SupportedUsbVersion);
        PutWord(block + 12, capabilities);
      }
      break;
    case 4:
    case 9:
      // Calls 4 and 9 share one answer, the frame in word 4 and the status in word 8, and differ
      // only in the function asked.
      if (kept && Word(block) == 4 && HAS_BUS_FUNCTION(bus, QueryBusTime)) {
        uint32_t frame = 0;
        PutWord(block + 8, ksim::ToU32(bus.QueryBusTime(context, &frame)));
        PutWord(block + 4, frame);
      } else if (kept && Word(block) == 9 && HAS_BUS_FUNCTION(bus, QueryBusTimeEx)) {
        uint32_t frame = 0;
        PutWord(block + 8, ksim::ToU32(bus.QueryBusTimeEx(context, &frame)));
        PutWord(block + 4, frame);
      }
      break;
    case 6: {
      // The buffer is the data after the block, of the length asked for,
      // within what a record may carry.
      const uint32_t length = Word(block + 12);
      if (length > kMaxSmallBuffer) return Refuse(t, "bus information above the limit");
      // With a length of 0 DataBuffer stays null and the function is asked with no room;
      // AnswerData then adds nothing after the block.
      if (length) {
        t->DataBuffer = ZeroedBuffer(cache, length);
        if (!t->DataBuffer) return Refuse(t, "no buffer");
        t->DataLength = length;
        if (data_length > kBusBlockBytes) {
          memcpy(t->DataBuffer, data + kBusBlockBytes, std::min<uint32_t>(data_length - kBusBlockBytes, length));
        }
      }
      uint32_t room = length;
      uint32_t actual = Word(block + 16);
      NtStatus result = status::kNotSupported;
      if (kept && HAS_BUS_FUNCTION(bus, QueryBusInformation)) {
        result = bus.QueryBusInformation(context, Word(block + 4), t->DataBuffer, &room, &actual);
      } else {
        room = length;
        actual = 0;
      }
      // The function may set `room` to more than it was given; the cut keeps the length told to
      // the sender within the buffer.
      PutWord(block + 12, std::min<uint32_t>(room, length));
      PutWord(block + 16, actual);
      PutWord(block + 20, ksim::ToU32(result));
      break;
    }
    case 7:
      if (kept && HAS_BUS_FUNCTION(bus, IsDeviceHighSpeed)) {
        PutWord(block + 4, bus.IsDeviceHighSpeed(context));
        // The function only tells high speed or not; the hub knows the
        // port's speed, and where it cannot say, the function's answer
        // stands in.
        uint8_t speed = 0;
        // Word 4 has just been written with the high-speed answer, and that is what is repeated
        // here when PortSpeed fails.
        PutWord(block + 8, view->PortSpeed(&speed) ? speed : Word(block + 4));
      }
      break;
    case 8:
      if (kept && HAS_BUS_FUNCTION(bus, EnumLogEntry)) {
        // Four arguments come from words 4 to 16 and the status goes into word 20, so none of the
        // arguments is overwritten.
        PutWord(block + 20, ksim::ToU32(bus.EnumLogEntry(context, Word(block + 4), Word(block + 8),
                                                        Word(block + 12), Word(block + 16))));
      }
      break;
    case 10:
      if (kept && HAS_BUS_FUNCTION(bus, QueryControllerType)) {
        uint32_t options = 0;
        uint16_t vendor = 0, device = 0;
        uint8_t klass[4] = {};
        const NtStatus result = bus.QueryControllerType(context, &options, &vendor, &device, &klass[0],
                                                        &klass[1], &klass[2], &klass[3]);
        PutWord(block + 4, options);
        // Vendor in the low half, device in the high half: 0x8086 and 0x7112 pack to 0x71128086,
        // the form of the fixed value below.
        PutWord(block + 8, vendor | static_cast<uint32_t>(device) << 16);
        memcpy(block + 12, klass, sizeof(klass));
        PutWord(block + 16, ksim::ToU32(result));
      } else {
        // A fixed USB host controller when the device's interface has none.
        PutWord(block + 4, 707);
        PutWord(block + 8, 0x71128086);
        PutWord(block + 12, 0x30C);
        PutWord(block + 16, 0);
      }
      break;
    default:
      break;
  }
  // Nothing goes to the driver below: the answer is already in the block, and AnswerData sends it
  // from there.
  return Built::kAnswered;
}

#undef HAS_CAMERA_FUNCTION
#undef HAS_BUS_FUNCTION
#undef HAS_FUNCTION

// The length of a text of wide characters with its terminator(s), within
// the cut; `list`: a list ending in two terminators.
uint32_t TextBytes(const char16_t* text, bool list) {
  // The loop ends one character early so that text[i + 1] is still within the cut. A text "ab" is
  // 3 characters or 6 bytes; a list of "a" and "b" is a, 0, b, 0, 0 and so 10 bytes; an empty list
  // is 4.
  for (uint32_t i = 0; i + 1 < kMaxTextChars; ++i) {
    if (text[i] != 0) continue;
    if (!list) return (i + 1) * 2;
    if (text[i + 1] == 0) return (i + 2) * 2;
  }
  // With no end found the whole cut is taken, 65536 bytes, and the result then has no terminator
  // of its own.
  return kMaxTextChars * 2;
}

// The plug and play answer the driver below handed back, by its own
// lengths.
uint32_t PnpAnswerBytes(const TRANSLATION* t, const uint8_t* answer) {
  if (!answer) return 0;
  switch (t->Minor) {
    case PnpMinor::kQueryDeviceRelations:
      // The count and its padding take 8 bytes and each object pointer 8 more: two devices give
      // 24.
      return 8 + 8 * std::min<uint32_t>(Word(answer), kMaxRelations);
    case PnpMinor::kQueryResources:
      return ksim::resource_list::BytesFor(std::min<uint32_t>(Word(answer), kMaxRelations));
    case PnpMinor::kQueryResourceRequirements:
      // A requirements list states its own size in bytes in its first word.
      return std::min<uint32_t>(Word(answer), kMaxSmallBuffer);
    case PnpMinor::kQueryDeviceText:
      return TextBytes(reinterpret_cast<const char16_t*>(answer), false);
    case PnpMinor::kQueryId: {
      // Device and instance ids are single texts; the other id types are lists with a second
      // terminator.
      bool single = t->SavedValue == ksim::BusQueryId::kDeviceId ||
                    t->SavedValue == ksim::BusQueryId::kInstanceId;
      return TextBytes(reinterpret_cast<const char16_t*>(answer), !single);
    }
    case PnpMinor::kQueryBusInformation:
      return sizeof(ksim::PnpBusInformation);
    default:
      return 0;
  }
}

}  // namespace

CDeviceView::CDeviceView()
    : m_ConfigurationHandle(0),
      m_PortNumber(0),
      m_UsbdiReferences(0),
      m_SecondReferences(0),
      m_Saved(nullptr),
      m_SavedLength(0),
      m_Usbdi{},
      m_HasUsbdi(false),
      m_Camera{},
      m_HasCamera(false),
      m_ClassCodes{},
      m_HasClassCodes(false) {}

CDeviceView::~CDeviceView() {
  // The view owns the saved copy; SaveSelection replaces it and this is the last release.
  if (m_Saved) ksim::ex::FreePoolWithTag(m_Saved, kSavedTag);
}

uint64_t CDeviceView::PipeHandle(uint32_t low) {
  // `full` starts as `low`, which is the answer when no recorded pipe has these low 32 bits.
  uint64_t full = low;
  m_Interfaces.FindByLowHalf(low, &full);
  return full;
}

// Forgets what belongs to the current configuration and the interface tables. The saved selection,
// the class codes, the port number and the reference counts stay.
void CDeviceView::Reset() {
  m_Interfaces.ClearInterfaceInfo();
  m_ConfigurationHandle = 0;
  m_Lock.Lock(2);
  m_HasUsbdi = false;
  m_HasCamera = false;
  m_Lock.Unlock();
}

namespace {

// A copy of an interface's table, its Size the bytes kept.
template <typename Table>
void KeepTable(Table* kept, bool* has, const void* table, uint32_t size) {
  // A table longer than the type is cut and a shorter one is padded with zeros. Size is then set
  // to the bytes really kept, because the function checks in BuildBusCall go by it and not by what
  // the device claimed.
  const uint32_t bytes = std::min<uint32_t>(size, static_cast<uint32_t>(sizeof(Table)));
  memset(kept, 0, sizeof(Table));
  memcpy(kept, table, bytes);
  kept->Size = static_cast<uint16_t>(bytes);
  *has = true;
}

}  // namespace

// A GUID other than these two is passed over without a sign; its table can still be answered, but
// no bus call uses it.
void CDeviceView::KeepInterface(const ksim::Guid& guid, const void* table, uint32_t size) {
  m_Lock.Lock(2);
  if (!memcmp(&guid, &ksim::usb::kUsbBusInterfaceGuid, sizeof(guid))) {
    KeepTable(&m_Usbdi, &m_HasUsbdi, table, size);
  } else if (!memcmp(&guid, &ksim::usb::kUsbCamdInterfaceGuid, sizeof(guid))) {
    KeepTable(&m_Camera, &m_HasCamera, table, size);
  }
  m_Lock.Unlock();
}

// Null makes the codes unknown again, which stops the rewriting of compatible ids.
void CDeviceView::SetClassCodes(const uint8_t* codes) {
  m_Lock.Lock(2);
  m_HasClassCodes = codes != nullptr;
  if (codes) memcpy(m_ClassCodes, codes, sizeof(m_ClassCodes));
  m_Lock.Unlock();
}

// `codes` is written only when true comes back, and needs room for all of m_ClassCodes.
bool CDeviceView::ClassCodes(uint8_t* codes) {
  m_Lock.Lock(2);
  const bool known = m_HasClassCodes;
  if (known) memcpy(codes, m_ClassCodes, sizeof(m_ClassCodes));
  m_Lock.Unlock();
  return known;
}

// The whole table is copied under the lock, so a KeepInterface or Reset at the same moment can't
// leave the caller with half of one. `table` is untouched when false comes back.
bool CDeviceView::Usbdi(ksim::usb::UsbBusInterface* table) {
  m_Lock.Lock(2);
  const bool kept = m_HasUsbdi;
  if (kept) *table = m_Usbdi;
  m_Lock.Unlock();
  return kept;
}

bool CDeviceView::Camera(ksim::usb::UsbCamdInterface* table) {
  m_Lock.Lock(2);
  const bool kept = m_HasCamera;
  if (kept) *table = m_Camera;
  m_Lock.Unlock();
  return kept;
}

void SaveSelection(CDeviceView* view, const uint8_t* urb, uint32_t length, const uint8_t* descriptor) {
  // One block holds the URB and, behind it, the 9 bytes of a configuration descriptor's own
  // header: a URB of 172 bytes takes 181. One free then releases both.
  const uint32_t total = length + (descriptor ? 9 : 0);
  auto* copy = static_cast<uint8_t*>(PoolAlloc(ksim::PoolType::kNonPaged, total, kSavedTag));
  // Without memory the earlier selection stays in place.
  if (!copy) return;
  memcpy(copy, urb, length);
  auto* saved = reinterpret_cast<Urb*>(copy);
  // The pointer in the copy has to lead to the copy's own descriptor bytes; the one in the request
  // leads into a cache buffer that ReleaseBuffers gives back.
  saved->select_configuration.configuration_descriptor = descriptor ? copy + length : nullptr;
  if (descriptor) memcpy(copy + length, descriptor, 9);
  // Only the exchange of pointers is done under the lock. The old block can be freed after it,
  // because SavedSelection reads the block only while it holds the lock.
  view->m_Lock.Lock(1);
  uint8_t* old = view->m_Saved;
  view->m_Saved = copy;
  view->m_SavedLength = total;
  view->m_Lock.Unlock();
  if (old) ksim::ex::FreePoolWithTag(old, kSavedTag);
}

NtStatus CDeviceView::SavedSelection(bool x64, uint8_t* out, uint32_t room, uint32_t* length) {
  *length = 0;
  // Stands when nothing has been selected yet; too little room is told apart by its own status,
  // and `length` is 0 in both cases.
  NtStatus result = status::kInvalidParameter;
  m_Lock.Lock(2);
  if (m_Saved) {
    // The descriptor's bytes after the URB are the saved copy's own (its
    // ConfigurationDescriptor points at them); the answer is the URB.
    const uint32_t urb_length = reinterpret_cast<const Urb*>(m_Saved)->hdr.length;
    const uint32_t size = x64 ? urb_length : NarrowedUrbSize(m_Saved, urb_length);
    result = status::kBufferTooSmall;
    if (size <= room) {
      // NarrowUrb expects its output zeroed by the caller.
      memset(out, 0, size);
      if (x64) {
        memcpy(out, m_Saved, urb_length);
      } else {
        NarrowUrb(m_Saved, urb_length, out, size);
      }
      *length = size;
      result = status::kSuccess;
    }
  }
  m_Lock.Unlock();
  return result;
}

namespace {

Built BuildBody(CDeviceView* view, CBufferCache* cache, const IRP_SAVE& header, const uint8_t* data,
                uint32_t data_length, IoStackLocation* next, Irp* irp, TRANSLATION* t) {
  switch (header.MajorFunction) {
    case ksim::MajorFunction::kDeviceControl:
      return BuildDeviceControl(view, cache, data, data_length, next, irp, t);
    case ksim::MajorFunction::kInternalDeviceControl:
      // The submit code is the one internal control that carries an URB; RequestCompleted and
      // AnswerData split on the same test and have to stay in step with it.
      if (t->Code == usb::kIoctlInternalSubmitUrb) return BuildUrb(view, cache, data, data_length, next, t);
      return BuildInternal(view, cache, data, data_length, next, irp, t);
    case ksim::MajorFunction::kPnp:
      return BuildPnp(cache, data, data_length, next, irp, t);
    case pemk::kBusInterfaceCall:
      return BuildBusCall(cache, data, data_length, t, view);
    default:
      return Refuse(t, "major function not carried");
  }
}

}  // namespace

Built BuildRequest(CDeviceView* view, CBufferCache* cache, const IRP_SAVE& header,
                   const uint8_t* data, uint32_t data_length, Irp* irp, TRANSLATION* t) {
  // Clears every pointer, so later steps can tell by null which buffers a request has. A
  // translation that is used again must have been through ReleaseBuffers first, or its buffers are
  // lost.
  memset(t, 0, sizeof(*t));
  t->Major = header.MajorFunction;
  t->Minor = header.MinorFunction;
  // Read for every major function, but it means a control code only for the two control ones, and
  // only there is it used.
  t->Code = static_cast<uint32_t>(header.Parameters[2]);
  t->SenderX64 = (header.Flags & IRP_SAVE_X64) != 0;
  irp->io_status.status = NtStatus{header.Status};
  irp->io_status.information = header.Information;
  IoStackLocation* next = ksim::io::GetNextIrpStackLocation(irp);
  t->Location = next;
  next->major_function = header.MajorFunction;
  next->minor_function = header.MinorFunction;
  // The sender's words go in raw, addresses included. The builders that follow replace or clear
  // the ones they handle, which is why this has to come first.
  for (int i = 0; i < 4; ++i) next->parameters.words[i] = header.Parameters[i];
  const Built built = BuildBody(view, cache, header, data, data_length, next, irp, t);
  // A repeat of anything but a transfer would write a URB's fields into a
  // buffer that is no URB.
  if (built == Built::kSend && (header.Flags & IRP_SAVE_AUTO_REPEAT) && !Repeatable(t)) {
    // The request has been built completely by now, so `t` may hold buffers that still have to go
    // back through ReleaseBuffers.
    return Refuse(t, "repeat of a request that is no transfer");
  }
  return built;
}

// The compatible ids a mass-storage device (class 8) is given from the
// stub's class codes: "USB\Class_cc&SubClass_ss&Prot_pp", "USB\Class_cc&SubClass_ss",
// "USB\Class_cc", unless it is composite or its list starts with them.
struct MassStorageIds {
  // Enough for the three ids: 32, 24 and 12 characters, a terminator after each and one more for
  // the list make 72, or 144 bytes.
  static constexpr uint32_t kChars = 96;
  char16_t text[kChars] = {};
  uint32_t length = 0;

  uint32_t Bytes() const { return length * 2; }
  // Stops two characters before the end, which leaves room for the terminator of the id and that
  // of the list.
  void Append(const char* ascii) {
    while (*ascii && length + 2 < kChars) text[length++] = static_cast<char16_t>(*ascii++);
  }
  void AppendHex(uint8_t value) {
    const char digits[] = "0123456789abcdef";
    // The high digit first, and two digits even for small values: 8 becomes "08".
    const char pair[3] = {digits[value >> 4], digits[value & 15], 0};
    Append(pair);
  }
  static bool SameIgnoringCase(const char16_t* a, uint32_t a_length, const char16_t* b, uint32_t b_length) {
    if (a_length != b_length) return false;
    for (uint32_t i = 0; i < a_length; ++i) {
      // Folds only the letters a to z; other characters have to match exactly.
      char16_t x = a[i] >= u'a' && a[i] <= u'z' ? a[i] - 32 : a[i];
      char16_t y = b[i] >= u'a' && b[i] <= u'z' ? b[i] - 32 : b[i];
      if (x != y) return false;
    }
    return true;
  }
  // False when the list stays as it is.
  bool Replace(CDeviceView* view, const char16_t* list, uint32_t chars) {
    uint8_t codes[3];
    // Unknown codes count as no mass storage, so the driver's list is left alone.
    if (!view->ClassCodes(codes) || codes[0] != 8) return false;
    const char16_t composite[] = u"USB\\COMPOSITE";
    // Stays 0 for an empty list, which then differs from the new first id and is replaced.
    uint32_t first_length = 0;
    for (uint32_t at = 0; at < chars && list[at];) {
      uint32_t end = at;
      while (end < chars && list[end]) ++end;
      if (at == 0) first_length = end;
      // The composite id is looked for in the whole list, not only at its start. The length leaves
      // out the terminator: 26 bytes of text are 13 characters.
      if (SameIgnoringCase(list + at, end - at, composite, sizeof(composite) / 2 - 1)) return false;
      at = end + 1;
    }
    // From the most exact id to the most general, as a list of compatible ids is ordered: class,
    // subclass and protocol, then class and subclass, then class alone.
    for (int parts = 3; parts >= 1; --parts) {
      Append("USB\\Class_");
      AppendHex(codes[0]);
      if (parts >= 2) {
        Append("&SubClass_");
        AppendHex(codes[1]);
      }
      if (parts == 3) {
        Append("&Prot_");
        AppendHex(codes[2]);
      }
      text[length++] = 0;
    }
    text[length++] = 0;
    uint32_t new_first = 0;
    while (text[new_first]) ++new_first;
    // Compares just the first id, by length and then by bytes. If the list already begins with it,
    // the built text is thrown away and the driver's list is used.
    return !(first_length == new_first && memcmp(list, text, new_first * 2) == 0);
  }
};

void RequestCompleted(CDeviceView* view, CBufferCache* cache, TRANSLATION* t, Irp* irp) {
  const bool ok = ksim::NtSuccess(irp->io_status.status);
  if (t->Major == ksim::MajorFunction::kInternalDeviceControl && t->Code == usb::kIoctlInternalSubmitUrb) {
    auto* urb = reinterpret_cast<Urb*>(t->RecordBuffer);
    // A failed URB changes nothing in the view, so the pipes of the last good selection stay
    // known.
    if (!ok) return;
    if (t->SavedValue == UrbFunction::kSelectConfiguration) {
      const uint8_t* descriptor = urb->select_configuration.configuration_descriptor;
      view->m_ConfigurationHandle = urb->select_configuration.configuration_handle;
      if (descriptor) {
        // The fifth byte of a configuration descriptor is its number of interfaces; the last
        // argument is the end of the URB, beyond which no interface can lie.
        view->m_Interfaces.InitInterfaceInfo(&urb->select_configuration.interface, descriptor[4],
                                             t->RecordBuffer + t->RecordLength);
      } else {
        view->m_Interfaces.ClearInterfaceInfo();
      }
      // Done for a selection of no configuration as well, so that the saved copy agrees with the
      // view.
      SaveSelection(view, t->RecordBuffer, t->RecordLength, descriptor);
    } else if (t->SavedValue == UrbFunction::kSelectInterface &&
               t->RecordLength >= offsetof(usb::UrbSelectInterface, interface) +
                                      usb::kInterfacePipesAt) {
      const auto* info = &urb->select_interface.interface;
      // The interface states its own length, which has to fit in the URB before its pipes are
      // recorded.
      if (offsetof(usb::UrbSelectInterface, interface) + info->length <= t->RecordLength) {
        view->m_Interfaces.SetNewInterface(info);
      }
    }
    return;
  }
  if (t->Major != ksim::MajorFunction::kPnp || !ok) return;
  if (t->Minor == PnpMinor::kQueryInterface && t->RecordBuffer && t->DataBuffer) {
    ksim::Guid guid;
    memcpy(&guid, t->RecordBuffer, sizeof(guid));
    view->KeepInterface(guid, t->DataBuffer, t->DataLength);
  }
  // For the minors listed next the driver below returns its answer as pool memory, whose address
  // it leaves in this field. For others the field is no pointer and must not be freed.
  auto* answer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(irp->io_status.information));
  const bool moves = t->Minor == PnpMinor::kQueryDeviceRelations || t->Minor == PnpMinor::kQueryResources ||
                     t->Minor == PnpMinor::kQueryResourceRequirements ||
                     t->Minor == PnpMinor::kQueryDeviceText || t->Minor == PnpMinor::kQueryId ||
                     t->Minor == PnpMinor::kQueryBusInformation;
  if (!moves || !answer) return;
  uint32_t bytes = PnpAnswerBytes(t, answer);
  MassStorageIds ids;
  const bool rewritten = t->Minor == PnpMinor::kQueryId && t->SavedValue == ksim::BusQueryId::kCompatibleIds &&
                         ids.Replace(view, reinterpret_cast<const char16_t*>(answer), bytes / 2);
  if (rewritten) bytes = ids.Bytes();
  // One byte is asked for even when the answer is empty. If there is no buffer, Moved stays null
  // and the answer goes out without data, but the objects and the memory below are released all
  // the same.
  t->Moved = cache->FindBuffer(bytes ? bytes : 1, true);
  if (t->Moved) {
    memcpy(t->Moved, rewritten ? reinterpret_cast<const uint8_t*>(ids.text) : answer, bytes);
    t->MovedLength = bytes;
  }
  if (t->Minor == PnpMinor::kQueryDeviceRelations) {
    // The objects mean nothing on the other computer; the references the
    // relations came with are given back here.
    auto* relations = reinterpret_cast<ksim::DeviceRelations*>(answer);
    // Uses the same cap on the count as PnpAnswerBytes did, so the objects released are those in
    // the copied range.
    for (uint32_t i = 0; i < std::min<uint32_t>(relations->count, kMaxRelations); ++i) {
      ksim::ob::DereferenceObject(relations->objects[i]);
    }
  }
  // Only after the copy and the dereferences, which both read this memory.
  ksim::ex::FreePool(answer);
  // FillAnswerHeader copies this field into the answer, and the address has just been freed.
  irp->io_status.information = 0;
}

// A bus interface's answer: the table as it is to a sender of this
// layout; to a 32-bit sender its image: Size (4 + 4 per pointer), Version,
// then a word per pointer of the table, 1 when it is set. Nothing for an
// interface of another GUID.
template <typename Put>
void PutInterface(const TRANSLATION* t, Put&& put) {
  ksim::Guid guid;
  memcpy(&guid, t->RecordBuffer, sizeof(guid));
  // The version doesn't matter here; only a result of 0, for a GUID that is not carried, is of
  // interest.
  if (!InterfaceSizeFor(guid, 0)) return;
  if (t->SenderX64) {
    put(t->DataBuffer, t->DataLength);
    return;
  }
  // The pointers follow Size, Version and 4 bytes of padding.
  constexpr uint32_t kFirstPointer = 8;
  // A table of 72 bytes has (72 - 8) / 8 = 8 pointers, so its image states 4 + 4 * 8 = 36 bytes.
  // For a 32-bit sender DataLength comes from InterfaceSizeFor and not from the sender.
  const uint32_t pointers = (t->DataLength - kFirstPointer) / 8;
  uint16_t version = 0;
  memcpy(&version, t->DataBuffer + 2, sizeof(version));
  const uint16_t image_header[2] = {static_cast<uint16_t>(4 + 4 * pointers), version};
  put(image_header, sizeof(image_header));
  for (uint32_t i = 0; i < pointers; ++i) {
    uint64_t pointer = 0;
    memcpy(&pointer, t->DataBuffer + kFirstPointer + 8 * i, sizeof(pointer));
    // Just whether the function exists; the address would be of no use to the sender.
    const uint32_t set = pointer != 0;
    put(&set, sizeof(set));
  }
}

// Describes the answer as two ranges of the request's own buffers, without a copy, so the pieces
// hold only until ReleaseBuffers. False means that the answer has to be put together by
// AnswerData: a narrowed URB, isochronous packets, or no URB at all.
bool UrbAnswerPieces(CDeviceView* view, const TRANSLATION* t, AnswerPieces* pieces) {
  if (t->Major != ksim::MajorFunction::kInternalDeviceControl || t->Code != usb::kIoctlInternalSubmitUrb ||
      !t->SenderX64 || static_cast<uint16_t>(t->SavedValue) == UrbFunction::kIsochTransfer) {
    return false;
  }
  const auto* urb = reinterpret_cast<const Urb*>(t->RecordBuffer);
  *pieces = AnswerPieces{t->RecordBuffer, t->UrbLength, t->DataBuffer, AnsweredTransferBytes(view, t, urb)};
  return true;
}

uint32_t AnswerData(CDeviceView* view, const TRANSLATION* t, Irp* irp, uint8_t* out, uint32_t room) {
  uint32_t size = 0;
  auto put = [&](const void* bytes, uint32_t n) {
    // A piece that does not fit is left out but still counted. The caller can pass a null `out` to
    // learn the size, and has to compare the result with `room` before using the bytes.
    if (out && n && size + n <= room) memcpy(out + size, bytes, n);
    size += n;
  };
  switch (t->Major) {
    case ksim::MajorFunction::kDeviceControl: {
      if (!t->RecordBuffer) return 0;
      // The smaller of what the hub says it returned and what the buffer holds.
      uint32_t n = static_cast<uint32_t>(irp->io_status.information < t->RecordLength
                                             ? irp->io_status.information
                                             : t->RecordLength);
      // Gives the sender back its own port number in place of the one the hub was asked about.
      // Doing so again in a second call changes nothing.
      if (n >= 4) PutWord(t->RecordBuffer, t->SavedValue);
      put(t->RecordBuffer, n);
      return size;
    }
    case ksim::MajorFunction::kInternalDeviceControl: {
      if (t->Code != usb::kIoctlInternalSubmitUrb) {
        // The idle notification's buffer holds a callback and a pointer of this computer, which
        // are no answer.
        if (t->RecordBuffer && t->Code != pemk::IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION) {
          put(t->RecordBuffer, t->RecordLength);
        }
        return size;
      }
      AnswerPieces pieces;
      if (UrbAnswerPieces(view, t, &pieces)) {
        put(pieces.urb, pieces.urb_length);
        put(pieces.data, pieces.data_length);
        return size;
      }
      auto* urb = reinterpret_cast<Urb*>(t->RecordBuffer);
      if (t->SenderX64) {
        put(t->RecordBuffer, t->UrbLength);
      } else {
        const uint32_t narrow = NarrowedUrbSize(t->RecordBuffer, t->RecordLength);
        if (out && size + narrow <= room) {
          // NarrowUrb writes into zeroed memory, and `out` comes from the caller as it is.
          memset(out + size, 0, narrow);
          NarrowUrb(t->RecordBuffer, t->RecordLength, out + size, narrow);
        }
        size += narrow;
      }
      const uint16_t f = static_cast<uint16_t>(t->SavedValue);
      if (f == UrbFunction::kIsochTransfer) {
        if (!usb::TransfersIn(urb) || !t->DataBuffer) return size;
        const uint32_t packets = urb->isoch.number_of_packets;
        // The packets are packed without their gaps: offsets 0, 100 and 200 with lengths 100, 40
        // and 100 give 240 bytes. The descriptors in the URB sent before them still tell the
        // offsets.
        for (uint32_t i = 0; i < packets; ++i) {
          const usb::IsoPacketDescriptor& packet = urb->isoch.iso_packet[i];
          // A status with its top bit set is an error; such a packet adds no bytes.
          if (static_cast<int32_t>(packet.status) < 0) {
            DebugLog(nullptr, 3, "packet %d failed 0x%x", i, packet.status);
            continue;
          }
          // Written as a subtraction so that offset + length can't overflow: with 300 bytes of
          // data, offset 200 and length 150, 150 is more than the 100 left and the packet is
          // skipped.
          if (packet.offset > t->DataLength || packet.length > t->DataLength - packet.offset) continue;
          put(t->DataBuffer + packet.offset, packet.length);
        }
        return size;
      }
      put(t->DataBuffer, AnsweredTransferBytes(view, t, urb));
      return size;
    }
    case ksim::MajorFunction::kPnp:
      // The capabilities go back whatever the status was; an interface table goes back only after
      // success.
      if (t->Minor == PnpMinor::kQueryCapabilities && t->RecordBuffer) {
        put(t->RecordBuffer, t->RecordLength);
      } else if (t->Minor == PnpMinor::kQueryInterface && t->DataBuffer &&
                 ksim::NtSuccess(irp->io_status.status)) {
        PutInterface(t, put);
      } else if (t->Moved) {
        put(t->Moved, t->MovedLength);
      }
      return size;
    case pemk::kBusInterfaceCall:
      put(t->Block, kBusBlockBytes);
      // Call 6 alone has data behind its block, as many bytes as word 12 was set to.
      if (Word(t->Block) == 6 && t->DataBuffer) put(t->DataBuffer, std::min<uint32_t>(Word(t->Block + 12), t->DataLength));
      return size;
    default:
      return 0;
  }
}

NtStatus RefusedStatus(const TRANSLATION* t) {
  // Plug and play requests fail the way an unhandled one would; the others are told that the
  // request itself was wrong.
  return t->Major == ksim::MajorFunction::kPnp ? status::kNotSupported : status::kInvalidParameter;
}

void FillAnswerHeader(const IRP_SAVE& request, const TRANSLATION* t, const Irp* irp, bool refused,
                      uint32_t data_length, IRP_SAVE* answer) {
  *answer = request;
  // Starts from the request, so its number and other fields come back as sent. Of the flags only
  // the layout and the repeat mark are kept.
  answer->Flags = request.Flags & (IRP_SAVE_X64 | IRP_SAVE_AUTO_REPEAT);
  answer->Status = ksim::ToU32(refused ? RefusedStatus(t) : irp->io_status.status);
  // A refused request did not go down, so the IRP's fields say nothing about it.
  answer->Information = refused ? 0 : irp->io_status.information;
  answer->Cancel = !refused && irp->cancel ? 1 : 0;
  answer->DataLength = data_length;
  // The record is the header and its data; both lengths state the sum.
  answer->Length = answer->TotalLength = sizeof(IRP_SAVE) + data_length;
}

// Holds only for URBs whose transfer fields PrepareRepeat may write. BuildRequest refuses other
// repeats up front by the same test.
bool Repeatable(const TRANSLATION* t) {
  return t->Major == ksim::MajorFunction::kInternalDeviceControl && t->Code == usb::kIoctlInternalSubmitUrb &&
         t->RecordBuffer && CarriesTransfer(static_cast<uint16_t>(t->SavedValue));
}

bool PrepareRepeat(TRANSLATION* t, Irp* irp) {
  if (!Repeatable(t)) return false;
  auto* urb = reinterpret_cast<Urb*>(t->RecordBuffer);
  // After a short transfer, 13 of 512 bytes say, the URB holds 13; without this the repeat would
  // ask for only 13.
  urb->transfer.transfer_buffer_length = t->InitialTransferLength;
  urb->transfer.transfer_buffer_mdl = nullptr;
  ksim::io::ReuseIrp(irp, status::kNotSupported);
  // Reusing the IRP starts it afresh, so the next stack location is filled in again by hand. The
  // URB still points at the same data buffer, and an IN writes over it: the previous answer has to
  // be taken out before this.
  IoStackLocation* next = ksim::io::GetNextIrpStackLocation(irp);
  next->major_function = ksim::MajorFunction::kInternalDeviceControl;
  next->minor_function = 0;
  next->parameters.device_io_control.io_control_code = usb::kIoctlInternalSubmitUrb;
  next->parameters.others.argument1 = t->RecordBuffer;
  t->Location = next;
  return true;
}

void ReleaseBuffers(CBufferCache* cache, TRANSLATION* t, Irp* irp) {
  // The IRP must not go on pointing at a buffer that the cache may hand to another request.
  if (irp && irp->system_buffer == t->RecordBuffer) irp->system_buffer = nullptr;
  cache->AddBuffer(t->RecordBuffer);
  cache->AddBuffer(t->DataBuffer);
  cache->AddBuffer(t->Moved);
  // Cleared so that nothing later takes a buffer that has been given back for one of this
  // request's.
  t->RecordBuffer = t->DataBuffer = t->Moved = nullptr;
}

}  // namespace kesmet
