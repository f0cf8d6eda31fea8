/*
 * Works out how many bytes a URB of a given function takes in the native or the 32-bit layout.
 * Both layouts run through the same templates, so one switch over the function codes serves them
 * and only the structures' member sizes differ. UrbSize picks the layout. SizeOf adds up the
 * variable tails (interfaces with their pipes, isochronous packets) and chooses the structure,
 * with InterfaceSize giving one interface record. Nothing is stored between calls.
 */
#include "platform/kernel/usb/UrbSizes.h"

#include "platform/kernel/usb/Urb.h"

namespace ksim {
namespace usb {
namespace {

template <class L>
size_t InterfaceSize(uint32_t pipes) {
  // Counted from the offset of the pipe array, not from sizeof, so that zero pipes gives the bare
  // header. Two native pipes make 24 + 2 * 24 = 72 bytes.
  return offsetof(InterfaceInformationT<L>, pipes) + pipes * sizeof(PipeInformationT<L>);
}

template <class L>
size_t SizeOf(uint16_t function, std::span<const uint32_t> pipes_per_interface,
              uint32_t iso_packets) {
  size_t interfaces = 0;
  // The selection functions add this sum to their fixed part. Native SELECT_CONFIGURATION with {3,
  // 3} is 40 + 2 * (24 + 3 * 24) = 232 bytes.
  for (uint32_t pipes : pipes_per_interface) interfaces += InterfaceSize<L>(pipes);
  // With no interfaces given, one without pipes is still counted, which makes a native
  // SELECT_CONFIGURATION 40 + 24 = 64 bytes.
  if (pipes_per_interface.empty()) interfaces = InterfaceSize<L>(0);
  switch (function) {
    case UrbFunction::kSelectConfiguration:
      return offsetof(UrbSelectConfigurationT<L>, interface) + interfaces;
    case UrbFunction::kSelectInterface:
      // The sum covers the whole span, so a caller passes exactly one entry here; a second one
      // would be added to the size.
      return offsetof(UrbSelectInterfaceT<L>, interface) + interfaces;
    case UrbFunction::kAbortPipe:
    case UrbFunction::kSyncResetPipeAndClearStall:
    case UrbFunction::kSyncResetPipe:
    case UrbFunction::kSyncClearStall:
    case UrbFunction::kSetPipeIoPolicy:
    case UrbFunction::kGetPipeIoPolicy:
      return sizeof(UrbPipeRequestT<L>);
    case UrbFunction::kTakeFrameLengthControl:
    case UrbFunction::kReleaseFrameLengthControl:
      return sizeof(UrbFrameLengthControlT<L>);
    case UrbFunction::kGetFrameLength:
      return sizeof(UrbGetFrameLengthT<L>);
    case UrbFunction::kSetFrameLength:
      return sizeof(UrbSetFrameLengthT<L>);
    case UrbFunction::kGetCurrentFrameNumber:
      return sizeof(UrbGetCurrentFrameNumberT<L>);
    case UrbFunction::kBulkOrInterruptTransfer:
      return sizeof(UrbBulkOrInterruptTransferT<L>);
    case UrbFunction::kIsochTransfer:
      // Zero packets are sized as one: natively 140 + 12 = 152 bytes for both 0 and 1.
      return offsetof(UrbIsochTransferT<L>, iso_packet) +
             (iso_packets ? iso_packets : 1) * sizeof(IsoPacketDescriptor);
    case UrbFunction::kControlTransferEx:
      return sizeof(UrbControlTransferExT<L>);
    case UrbFunction::kControlTransfer:
    case UrbFunction::kGetDescriptorFromDevice:
    case UrbFunction::kSetDescriptorToDevice:
    case UrbFunction::kSetFeatureToDevice:
    case UrbFunction::kSetFeatureToInterface:
    case UrbFunction::kSetFeatureToEndpoint:
    case UrbFunction::kClearFeatureToDevice:
    case UrbFunction::kClearFeatureToInterface:
    case UrbFunction::kClearFeatureToEndpoint:
    case UrbFunction::kGetStatusFromDevice:
    case UrbFunction::kGetStatusFromInterface:
    case UrbFunction::kGetStatusFromEndpoint:
    case UrbFunction::kVendorDevice:
    case UrbFunction::kVendorInterface:
    case UrbFunction::kVendorEndpoint:
    case UrbFunction::kClassDevice:
    case UrbFunction::kClassInterface:
    case UrbFunction::kClassEndpoint:
    case UrbFunction::kClassOther:
    case UrbFunction::kVendorOther:
    case UrbFunction::kGetStatusFromOther:
    case UrbFunction::kClearFeatureToOther:
    case UrbFunction::kSetFeatureToOther:
    case UrbFunction::kGetDescriptorFromEndpoint:
    case UrbFunction::kSetDescriptorToEndpoint:
    case UrbFunction::kGetConfiguration:
    case UrbFunction::kGetInterface:
    case UrbFunction::kGetDescriptorFromInterface:
    case UrbFunction::kSetDescriptorToInterface:
    case UrbFunction::kGetMsFeatureDescriptor:
      // Every one of these is the transfer members and eight bytes.
      static_assert(sizeof(UrbControlDescriptorRequestT<L>) == sizeof(UrbControlTransferT<L>));
      static_assert(sizeof(UrbControlVendorOrClassRequestT<L>) == sizeof(UrbControlTransferT<L>));
      static_assert(sizeof(UrbControlGetStatusRequestT<L>) == sizeof(UrbControlTransferT<L>));
      static_assert(sizeof(UrbControlFeatureRequestT<L>) == sizeof(UrbControlTransferT<L>));
      return sizeof(UrbControlTransferT<L>);
    default:
      return 0;
  }
}

}  // namespace

size_t UrbSize(uint16_t function, UrbLayout layout, std::span<const uint32_t> pipes_per_interface,
               uint32_t iso_packets) {
  return layout == UrbLayout::kNative ? SizeOf<Native>(function, pipes_per_interface, iso_packets)
                                      : SizeOf<Wire32>(function, pipes_per_interface, iso_packets);
}

bool UrbHasTransferBuffer(uint16_t function) {
  // The control family is recognised by its size: SizeOf answers sizeof(UrbControlTransfer) for
  // it, so its codes need no second list. A function added to the switch with a structure of that
  // same size would therefore count as having a transfer buffer too.
  return function == UrbFunction::kBulkOrInterruptTransfer ||
         SizeOf<Native>(function, {}, 1) == sizeof(UrbControlTransfer);
}

size_t InterfaceInformationSize(UrbLayout layout, uint32_t pipes) {
  return layout == UrbLayout::kNative ? InterfaceSize<Native>(pipes) : InterfaceSize<Wire32>(pipes);
}

}  // namespace usb
}  // namespace ksim
