/*
 * Converts USB request blocks (URBs) between the native layout and the 32-bit wire layout, in
 * which pointers and handles are narrower. A caller first asks WidenedUrbSize or NarrowedUrbSize
 * how long the result will be, then passes that size with an output buffer to WidenUrb or
 * NarrowUrb, because the size also becomes the length in the new header. Sizing and converting
 * walk the interface records with the same ForEachInterface, so they agree on which records and
 * pipes count. All reads and writes of URB memory go through Load and Store, which clip at the
 * buffer's end, so a short URB reads as zeros and a short output is cut off.
 */
#include "drivers/kesmet/Records32.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/UrbSizes.h"

namespace kesmet {
namespace {

using namespace ksim::usb;

// A structure read from `at` in a buffer of `length` bytes; what lies past
// the end reads as zeros.
template <class S>
S Load(const uint8_t* base, uint32_t length, uint32_t at) {
  // Copying into a local also frees the callers from alignment: a record may start at any offset
  // in the buffer.
  S s;
  memset(&s, 0, sizeof(s));
  if (at < length) memcpy(&s, base + at, std::min<uint32_t>(sizeof(S), length - at));
  return s;
}

// Writes what fits of `s` at `at`.
template <class S>
void Store(uint8_t* base, uint32_t size, uint32_t at, const S& s, uint32_t bytes = sizeof(S)) {
  // Nothing is written when `at` is at or past the end. `bytes` must not exceed sizeof(S); callers
  // pass less to write only the head of a structure that ends in an array.
  if (at < size) memcpy(base + at, &s, std::min<uint32_t>(bytes, size - at));
}

// Raw and Set let one conversion body serve both directions: a member that is a pointer in one
// layout and an integer in the other passes through a 64-bit value.
uint64_t Raw(uint32_t value) { return value; }
uint64_t Raw(uint64_t value) { return value; }
template <class T>
uint64_t Raw(T* pointer) {
  return reinterpret_cast<uintptr_t>(pointer);
}
// Narrowing keeps the low 32 bits only. Widening extends with zeros, so 0x80001000 stays
// 0x80001000 and is not sign-extended.
void Set(uint32_t& to, uint64_t value) { to = static_cast<uint32_t>(value); }
void Set(uint64_t& to, uint64_t value) { to = value; }
template <class T>
void Set(T*& to, uint64_t value) {
  to = reinterpret_cast<T*>(static_cast<uintptr_t>(value));
}

template <class L>
uint32_t PipesOffset() {
  // The offset of the pipes rather than the structure's size, so that an interface without any
  // pipes still counts as a whole record.
  return offsetof(InterfaceInformationT<L>, pipes);
}

// One interface record of an URB: where it starts, how long the sender
// says it is and how many pipes its Length makes room for inside the URB
// (a caller leaves the number of pipes for the bus driver to fill).
struct InterfaceSpan {
  uint32_t at;
  uint32_t length;
  uint32_t pipes;
};

// Walks the interface records from `at` while they lie inside `length`;
// `visit` returns false to stop.
template <class L, class Visit>
void ForEachInterface(const uint8_t* urb, uint32_t length, uint32_t at, Visit visit) {
  // A record whose head does not fit completely inside the URB is not visited.
  const uint32_t head = PipesOffset<L>();
  while (at + head <= length) {
    auto info = Load<InterfaceInformationT<L>>(urb, length, at);
    // Also keeps the walk finite: a length of zero would leave `at` where it is for ever.
    if (info.length < head) return;
    // Only whole pipes count, and only those inside the URB. With a 16-byte head and 20-byte
    // pipes, a length of 56 gives (56 - 16) / 20 = 2 pipes; if just 40 bytes of the URB remain, it
    // gives 1.
    uint32_t room = (std::min<uint32_t>(info.length, length - at) - head) / sizeof(PipeInformationT<L>);
    InterfaceSpan span{at, info.length, room};
    if (!visit(span)) return;
    // Advances by the sender's length, not the clipped one, so a record that claims more than the
    // URB holds is the last one visited.
    at += info.length;
  }
}

template <class L>
void CountInterfaces(const uint8_t* urb, uint32_t length, uint32_t at, uint32_t* interfaces,
                     uint32_t* pipes) {
  *interfaces = 0;
  *pipes = 0;
  ForEachInterface<L>(urb, length, at, [&](const InterfaceSpan& span) {
    ++*interfaces;
    *pipes += span.pipes;
    return true;
  });
}

// The other layout's size of an URB in layout `F`.
template <class F>
uint32_t OtherSize(const uint8_t* urb, uint32_t length, bool widen) {
  // Zero means there is not even a header to convert. An output size of zero in turn makes Store
  // write nothing.
  if (length < sizeof(UrbHeaderT<F>)) return 0;
  auto header = Load<UrbHeaderT<F>>(urb, length, 0);
  uint32_t interfaces = 0;
  uint32_t pipes = 0;
  if (header.function == UrbFunction::kSelectConfiguration) {
    CountInterfaces<F>(urb, length, offsetof(UrbSelectConfigurationT<F>, interface), &interfaces,
                       &pipes);
  } else if (header.function == UrbFunction::kSelectInterface) {
    CountInterfaces<F>(urb, length, offsetof(UrbSelectInterfaceT<F>, interface), &interfaces,
                       &pipes);
    // An interface selection carries one interface, and UrbGrowth adds exactly one interface head
    // for it whatever is passed here.
    interfaces = 1;
  }
  uint32_t added = 0;
  UrbGrowth(header.function, interfaces, pipes, &added);
  if (widen) return length + added;
  // The subtraction is unsigned, so an URB no longer than the difference would wrap round to a
  // huge size; it gets the size of a bare wire header instead.
  return length > added ? length - added : sizeof(UrbHeaderT<Wire32>);
}

// Converts one URB from layout F to layout T. Input and output must not overlap: when widening,
// the larger head is written before the interface records or packets behind it are read. Output
// bytes that no Store reaches keep what the caller had there.
template <class F, class T>
class Converter {
 public:
  Converter(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t size,
            CHandleSource* handles)
      : in_(in), length_(length), out_(out), size_(size), handles_(handles) {}

  // Picks the conversion by the function code in the header. Each case builds a zeroed structure
  // in the target layout and copies member by member, since the offsets differ between the layouts
  // and a block copy would misplace everything behind the first pointer.
  void Run() {
    auto header = Load<UrbHeaderT<F>>(in_, length_, 0);
    uint16_t f = header.function;
    switch (f) {
      case UrbFunction::kSelectConfiguration:
        return SelectConfiguration();
      case UrbFunction::kSelectInterface:
        return SelectInterface();
      case UrbFunction::kAbortPipe:
      case UrbFunction::kSyncResetPipeAndClearStall:
      case UrbFunction::kSyncResetPipe:
      case UrbFunction::kSyncClearStall:
      case UrbFunction::kSetPipeIoPolicy:
      case UrbFunction::kGetPipeIoPolicy: {
        auto a = Load<UrbPipeRequestT<F>>(in_, length_, 0);
        UrbPipeRequestT<T> b{};
        b.hdr = Header(a.hdr);
        Set(b.pipe_handle, Pipe(a.pipe_handle));
        b.reserved = a.reserved;
        return Store(out_, size_, 0, b);
      }
      case UrbFunction::kTakeFrameLengthControl:
      case UrbFunction::kReleaseFrameLengthControl:
        return Store(out_, size_, 0, Header(header));
      case UrbFunction::kGetFrameLength: {
        auto a = Load<UrbGetFrameLengthT<F>>(in_, length_, 0);
        UrbGetFrameLengthT<T> b{};
        b.hdr = Header(a.hdr);
        b.frame_length = a.frame_length;
        b.frame_number = a.frame_number;
        return Store(out_, size_, 0, b);
      }
      case UrbFunction::kSetFrameLength: {
        auto a = Load<UrbSetFrameLengthT<F>>(in_, length_, 0);
        UrbSetFrameLengthT<T> b{};
        b.hdr = Header(a.hdr);
        b.frame_length_delta = a.frame_length_delta;
        return Store(out_, size_, 0, b);
      }
      case UrbFunction::kGetCurrentFrameNumber: {
        auto a = Load<UrbGetCurrentFrameNumberT<F>>(in_, length_, 0);
        UrbGetCurrentFrameNumberT<T> b{};
        b.hdr = Header(a.hdr);
        b.frame_number = a.frame_number;
        return Store(out_, size_, 0, b);
      }
      case UrbFunction::kIsochTransfer:
        return Isochronous();
      // Kept apart from the other control transfers because this structure has a timeout and no
      // URB link, so Transfer does not fit it.
      case UrbFunction::kControlTransferEx: {
        auto a = Load<UrbControlTransferExT<F>>(in_, length_, 0);
        UrbControlTransferExT<T> b{};
        b.hdr = Header(a.hdr);
        Set(b.pipe_handle, Pipe(a.pipe_handle));
        b.transfer_flags = a.transfer_flags;
        b.transfer_buffer_length = a.transfer_buffer_length;
        Set(b.transfer_buffer, Raw(a.transfer_buffer));
        Set(b.transfer_buffer_mdl, Raw(a.transfer_buffer_mdl));
        b.timeout = a.timeout;
        HostArea(a.hca, b.hca);
        memcpy(b.setup_packet, a.setup_packet, sizeof(b.setup_packet));
        return Store(out_, size_, 0, b);
      }
      default:
        if (UrbHasTransferBuffer(f)) {
          // Bulk and the control family: the transfer members, then the
          // eight bytes each reads as its own (bulk has none).
          auto a = Load<UrbControlTransferT<F>>(in_, length_, 0);
          UrbControlTransferT<T> b{};
          Transfer(a, b);
          memcpy(b.setup_packet, a.setup_packet, sizeof(b.setup_packet));
          // For a bulk transfer the eight bytes loaded as a setup packet are whatever follows its
          // structure, so the write stops at the bulk structure's size.
          return Store(out_, size_, 0, b,
                       f == UrbFunction::kBulkOrInterruptTransfer
                           ? sizeof(UrbBulkOrInterruptTransferT<T>)
                           : sizeof(UrbControlTransferT<T>));
        }
        // No member rules: only the header goes across.
        return Store(out_, size_, 0, Header(header));
    }
  }

 private:
  uint64_t Pipe(uint64_t raw) {
    // With a handle source, which only widening can have, the low 32 bits are a key to look up the
    // full handle. Without one the value passes through, and Set cuts it to the target's width.
    // The lookup is also made for the pipe entries of a selection, whatever the sender left in
    // them.
    return handles_ ? handles_->PipeHandle(static_cast<uint32_t>(raw)) : raw;
  }

  UrbHeaderT<T> Header(const UrbHeaderT<F>& a) {
    UrbHeaderT<T> b{};
    // The length describes the new URB, so it comes from the output size and not from the input's
    // header. The field has 16 bits; a larger size would be cut.
    b.length = static_cast<uint16_t>(size_);
    b.function = a.function;
    b.status = a.status;
    Set(b.usbd_device_handle, Raw(a.usbd_device_handle));
    b.usbd_flags = a.usbd_flags;
    return b;
  }

  void HostArea(const UrbHcdAreaT<F>& a, UrbHcdAreaT<T>& b) {
    for (int i = 0; i < 8; ++i) Set(b.reserved8[i], Raw(a.reserved8[i]));
  }

  template <class A, class B>
  void Transfer(const A& a, B& b) {
    b.hdr = Header(a.hdr);
    Set(b.pipe_handle, Pipe(a.pipe_handle));
    b.transfer_flags = a.transfer_flags;
    b.transfer_buffer_length = a.transfer_buffer_length;
    Set(b.transfer_buffer, Raw(a.transfer_buffer));
    Set(b.transfer_buffer_mdl, Raw(a.transfer_buffer_mdl));
    Set(b.urb_link, Raw(a.urb_link));
    HostArea(a.hca, b.hca);
  }

  // Converts the fixed part, then the packet descriptors, which have the same form in both layouts
  // and only move to another offset.
  void Isochronous() {
    auto a = Load<UrbIsochTransferT<F>>(in_, length_, 0);
    UrbIsochTransferT<T> b{};
    Transfer(a, b);
    b.start_frame = a.start_frame;
    b.error_count = a.error_count;
    const uint32_t from = offsetof(UrbIsochTransferT<F>, iso_packet);
    const uint32_t to = offsetof(UrbIsochTransferT<T>, iso_packet);
    // How many whole descriptors the input really holds; the check keeps the unsigned subtraction
    // from wrapping on an URB that ends before them.
    uint32_t room = length_ > from ? (length_ - from) / sizeof(IsoPacketDescriptor) : 0;
    b.number_of_packets = a.number_of_packets;
    // Stops at the packet array, so an URB without packets does not get a blank descriptor behind
    // its head.
    Store(out_, size_, 0, b, to);
    // The sender's count is limited to what is there: 4 packets announced with room for 2 copies
    // 2, while number_of_packets still says 4.
    uint32_t packets = std::min<uint32_t>(a.number_of_packets, room);
    for (uint32_t i = 0; i < packets; ++i) {
      auto packet = Load<IsoPacketDescriptor>(in_, length_, from + i * sizeof(IsoPacketDescriptor));
      Store(out_, size_, to + i * sizeof(IsoPacketDescriptor), packet);
    }
  }

  // The interface records from `from` in the input, written compactly from
  // `to` in the output.
  void Interfaces(uint32_t from, uint32_t to) {
    ForEachInterface<F>(in_, length_, from, [&](const InterfaceSpan& span) {
      auto a = Load<InterfaceInformationT<F>>(in_, length_, span.at);
      InterfaceInformationT<T> b{};
      // The length is computed anew for the target layout and drops trailing bytes that make no
      // whole pipe. With a 24-byte head and 24-byte pipes, two pipes give 24 + 2 * 24 = 72, where
      // a wire record of 16 + 2 * 20 has 56.
      b.length = static_cast<uint16_t>(PipesOffset<T>() + span.pipes * sizeof(PipeInformationT<T>));
      b.interface_number = a.interface_number;
      b.alternate_setting = a.alternate_setting;
      b.klass = a.klass;
      b.sub_class = a.sub_class;
      b.protocol = a.protocol;
      b.reserved = a.reserved;
      Set(b.interface_handle, Raw(a.interface_handle));
      // Copied as it stands and not used as the loop's bound: in a request it may not be filled in
      // yet, so the room in the record decides how many pipes are converted.
      b.number_of_pipes = a.number_of_pipes;
      Store(out_, size_, to, b, PipesOffset<T>());
      for (uint32_t i = 0; i < span.pipes; ++i) {
        auto p = Load<PipeInformationT<F>>(in_, length_,
                                           span.at + PipesOffset<F>() + i * sizeof(PipeInformationT<F>));
        PipeInformationT<T> q{};
        q.maximum_packet_size = p.maximum_packet_size;
        q.endpoint_address = p.endpoint_address;
        q.interval = p.interval;
        q.pipe_type = p.pipe_type;
        Set(q.pipe_handle, Pipe(p.pipe_handle));
        q.maximum_transfer_size = p.maximum_transfer_size;
        q.pipe_flags = p.pipe_flags;
        Store(out_, size_, to + PipesOffset<T>() + i * sizeof(PipeInformationT<T>), q);
      }
      // The next record follows directly, at the position its predecessor's new length gives; the
      // walk ends once the output is full.
      to += b.length;
      return to < size_;
    });
  }

  void SelectConfiguration() {
    auto a = Load<UrbSelectConfigurationT<F>>(in_, length_, 0);
    UrbSelectConfigurationT<T> b{};
    b.hdr = Header(a.hdr);
    // Only the pointer's value goes across; the descriptor it points to is not read here.
    Set(b.configuration_descriptor, Raw(a.configuration_descriptor));
    Set(b.configuration_handle, Raw(a.configuration_handle));
    Store(out_, size_, 0, b, offsetof(UrbSelectConfigurationT<T>, interface));
    Interfaces(offsetof(UrbSelectConfigurationT<F>, interface),
               offsetof(UrbSelectConfigurationT<T>, interface));
  }

  void SelectInterface() {
    auto a = Load<UrbSelectInterfaceT<F>>(in_, length_, 0);
    UrbSelectInterfaceT<T> b{};
    b.hdr = Header(a.hdr);
    // A widened selection names the configuration the device has now.
    Set(b.configuration_handle,
        handles_ ? handles_->ConfigurationHandle() : Raw(a.configuration_handle));
    Store(out_, size_, 0, b, offsetof(UrbSelectInterfaceT<T>, interface));
    Interfaces(offsetof(UrbSelectInterfaceT<F>, interface), offsetof(UrbSelectInterfaceT<T>, interface));
  }

  const uint8_t* in_;
  uint32_t length_;
  uint8_t* out_;
  uint32_t size_;
  CHandleSource* handles_;
};

}  // namespace

// Computes how many bytes an URB gains from wire to native layout; narrowing subtracts the same
// number. `interfaces` matters only for a configuration selection and `pipes` only for the two
// selections. `*added` is set on every path, also when the result is false.
bool UrbGrowth(uint16_t function, uint32_t interfaces, uint32_t pipes, uint32_t* added) {
  // If a pipe takes 20 bytes on the wire and 24 native, and an interface head 16 and 24, one
  // interface with two pipes adds 8 + 2 * 4 = 16 bytes, besides the growth of the part before the
  // interfaces.
  constexpr uint32_t kPipe = sizeof(PipeInformation) - sizeof(PipeInformationT<Wire32>);
  constexpr uint32_t kInterface = offsetof(InterfaceInformation, pipes) -
                                  offsetof(InterfaceInformationT<Wire32>, pipes);
  if (function == UrbFunction::kSelectConfiguration) {
    *added = offsetof(UrbSelectConfiguration, interface) -
             offsetof(UrbSelectConfigurationT<Wire32>, interface) + kInterface * interfaces +
             kPipe * pipes;
    return true;
  }
  if (function == UrbFunction::kSelectInterface) {
    *added = offsetof(UrbSelectInterface, interface) -
             offsetof(UrbSelectInterfaceT<Wire32>, interface) + kInterface + kPipe * pipes;
    return true;
  }
  size_t native = UrbSize(function, UrbLayout::kNative, {}, 1);
  size_t wire = UrbSize(function, UrbLayout::kWire32, {}, 1);
  *added = static_cast<uint32_t>(native - wire);
  // False when the size table has no native size for this function.
  return native != 0;
}

uint32_t WidenedUrbSize(const uint8_t* urb, uint32_t length) {
  return OtherSize<Wire32>(urb, length, true);
}

uint32_t NarrowedUrbSize(const uint8_t* urb, uint32_t length) {
  return OtherSize<Native>(urb, length, false);
}

void WidenUrb(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t size,
              CHandleSource* handles) {
  Converter<Wire32, Native>(in, length, out, size, handles).Run();
}

// Narrowing needs no handle source: pipe and configuration handles keep their low 32 bits.
void NarrowUrb(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t size) {
  Converter<Native, Wire32>(in, length, out, size, nullptr).Run();
}

}  // namespace kesmet
