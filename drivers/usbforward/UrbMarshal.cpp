#include "drivers/usbforward/UrbMarshal.h"

#include <cstddef>
#include <cstring>

#include "platform/kernel/Io.h"
#include "platform/kernel/Mdl.h"
#include "platform/kernel/usb/Usb.h"

namespace pemk {

using ksim::Mdl;
using ksim::usb::Urb;
using ksim::usb::UrbFunction;
namespace usb = ksim::usb;

namespace {

bool Between(uint16_t f, uint16_t low, uint16_t high) { return f >= low && f <= high; }

// Functions whose OUT transfer bytes travel with the request.
bool CarriesOutData(uint16_t f) {
  return f == UrbFunction::kControlTransfer || f == UrbFunction::kIsochTransfer ||
         Between(f, UrbFunction::kVendorDevice, UrbFunction::kClassEndpoint) ||
         f == UrbFunction::kClassOther || f == UrbFunction::kVendorOther;
}

// Functions whose transfer bytes travel whatever the direction.
bool CarriesData(uint16_t f) {
  return f == UrbFunction::kSetDescriptorToDevice ||
         Between(f, UrbFunction::kGetStatusFromDevice, UrbFunction::kGetStatusFromEndpoint) ||
         f == UrbFunction::kGetStatusFromOther || f == UrbFunction::kSetDescriptorToEndpoint ||
         f == UrbFunction::kGetConfiguration || f == UrbFunction::kGetInterface ||
         f == UrbFunction::kSetDescriptorToInterface || f == UrbFunction::kGetMsFeatureDescriptor;
}

// Functions whose URB has the transfer members.
bool HasBuffer(uint16_t f) {
  return Between(f, UrbFunction::kControlTransfer, UrbFunction::kSetDescriptorToDevice) ||
         Between(f, UrbFunction::kGetStatusFromDevice, UrbFunction::kGetStatusFromEndpoint) ||
         Between(f, UrbFunction::kVendorDevice, UrbFunction::kClassEndpoint) ||
         Between(f, UrbFunction::kClassOther, UrbFunction::kGetStatusFromOther) ||
         Between(f, UrbFunction::kGetDescriptorFromEndpoint, UrbFunction::kGetMsFeatureDescriptor);
}

uint8_t* MdlAddress(Mdl* mdl) {
  return static_cast<uint8_t*>(ksim::mm::GetSystemAddressForMdlSafe(mdl, 16));
}

// Where the transfer bytes are, when `length` of them can be reached.
uint8_t* TransferBytes(Urb* urb, uint32_t length) {
  if (urb->transfer.transfer_buffer) return static_cast<uint8_t*>(urb->transfer.transfer_buffer);
  Mdl* mdl = urb->transfer.transfer_buffer_mdl;
  if (!mdl || mdl->byte_count < length) return nullptr;
  return MdlAddress(mdl);
}

uint32_t TotalLength(const uint8_t* descriptor) {
  return descriptor ? static_cast<uint32_t>(descriptor[2] | descriptor[3] << 8) : 0;
}

// The transfer bytes that follow the URB in the request data.
uint32_t AppendedBytes(Urb* urb, CInterfaceTable* interfaces) {
  uint16_t f = urb->hdr.function;
  if (f == UrbFunction::kSelectConfiguration) {
    return TotalLength(urb->select_configuration.configuration_descriptor);
  }
  if (f == UrbFunction::kBulkOrInterruptTransfer) {
    PipeLookup pipe = interfaces ? interfaces->Lookup(urb->bulk.pipe_handle) : PipeLookup{};
    return (pipe.EndpointAddress & 0x80) ? 0 : urb->transfer.transfer_buffer_length;
  }
  if (CarriesOutData(f)) return usb::TransfersIn(urb) ? 0 : urb->transfer.transfer_buffer_length;
  if (CarriesData(f)) return urb->transfer.transfer_buffer_length;
  return 0;
}

// The packet descriptors of an isochronous URB that lie within its first
// `urb_bytes`, however many it says it has.
size_t PacketsWithin(const usb::UrbIsochTransfer* isoch, uint32_t urb_bytes) {
  constexpr size_t kPacketsAt = offsetof(usb::UrbIsochTransfer, iso_packet);
  if (urb_bytes < kPacketsAt) return 0;
  const size_t room = (urb_bytes - kPacketsAt) / sizeof(usb::IsoPacketDescriptor);
  return isoch->number_of_packets < room ? isoch->number_of_packets : room;
}

// Isochronous IN: each good packet's bytes, packed in the answer, go to
// the packet's offset in the caller's buffer. The answer's count, offsets
// and lengths are the remote side's word: only the packet descriptors
// within the answer's first `urb_bytes` are read, and every sum is checked
// in 64 bits.
void CopyIsochIn(const usb::UrbIsochTransfer* answer, uint32_t urb_bytes, const uint8_t* bytes,
                 uint32_t available, uint8_t* buffer, uint32_t buffer_length) {
  const size_t count = PacketsWithin(answer, urb_bytes);
  uint64_t position = 0;
  for (size_t i = 0; i < count; ++i) {
    const usb::IsoPacketDescriptor& packet = answer->iso_packet[i];
    if (static_cast<int32_t>(packet.status) < 0) continue;
    if (position + packet.length > available || uint64_t{packet.offset} + packet.length > buffer_length) break;
    memcpy(buffer + packet.offset, bytes + position, packet.length);
    position += packet.length;
  }
}

// An isochronous answer's packet descriptors, as they lie over the caller's
// (those its URB has room for), within the caller's buffer: the caller
// reads each packet's bytes at its offset for its length.
void KeepPacketsInside(usb::UrbIsochTransfer* isoch, uint32_t urb_bytes, uint32_t buffer_length) {
  const size_t count = PacketsWithin(isoch, urb_bytes);
  for (size_t i = 0; i < count; ++i) {
    usb::IsoPacketDescriptor& packet = isoch->iso_packet[i];
    if (packet.offset > buffer_length) packet.offset = buffer_length;
    if (packet.length > buffer_length - packet.offset) packet.length = buffer_length - packet.offset;
  }
}

// Where a selection's interface records start in its URB; 0 for any other
// function.
uint32_t InterfacesAt(uint16_t f) {
  if (f == UrbFunction::kSelectConfiguration) return offsetof(usb::UrbSelectConfiguration, interface);
  if (f == UrbFunction::kSelectInterface) return offsetof(usb::UrbSelectInterface, interface);
  return 0;
}

// A selection's interface records, the answer's over the caller's one by
// one: each keeps the caller's length and holds no more pipes than that
// length has room for, since the caller (and its next request) walks them
// by its own lengths and counts. A caller's record without a sound length
// (one that would put the next off its alignment included) takes the rest
// of the URB and is the last; records past the answer's last stay as the
// caller had them. The answer's records may lie anywhere: they are read as
// bytes.
void CopyInterfaces(uint8_t* mine, uint32_t mine_bytes, const uint8_t* theirs, uint32_t theirs_bytes) {
  constexpr uint32_t kPipesAt = usb::kInterfacePipesAt;
  uint32_t at = 0;
  uint32_t from = 0;
  while (at + kPipesAt <= mine_bytes && from + kPipesAt <= theirs_bytes) {
    auto* record = reinterpret_cast<usb::InterfaceInformation*>(mine + at);
    const uint16_t caller_length = record->length;
    const bool sound = caller_length >= kPipesAt && caller_length <= mine_bytes - at &&
                       caller_length % alignof(usb::InterfaceInformation) == 0;
    const uint32_t length = sound ? caller_length : mine_bytes - at;
    uint16_t answer_length = 0;
    memcpy(&answer_length, theirs + from + offsetof(usb::InterfaceInformation, length), sizeof(answer_length));
    uint32_t bytes = length < answer_length ? length : answer_length;
    if (bytes > theirs_bytes - from) bytes = theirs_bytes - from;
    memcpy(record, theirs + from, bytes);
    record->length = caller_length;
    const uint32_t room = (length - kPipesAt) / sizeof(usb::PipeInformation);
    if (record->number_of_pipes > room) record->number_of_pipes = room;
    if (!sound || answer_length < kPipesAt) break;
    at += length;
    from += answer_length;
  }
}

}  // namespace

Urb* SubmittedUrb(ksim::Irp* irp) {
  const ksim::IoStackLocation* stack = ksim::io::GetCurrentIrpStackLocation(irp);
  if (stack->major_function != ksim::MajorFunction::kInternalDeviceControl ||
      stack->parameters.device_io_control.io_control_code != usb::kIoctlInternalSubmitUrb) {
    return nullptr;
  }
  return static_cast<Urb*>(stack->parameters.others.argument1);
}

uint32_t UrbBufferSize(Urb* urb, CInterfaceTable* interfaces, bool* isochronous) {
  if (urb->hdr.function == UrbFunction::kSelectInterface && urb->hdr.length == 0) {
    int32_t pipes = (static_cast<int32_t>(urb->select_interface.interface.length) - 24) / 24;
    urb->hdr.length = static_cast<uint16_t>(56 + 24 * (pipes > 0 ? pipes : 0));
  }
  if (isochronous) *isochronous = urb->hdr.function == UrbFunction::kIsochTransfer;
  return urb->hdr.length + AppendedBytes(urb, interfaces);
}

UrbRequestData UrbRequestPieces(Urb* urb, uint32_t size) {
  UrbRequestData pieces{reinterpret_cast<const uint8_t*>(urb), urb->hdr.length < size ? urb->hdr.length : size,
                        nullptr, 0};
  pieces.appended_length = size - pieces.urb_length;
  if (!pieces.appended_length) return pieces;
  if (urb->hdr.function == UrbFunction::kSelectConfiguration) {
    pieces.appended = urb->select_configuration.configuration_descriptor;
  } else {
    pieces.appended = TransferBytes(urb, urb->transfer.transfer_buffer_length);
  }
  return pieces;
}

void UrbFillBuffer(Urb* urb, uint8_t* data, uint32_t size) {
  const UrbRequestData pieces = UrbRequestPieces(urb, size);
  memcpy(data, pieces.urb, pieces.urb_length);
  if (pieces.appended) memcpy(data + pieces.urb_length, pieces.appended, pieces.appended_length);
}

void UrbFillNewData(Urb* urb, const uint8_t* data, uint32_t data_length,
                    CInterfaceTable* interfaces, uint16_t* usb_version) {
  if (!urb || data_length < sizeof(usb::UrbHeader)) return;
  const auto* answer = reinterpret_cast<const Urb*>(data);
  uint16_t f = urb->hdr.function;
  uint32_t caller_length = urb->hdr.length;
  uint32_t carried = data_length > caller_length ? data_length - caller_length : 0;
  // The answer's transfer members, read only when the answer holds them.
  const bool answer_transfer = data_length >= sizeof(usb::UrbTransfer);
  uint32_t answer_tbl = answer_transfer ? answer->transfer.transfer_buffer_length : 0;
  const bool answer_in = answer_transfer && usb::TransfersIn(answer);
  const uint8_t* returned = data + caller_length;
  uint32_t n = 0;
  uint8_t* destination = nullptr;
  uint32_t room = 0;
  bool isoch_in = false;

  if (f == UrbFunction::kSelectConfiguration) {
    uint8_t* descriptor = urb->select_configuration.configuration_descriptor;
    if (descriptor) {
      uint32_t answer_length = answer->hdr.length;
      if (interfaces && data_length >= offsetof(usb::UrbSelectConfiguration, interface)) {
        interfaces->InitInterfaceInfo(&answer->select_configuration.interface, descriptor[4],
                                      data + (answer_length < data_length ? answer_length : data_length));
      }
      n = data_length > answer_length ? data_length - answer_length : 0;
      returned = data + answer_length;
      carried = n;
      destination = descriptor;
      room = TotalLength(descriptor);
    }
  } else if (f == UrbFunction::kSelectInterface) {
    // The table keeps a copy of the answer's interface record, as long as
    // the record says it is: all of it must have come.
    constexpr size_t kInterfaceAt = offsetof(usb::UrbSelectInterface, interface);
    if (interfaces && data_length >= kInterfaceAt + usb::kInterfacePipesAt &&
        data_length - kInterfaceAt >= answer->select_interface.interface.length) {
      interfaces->SetNewInterface(&answer->select_interface.interface);
    }
  } else if (f == UrbFunction::kControlTransfer) {
    n = data_length >= caller_length + answer_tbl ? answer_tbl : 0;
  } else if (f == UrbFunction::kBulkOrInterruptTransfer) {
    n = answer_tbl < carried ? answer_tbl : carried;
  } else if (f == UrbFunction::kIsochTransfer) {
    isoch_in = answer_in;
    n = isoch_in ? answer_tbl : 0;
  } else if (f == UrbFunction::kGetDescriptorFromDevice || f == UrbFunction::kSetDescriptorToDevice ||
             Between(f, UrbFunction::kGetStatusFromDevice, UrbFunction::kGetStatusFromEndpoint) ||
             f == UrbFunction::kGetStatusFromOther ||
             Between(f, UrbFunction::kGetDescriptorFromEndpoint, UrbFunction::kGetMsFeatureDescriptor)) {
    n = answer_tbl;
  } else if (Between(f, UrbFunction::kVendorDevice, UrbFunction::kClassEndpoint) ||
             f == UrbFunction::kClassOther || f == UrbFunction::kVendorOther) {
    n = answer_in ? answer_tbl : 0;
  }

  if (f != UrbFunction::kSelectConfiguration && HasBuffer(f)) {
    room = urb->transfer.transfer_buffer_length;
    if (urb->transfer.transfer_buffer) {
      destination = static_cast<uint8_t*>(urb->transfer.transfer_buffer);
    } else if (Mdl* mdl = urb->transfer.transfer_buffer_mdl) {
      // An MDL that cannot take the answer's bytes: the URB stays as it was.
      if (n && (mdl->byte_count < n || mdl->byte_count < carried)) return;
      destination = MdlAddress(mdl);
    }
  }
  if (n > carried) n = carried;
  if (n > room) n = room;
  if (destination && n) {
    if (isoch_in) {
      CopyIsochIn(&answer->isoch, caller_length < data_length ? caller_length : data_length, returned, carried,
                  destination, room);
    } else {
      memcpy(destination, returned, n);
    }
    // The device's copy of the configuration descriptor comes back over the
    // caller's, but not its total length: the caller's buffer is that long,
    // and the next request made from this URB sends that many bytes of it.
    if (f == UrbFunction::kSelectConfiguration && n > 2) {
      destination[2] = static_cast<uint8_t>(room);
      destination[3] = static_cast<uint8_t>(room >> 8);
    }
  }

  bool descriptor_function = f == UrbFunction::kGetDescriptorFromDevice ||
                             f == UrbFunction::kSetDescriptorToDevice ||
                             f == UrbFunction::kGetDescriptorFromEndpoint ||
                             f == UrbFunction::kSetDescriptorToEndpoint ||
                             f == UrbFunction::kGetDescriptorFromInterface ||
                             f == UrbFunction::kSetDescriptorToInterface;
  // Only a descriptor request has the transfer members: a shorter URB (a
  // pipe request, a frame number) ends before them.
  if (descriptor_function && usb_version && answer->hdr.function == UrbFunction::kControlTransfer && room >= 4) {
    const auto* device = static_cast<const uint8_t*>(urb->transfer.transfer_buffer);
    if (device && device[1] == usb::DescriptorType::kDevice) {
      uint16_t version = static_cast<uint16_t>(device[2] | device[3] << 8);
      if (version) *usb_version = version;
    }
  }

  // The answer's URB over the caller's, then the caller's pointers back.
  Urb saved;
  memcpy(&saved, urb, sizeof(usb::UrbTransfer) < caller_length ? sizeof(usb::UrbTransfer) : caller_length);
  const uint32_t caller_packets = f == UrbFunction::kIsochTransfer ? urb->isoch.number_of_packets : 0;
  uint32_t copy = caller_length < data_length ? caller_length : data_length;
  const uint32_t interfaces_at = InterfacesAt(f);
  if (interfaces_at && copy > interfaces_at) copy = interfaces_at;
  memcpy(urb, data, copy);
  if (interfaces_at && caller_length > interfaces_at && data_length > interfaces_at) {
    CopyInterfaces(reinterpret_cast<uint8_t*>(urb) + interfaces_at, caller_length - interfaces_at,
                   data + interfaces_at, data_length - interfaces_at);
  }
  // The answer fills the caller's URB but never changes its shape: the
  // caller (and whoever reads the URB after it) walks it by its own length,
  // function, packet count and interface records, which an answer may not
  // enlarge.
  urb->hdr.length = static_cast<uint16_t>(caller_length);
  urb->hdr.function = f;
  if (f == UrbFunction::kIsochTransfer) {
    urb->isoch.number_of_packets = caller_packets;
    KeepPacketsInside(&urb->isoch, caller_length, room);
    urb->hdr.usbd_device_handle = nullptr;
    urb->hdr.usbd_flags = 0;
  }
  if (f == UrbFunction::kSelectConfiguration) {
    urb->select_configuration.configuration_descriptor = saved.select_configuration.configuration_descriptor;
  } else if (HasBuffer(f)) {
    // The length comes from the service: never report more than the
    // caller's buffer holds, whatever a broken answer says.
    if (urb->transfer.transfer_buffer_length > room) urb->transfer.transfer_buffer_length = room;
    if (saved.transfer.transfer_buffer) {
      urb->transfer.transfer_buffer = saved.transfer.transfer_buffer;
      urb->transfer.transfer_buffer_mdl = nullptr;
    } else if (saved.transfer.transfer_buffer_mdl) {
      urb->transfer.transfer_buffer_mdl = saved.transfer.transfer_buffer_mdl;
      urb->transfer.transfer_buffer = nullptr;
    }
  }
}

}  // namespace pemk
