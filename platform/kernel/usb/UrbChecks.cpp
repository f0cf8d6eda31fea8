/*
 * Decides from raw bytes whether a request may run, in either pointer layout, and returns the
 * first reason against it. Structures are copied out before use, since the input may be unaligned
 * or shorter than they are. The checks go from the header outwards, so that a length is proven
 * before later ones rely on it.
 */
#include "platform/kernel/usb/UrbChecks.h"

#include <cstddef>
#include <cstring>

#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/UrbSizes.h"

namespace ksim {
namespace usb {
namespace {

// Bytes past `length` read as zero, so a field the URB is too short to hold looks like a null
// pointer or a zero count.
template <class S>
S Load(const uint8_t* data, uint32_t length) {
  S s;
  memset(&s, 0, sizeof(s));
  memcpy(&s, data, length < sizeof(S) ? length : sizeof(S));
  return s;
}

template <class L>
const char* Refusal(const uint8_t* data, uint32_t length, uint32_t max_transfer) {
  if (length < sizeof(UrbHeaderT<L>)) return "truncated URB";
  const auto header = Load<UrbHeaderT<L>>(data, length);
  const uint32_t urb = header.length;
  if (urb < sizeof(UrbHeaderT<L>) || urb > length) return "URB length outside the record";
  const uint8_t* follows = data + urb;
  const uint32_t follows_length = length - urb;
  const uint16_t f = header.function;
  if (f == UrbFunction::kSelectConfiguration) {
    const auto select = Load<UrbSelectConfigurationT<L>>(data, urb);
    if (!select.configuration_descriptor) return nullptr;
    // The device reads the descriptor as long as it says it is.
    if (follows_length < 9 || static_cast<uint32_t>(follows[2] | follows[3] << 8) > follows_length) {
      return "configuration descriptor past the record";
    }
    return nullptr;
  }
  const bool isochronous = f == UrbFunction::kIsochTransfer;
  if (!isochronous && f != UrbFunction::kControlTransferEx && !UrbHasTransferBuffer(f)) return nullptr;
  if (urb < sizeof(UrbTransferT<L>)) return "truncated URB";
  const auto transfer = Load<UrbTransferT<L>>(data, urb);
  const uint32_t total = transfer.transfer_buffer_length;
  if (total > max_transfer) return "transfer length above the limit";
  // A URB that comes with nothing after it passes here; otherwise what follows must cover the
  // transfer.
  if ((transfer.transfer_buffer || transfer.transfer_buffer_mdl) && follows_length != 0 &&
      follows_length < total) {
    return "transfer length past the buffer";
  }
  if (!isochronous) return nullptr;
  const uint32_t head = offsetof(UrbIsochTransferT<L>, iso_packet);
  const auto iso = Load<UrbIsochTransferT<L>>(data, urb);
  const uint32_t packets = iso.number_of_packets;
  // urb < head has to come before the unsigned subtraction. On x64 a 176-byte URB has room for
  // (176 - 140) / 12 = 3 packets.
  if (packets == 0 || urb < head || packets > (urb - head) / sizeof(IsoPacketDescriptor)) {
    return "isochronous packets past the URB";
  }
  const bool in = (transfer.transfer_flags & TransferFlags::kDirectionIn) != 0;
  for (uint32_t i = 0; i < packets; ++i) {
    IsoPacketDescriptor packet;
    memcpy(&packet, data + head + i * sizeof(packet), sizeof(packet));
    // Testing the offset first keeps total - offset from wrapping. With a total of 1000, an OUT
    // packet at 900 of length 200 is refused, as 200 > 100.
    if (packet.offset > total || (!in && packet.length > total - packet.offset)) {
      return "isochronous packet past its buffer";
    }
  }
  return nullptr;
}

}  // namespace

const char* UrbRefusal(const uint8_t* data, uint32_t length, bool x64, uint32_t max_transfer) {
  return x64 ? Refusal<Native>(data, length, max_transfer) : Refusal<Wire32>(data, length, max_transfer);
}

}  // namespace usb
}  // namespace ksim
