/*
 * Lays out the memory a USB request travels in. A reader starts with the header, whose function
 * code says which structure the rest is and whose length says how much of it is there. The
 * transfer structures repeat one run of members, so code can read flags, length and buffer before
 * it tells the functions apart. The select and isochronous structures end in a one-element array
 * that stands for as many entries as the URB has room for.
 */
#pragma once

// USB request blocks in both layouts. Each structure is written once as a
// template over its pointer width: `Native` (x64, what drivers here use,
// with real pointers) and `Wire32` (the 32-bit senders' layout, pointers
// and handles as u32), so the two can never drift apart. Offsets of both
// are pinned below; sizes per function are in UrbSizes.h.

#include <cstddef>
#include <cstdint>

namespace ksim {
struct Mdl;

namespace usb {

// Ptr is an alias template, so that one member declaration written through L becomes T* here and a
// u32 in Wire32.
struct Native {
  template <class T>
  using Ptr = T*;
  using Handle = uint64_t;
};
// A 32-bit pointer field is just a number here: UrbChecks.cpp tests it for null and does not
// follow it.
struct Wire32 {
  template <class T>
  using Ptr = uint32_t;
  using Handle = uint32_t;
};

// The numbers are part of the layout, and their runs matter too: SetupFor in UrbEngine.cpp gets a
// recipient by subtracting the first code of a run, so device, interface and endpoint must stay
// consecutive and in that order.
struct UrbFunction {
  enum : uint16_t {
    kSelectConfiguration = 0x00,
    kSelectInterface = 0x01,
    kAbortPipe = 0x02,
    kTakeFrameLengthControl = 0x03,
    kReleaseFrameLengthControl = 0x04,
    kGetFrameLength = 0x05,
    kSetFrameLength = 0x06,
    kGetCurrentFrameNumber = 0x07,
    kControlTransfer = 0x08,
    kBulkOrInterruptTransfer = 0x09,
    kIsochTransfer = 0x0A,
    kGetDescriptorFromDevice = 0x0B,
    kSetDescriptorToDevice = 0x0C,
    kSetFeatureToDevice = 0x0D,
    kSetFeatureToInterface = 0x0E,
    kSetFeatureToEndpoint = 0x0F,
    kClearFeatureToDevice = 0x10,
    kClearFeatureToInterface = 0x11,
    kClearFeatureToEndpoint = 0x12,
    kGetStatusFromDevice = 0x13,
    kGetStatusFromInterface = 0x14,
    kGetStatusFromEndpoint = 0x15,
    // The vendor and class runs are adjacent, so (function - 0x17) % 3 gives the recipient for
    // both: 0x1B - 0x17 = 4, and 4 % 3 = 1, the interface.
    kVendorDevice = 0x17,
    kVendorInterface = 0x18,
    kVendorEndpoint = 0x19,
    kClassDevice = 0x1A,
    kClassInterface = 0x1B,
    kClassEndpoint = 0x1C,
    kSyncResetPipeAndClearStall = 0x1E,
    // The codes for other recipients stand outside the runs, with class before vendor, so they
    // have to be tested by name.
    kClassOther = 0x1F,
    kVendorOther = 0x20,
    kGetStatusFromOther = 0x21,
    kClearFeatureToOther = 0x22,
    kSetFeatureToOther = 0x23,
    kGetDescriptorFromEndpoint = 0x24,
    kSetDescriptorToEndpoint = 0x25,
    kGetConfiguration = 0x26,
    kGetInterface = 0x27,
    kGetDescriptorFromInterface = 0x28,
    kSetDescriptorToInterface = 0x29,
    kGetMsFeatureDescriptor = 0x2A,
    kSyncResetPipe = 0x30,
    kSyncClearStall = 0x31,
    kControlTransferEx = 0x32,
    kSetPipeIoPolicy = 0x33,
    kGetPipeIoPolicy = 0x34,
  };
};

// USBD_STATUS values the stack reports.
struct UsbdStatus {
  // Failures have the top bit set; kPending has only bit 30, so it is not one of them. The engine
  // compares with kSuccess exactly.
  enum : uint32_t {
    kSuccess = 0x00000000,
    kPending = 0x40000000,
    kStallPid = 0xC0000004,
    kDevNotResponding = 0xC0000005,
    kDataOverrun = 0xC0000008,
    kInvalidUrbFunction = 0x80000200,
    kInvalidParameter = 0x80000300,
    kInvalidPipeHandle = 0x80000600,
    kCanceled = 0xC0010000,
    kDeviceGone = 0xC0007000,
    kBufferTooSmall = 0xC0003000,
    kInvalidConfigurationDescriptor = 0xC0000F00,
  };
};

// TransferFlags.
struct TransferFlags {
  // The engine reads kDirectionIn for vendor and class requests only. Pipe transfers take their
  // direction from bit 7 of the endpoint address, and raw control transfers from the setup packet.
  enum : uint32_t { kDirectionIn = 0x1, kShortTransferOk = 0x2, kStartIsoAsap = 0x4 };
};

// USBD_PIPE_TYPE.
struct PipeType {
  // The values equal the low two bits of an endpoint descriptor's bmAttributes, so the engine
  // stores those bits unchanged: 3 is an interrupt pipe.
  enum : uint32_t { kControl = 0, kIsochronous = 1, kBulk = 2, kInterrupt = 3 };
};

// The first three members fill 8 bytes, so the handle is at offset 8 in both layouts. On x64 8 + 8
// + 4 = 20 is padded to 24; the 32-bit header is 8 + 4 + 4 = 16.
template <class L>
struct UrbHeaderT {
  // Size in bytes of the whole URB with its trailing records, not of this header.
  uint16_t length;
  uint16_t function;
  uint32_t status;
  typename L::template Ptr<void> usbd_device_handle;
  uint32_t usbd_flags;
};

template <class L>
struct UrbHcdAreaT {
  typename L::template Ptr<void> reserved8[8];
};

template <class L>
struct PipeInformationT {
  uint16_t maximum_packet_size;
  uint8_t endpoint_address;
  uint8_t interval;
  uint32_t pipe_type;
  // Opaque to the caller: the engine issues it on SELECT_CONFIGURATION and finds the endpoint by
  // it on later transfers.
  typename L::Handle pipe_handle;
  uint32_t maximum_transfer_size;
  uint32_t pipe_flags;
};

// A record with n pipes takes 24 + 24n bytes on x64 and 16 + 20n in the 32-bit layout, so two
// pipes need 72 or 56.
template <class L>
struct InterfaceInformationT {
  // The space the caller gave this record; added to the record's address, it leads to the next
  // interface's record.
  uint16_t length;
  uint8_t interface_number;
  uint8_t alternate_setting;
  uint8_t klass;
  uint8_t sub_class;
  uint8_t protocol;
  uint8_t reserved;
  typename L::Handle interface_handle;
  uint32_t number_of_pipes;
  PipeInformationT<L> pipes[1];
};

template <class L>
struct UrbSelectConfigurationT {
  UrbHeaderT<L> hdr;
  // Null asks for the device to be unconfigured, and the interface record is not used then.
  typename L::template Ptr<uint8_t> configuration_descriptor;
  typename L::Handle configuration_handle;
  // The first record only; those of further interfaces follow, each where the one before ends.
  InterfaceInformationT<L> interface;
};

template <class L>
struct UrbSelectInterfaceT {
  UrbHeaderT<L> hdr;
  typename L::Handle configuration_handle;
  InterfaceInformationT<L> interface;
};

// ABORT_PIPE, the reset and clear-stall calls, the pipe I/O policy calls.
template <class L>
struct UrbPipeRequestT {
  UrbHeaderT<L> hdr;
  typename L::Handle pipe_handle;
  uint32_t reserved;
};

template <class L>
struct UrbFrameLengthControlT {
  UrbHeaderT<L> hdr;
};

template <class L>
struct UrbGetFrameLengthT {
  UrbHeaderT<L> hdr;
  uint32_t frame_length;
  uint32_t frame_number;
};

template <class L>
struct UrbSetFrameLengthT {
  UrbHeaderT<L> hdr;
  // Signed, since the change can shorten a frame as well as lengthen it.
  int32_t frame_length_delta;
};

template <class L>
struct UrbGetCurrentFrameNumberT {
  UrbHeaderT<L> hdr;
  uint32_t frame_number;
};

// The members every transfer shares, in every transfer structure; the
// handle is the pipe's for CONTROL, BULK_OR_INTERRUPT and ISOCH, reserved
// for the others. (Spelt out in each structure rather than inherited, so
// that each stays a standard-layout record whose offsets can be pinned.)
#define KSIM_URB_TRANSFER_MEMBERS(L)                   \
  UrbHeaderT<L> hdr;                                   \
  typename L::Handle pipe_handle;                      \
  uint32_t transfer_flags;                             \
  uint32_t transfer_buffer_length;                     \
  typename L::template Ptr<void> transfer_buffer;      \
  typename L::template Ptr<Mdl> transfer_buffer_mdl;   \
  typename L::template Ptr<void> urb_link;             \
  UrbHcdAreaT<L> hca

// The view to use before the function is known. It covers 128 bytes on x64 and 72 in the 32-bit
// layout, so check the URB's length against that first.
template <class L>
struct UrbTransferT {
  KSIM_URB_TRANSFER_MEMBERS(L);
};

template <class L>
struct UrbBulkOrInterruptTransferT {
  KSIM_URB_TRANSFER_MEMBERS(L);
};

// CONTROL_TRANSFER, and every descriptor, status, feature, configuration,
// interface, vendor and class request: the transfer members followed by
// eight bytes, which each function reads as its own fields.
template <class L>
struct UrbControlTransferT {
  KSIM_URB_TRANSFER_MEMBERS(L);
  uint8_t setup_packet[8];
};

// The last eight bytes mirror a setup packet: index and descriptor_type are bytes 2 and 3,
// together the little-endian wValue, and language_id is at byte 4, where wIndex goes.
template <class L>
struct UrbControlDescriptorRequestT {
  KSIM_URB_TRANSFER_MEMBERS(L);
  uint16_t reserved1;
  uint8_t index;
  uint8_t descriptor_type;
  uint16_t language_id;
  uint16_t reserved2;
};

// request, value and index sit where bRequest, wValue and wIndex do in a setup packet. The
// direction and the length are not here; they come from the transfer members.
template <class L>
struct UrbControlVendorOrClassRequestT {
  KSIM_URB_TRANSFER_MEMBERS(L);
  uint8_t request_type_reserved_bits;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint16_t reserved1;
};

// index is at byte 4 of the eight, as wIndex is. The engine reads GET_INTERFACE through this
// structure as well.
template <class L>
struct UrbControlGetStatusRequestT {
  KSIM_URB_TRANSFER_MEMBERS(L);
  uint8_t reserved1[4];
  uint16_t index;
  uint16_t reserved2;
};

template <class L>
struct UrbControlFeatureRequestT {
  KSIM_URB_TRANSFER_MEMBERS(L);
  uint16_t reserved0;
  uint16_t feature_selector;
  uint16_t index;
  uint16_t reserved1;
};

// timeout takes the place urb_link has elsewhere, so the members after it keep their offsets: on
// x64 it is at 56, padding follows, and hca is at 64 as in the other transfers.
template <class L>
struct UrbControlTransferExT {
  UrbHeaderT<L> hdr;
  typename L::Handle pipe_handle;
  uint32_t transfer_flags;
  uint32_t transfer_buffer_length;
  typename L::template Ptr<void> transfer_buffer;
  typename L::template Ptr<Mdl> transfer_buffer_mdl;
  uint32_t timeout;
  UrbHcdAreaT<L> hca;
  uint8_t setup_packet[8];
};

// Has no pointers, so its 12 bytes are the same in both layouts. The offset counts from the start
// of the transfer buffer.
struct IsoPacketDescriptor {
  uint32_t offset;
  uint32_t length;
  uint32_t status;
};

// The packet table starts 12 bytes after the common members, at 140 on x64 and 84 in the 32-bit
// layout. Three packets on x64 make a URB of 140 + 3 * 12 = 176 bytes.
template <class L>
struct UrbIsochTransferT {
  KSIM_URB_TRANSFER_MEMBERS(L);
  uint32_t start_frame;
  uint32_t number_of_packets;
  uint32_t error_count;
  IsoPacketDescriptor iso_packet[1];
};

#undef KSIM_URB_TRANSFER_MEMBERS

using UrbHeader = UrbHeaderT<Native>;
using PipeInformation = PipeInformationT<Native>;
using InterfaceInformation = InterfaceInformationT<Native>;
using UrbSelectConfiguration = UrbSelectConfigurationT<Native>;
using UrbSelectInterface = UrbSelectInterfaceT<Native>;
using UrbPipeRequest = UrbPipeRequestT<Native>;
using UrbGetCurrentFrameNumber = UrbGetCurrentFrameNumberT<Native>;
using UrbTransfer = UrbTransferT<Native>;
using UrbBulkOrInterruptTransfer = UrbBulkOrInterruptTransferT<Native>;
using UrbControlTransfer = UrbControlTransferT<Native>;
using UrbControlDescriptorRequest = UrbControlDescriptorRequestT<Native>;
using UrbControlVendorOrClassRequest = UrbControlVendorOrClassRequestT<Native>;
using UrbControlGetStatusRequest = UrbControlGetStatusRequestT<Native>;
using UrbControlFeatureRequest = UrbControlFeatureRequestT<Native>;
using UrbControlTransferEx = UrbControlTransferExT<Native>;
using UrbIsochTransfer = UrbIsochTransferT<Native>;

// The union drivers cast an URB pointer to.
union Urb {
  // Each member begins with this header, so the function can be read here whatever the URB is. A
  // URB may be smaller than the union: check hdr.length before reading through another member.
  UrbHeader hdr;
  UrbSelectConfiguration select_configuration;
  UrbSelectInterface select_interface;
  UrbPipeRequest pipe_request;
  UrbGetCurrentFrameNumber get_current_frame_number;
  UrbTransfer transfer;
  UrbBulkOrInterruptTransfer bulk;
  UrbControlTransfer control;
  UrbControlDescriptorRequest descriptor;
  UrbControlVendorOrClassRequest vendor;
  UrbControlGetStatusRequest get_status;
  UrbControlFeatureRequest feature;
  UrbIsochTransfer isoch;
};

// Whether a transfer moves its bytes from the device to the caller.
inline bool TransfersIn(const Urb* urb) { return (urb->transfer.transfer_flags & TransferFlags::kDirectionIn) != 0; }

// Where the pipe table of an interface record starts.
inline constexpr size_t kInterfacePipesAt = offsetof(InterfaceInformation, pipes);

// x64.
static_assert(sizeof(UrbHeader) == 24);
static_assert(offsetof(UrbHeader, usbd_device_handle) == 8);
static_assert(offsetof(UrbHeader, usbd_flags) == 16);
static_assert(sizeof(UrbHcdAreaT<Native>) == 64);
static_assert(sizeof(PipeInformation) == 24);
static_assert(offsetof(PipeInformation, pipe_type) == 4);
static_assert(offsetof(PipeInformation, pipe_handle) == 8);
static_assert(offsetof(PipeInformation, maximum_transfer_size) == 16);
static_assert(offsetof(InterfaceInformation, interface_handle) == 8);
static_assert(offsetof(InterfaceInformation, number_of_pipes) == 16);
// 8 + 8 + 4 = 20, then 4 bytes of padding, because a pipe record holds a 64-bit handle and needs
// 8-byte alignment.
static_assert(offsetof(InterfaceInformation, pipes) == 24);
static_assert(offsetof(UrbSelectConfiguration, configuration_descriptor) == 24);
static_assert(offsetof(UrbSelectConfiguration, configuration_handle) == 32);
static_assert(offsetof(UrbSelectConfiguration, interface) == 40);
static_assert(offsetof(UrbSelectInterface, interface) == 32);
static_assert(offsetof(UrbTransfer, pipe_handle) == 24);
static_assert(offsetof(UrbTransfer, transfer_flags) == 32);
static_assert(offsetof(UrbTransfer, transfer_buffer_length) == 36);
static_assert(offsetof(UrbTransfer, transfer_buffer) == 40);
static_assert(offsetof(UrbTransfer, transfer_buffer_mdl) == 48);
static_assert(offsetof(UrbTransfer, hca) == 64);
static_assert(sizeof(UrbTransfer) == 128);
static_assert(offsetof(UrbControlTransfer, setup_packet) == 128);
static_assert(offsetof(UrbControlDescriptorRequest, index) == 130);
static_assert(offsetof(UrbControlDescriptorRequest, descriptor_type) == 131);
static_assert(offsetof(UrbControlVendorOrClassRequest, request) == 129);
static_assert(offsetof(UrbControlVendorOrClassRequest, value) == 130);
static_assert(offsetof(UrbControlVendorOrClassRequest, index) == 132);
static_assert(offsetof(UrbControlTransferEx, timeout) == 56);
static_assert(offsetof(UrbControlTransferEx, hca) == 64);
static_assert(offsetof(UrbIsochTransfer, start_frame) == 128);
static_assert(offsetof(UrbIsochTransfer, iso_packet) == 140);

// 32-bit.
static_assert(sizeof(UrbHeaderT<Wire32>) == 16);
static_assert(offsetof(UrbHeaderT<Wire32>, usbd_flags) == 12);
static_assert(sizeof(UrbHcdAreaT<Wire32>) == 32);
static_assert(sizeof(PipeInformationT<Wire32>) == 20);
static_assert(offsetof(PipeInformationT<Wire32>, pipe_handle) == 8);
static_assert(offsetof(InterfaceInformationT<Wire32>, number_of_pipes) == 12);
// 8 + 4 + 4 with no padding, as nothing in this layout is wider than 4 bytes.
static_assert(offsetof(InterfaceInformationT<Wire32>, pipes) == 16);
static_assert(offsetof(UrbSelectConfigurationT<Wire32>, interface) == 24);
static_assert(offsetof(UrbSelectInterfaceT<Wire32>, interface) == 20);
static_assert(offsetof(UrbTransferT<Wire32>, transfer_buffer) == 28);
static_assert(offsetof(UrbTransferT<Wire32>, hca) == 40);
static_assert(sizeof(UrbTransferT<Wire32>) == 72);
static_assert(offsetof(UrbControlTransferT<Wire32>, setup_packet) == 72);
static_assert(offsetof(UrbIsochTransferT<Wire32>, iso_packet) == 84);

}  // namespace usb
}  // namespace ksim
