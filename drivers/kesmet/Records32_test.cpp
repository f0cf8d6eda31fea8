// URBs of 32-bit senders: the growth of every function into the 64-bit
// layout, and conversions that keep every member and find full pipe
// handles again by their low halves.

#include <gmock/gmock.h>

#include <cstring>
#include <map>
#include <vector>

#include "drivers/kesmet/Records32.h"
#include "platform/kernel/usb/Urb.h"

namespace kesmet {
namespace {

using namespace ksim::usb;

TEST(Records32Test, EachFunctionGrowsByTheTablesBytes) {
  struct Row {
    std::vector<uint16_t> functions;
    uint32_t added;
    bool known;
  } rows[] = {
      {{2, 30, 48, 49, 51, 52}, 16, true},
      {{3, 4, 5}, 8, true},
      {{6, 7}, 12, true},
      {{8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 23, 24, 25, 26, 27, 28, 31, 32, 33, 34,
        35, 36, 37, 38, 39, 40, 41, 42, 50},
       56,
       true},
      {{22, 29, 43, 44, 45, 46, 47, 53, 60}, 0, false},
  };
  for (const Row& row : rows) {
    for (uint16_t f : row.functions) {
      SCOPED_TRACE(f);
      // Starts at 99 so that the check for 0 in the unknown row shows that UrbGrowth writes
      // `added` even when it returns false. The two selections, whose growth depends on counts,
      // are left out of the table and checked after the loop.
      uint32_t added = 99;
      EXPECT_EQ(UrbGrowth(f, 0, 0, &added), row.known);
      EXPECT_EQ(added, row.added);
    }
  }
  uint32_t added = 0;
  // 16, plus 8 per interface and 4 per pipe; 20 plus 4 per pipe.
  EXPECT_TRUE(UrbGrowth(UrbFunction::kSelectConfiguration, 2, 6, &added));
  // 16 + 2 * 8 + 6 * 4 = 56: the pipe count is the total over both interfaces, not the count of
  // each.
  EXPECT_EQ(added, 56u);
  EXPECT_TRUE(UrbGrowth(UrbFunction::kSelectInterface, 1, 3, &added));
  // 20 + 3 * 4 = 32; the one interface is already part of the 20.
  EXPECT_EQ(added, 32u);
}

// A selection as a 32-bit sender writes it: `interfaces` interfaces of
// `pipes` pipes each.
std::vector<uint8_t> Selection32(uint32_t interfaces, uint32_t pipes) {
  // Sizes are built from offsetof because the structures embed a first interface and a first pipe;
  // sizeof would count those twice.
  const uint32_t head = offsetof(UrbSelectConfigurationT<Wire32>, interface);
  const uint32_t one = offsetof(InterfaceInformationT<Wire32>, pipes) + pipes * sizeof(PipeInformationT<Wire32>);
  std::vector<uint8_t> urb(head + interfaces * one, 0);
  UrbSelectConfigurationT<Wire32> select{};
  select.hdr.length = static_cast<uint16_t>(urb.size());
  select.hdr.function = UrbFunction::kSelectConfiguration;
  select.configuration_descriptor = 0x1000;
  // Only the bytes before the embedded interface are copied; the loop writes the interfaces
  // themselves, the first included.
  memcpy(urb.data(), &select, head);
  for (uint32_t i = 0; i < interfaces; ++i) {
    InterfaceInformationT<Wire32> info{};
    info.length = static_cast<uint16_t>(one);
    info.interface_number = static_cast<uint8_t>(i);
    info.number_of_pipes = pipes;
    memcpy(urb.data() + head + i * one, &info, offsetof(InterfaceInformationT<Wire32>, pipes));
    for (uint32_t p = 0; p < pipes; ++p) {
      PipeInformationT<Wire32> pipe{};
      pipe.endpoint_address = static_cast<uint8_t>(0x81 + p);
      pipe.maximum_transfer_size = 4096 + p;
      // Gives every pipe of the selection its own handle: interface 0 has 0x100, 0x101 and 0x102,
      // interface 1 has 0x200, 0x201 and 0x202.
      pipe.pipe_handle = 0x100 * (i + 1) + p;
      memcpy(urb.data() + head + i * one + offsetof(InterfaceInformationT<Wire32>, pipes) +
                 p * sizeof(PipeInformationT<Wire32>),
             &pipe, sizeof(pipe));
    }
  }
  return urb;
}

class Handles : public CHandleSource {
 public:
  // A miss gives back `low`, as CHandleSource asks, so a test only has to enter the handles it
  // wants widened to something else.
  uint64_t PipeHandle(uint32_t low) override {
    auto it = full_.find(low);
    return it == full_.end() ? low : it->second;
  }
  uint64_t ConfigurationHandle() override { return 0xC0F1000000000001ull; }
  std::map<uint32_t, uint64_t> full_;
};

TEST(Records32Test, ASelectionOfTwoInterfacesOfThreePipesGrowsBy56AndComesBackWhole) {
  std::vector<uint8_t> narrow = Selection32(2, 3);
  const uint32_t size = WidenedUrbSize(narrow.data(), static_cast<uint32_t>(narrow.size()));
  EXPECT_EQ(size, narrow.size() + 56);
  Handles handles;
  // Only one of the six handles gets a full form, so one conversion shows both a handle that is
  // found and, with 0x202, one that is merely zero-extended.
  handles.full_[0x201] = 0xF00D000100000201ull;
  std::vector<uint8_t> wide(size, 0);
  WidenUrb(narrow.data(), static_cast<uint32_t>(narrow.size()), wide.data(), size, &handles);
  const auto* select = reinterpret_cast<const UrbSelectConfiguration*>(wide.data());
  EXPECT_EQ(select->hdr.length, size);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(select->configuration_descriptor), 0x1000u);
  // The second interface is reached through the first one's Length, so this also fails if WidenUrb
  // leaves that Length at its 32-bit value.
  const auto* second = reinterpret_cast<const InterfaceInformation*>(
      wide.data() + offsetof(UrbSelectConfiguration, interface) + select->interface.length);
  EXPECT_EQ(second->interface_number, 1);
  EXPECT_EQ(second->pipes[1].pipe_handle, 0xF00D000100000201ull);
  EXPECT_EQ(second->pipes[2].pipe_handle, 0x202u);
  EXPECT_EQ(second->pipes[2].maximum_transfer_size, 4098u);
  EXPECT_EQ(NarrowedUrbSize(wide.data(), size), narrow.size());
  std::vector<uint8_t> back(narrow.size(), 0);
  NarrowUrb(wide.data(), size, back.data(), static_cast<uint32_t>(back.size()));
  // Byte for byte the same: the full handle 0xF00D000100000201 is cut to 0x201 again, and the
  // lengths are back at their 32-bit values.
  EXPECT_EQ(back, narrow);
}

TEST(Records32Test, ATransferKeepsItsMembersAndItsIsochronousPacketsStayInsideTheUrb) {
  UrbIsochTransferT<Wire32> iso{};
  std::vector<uint8_t> narrow(offsetof(UrbIsochTransferT<Wire32>, iso_packet) + 3 * sizeof(IsoPacketDescriptor));
  iso.hdr.length = static_cast<uint16_t>(narrow.size());
  iso.hdr.function = UrbFunction::kIsochTransfer;
  iso.pipe_handle = 7;
  iso.transfer_flags = TransferFlags::kDirectionIn;
  iso.transfer_buffer_length = 300;
  iso.transfer_buffer = 0xABCD;
  iso.start_frame = 12;
  iso.number_of_packets = 1000;  // more than the URB holds
  // Copies only up to the packet array; the loop then lays three descriptors behind it, at offsets
  // 0, 100 and 200 of the transfer buffer.
  memcpy(narrow.data(), &iso, offsetof(UrbIsochTransferT<Wire32>, iso_packet));
  for (uint32_t i = 0; i < 3; ++i) {
    IsoPacketDescriptor packet{i * 100, 100, 0};
    memcpy(narrow.data() + offsetof(UrbIsochTransferT<Wire32>, iso_packet) + i * sizeof(packet), &packet,
           sizeof(packet));
  }
  const uint32_t size = WidenedUrbSize(narrow.data(), static_cast<uint32_t>(narrow.size()));
  // The descriptors have one size in both layouts, so the growth is the fixed 56 whatever the
  // packet count says.
  EXPECT_EQ(size, narrow.size() + 56);
  std::vector<uint8_t> wide(size, 0);
  // Without a handle source the pipe handle 7 is simply zero-extended.
  WidenUrb(narrow.data(), static_cast<uint32_t>(narrow.size()), wide.data(), size, nullptr);
  const auto* urb = reinterpret_cast<const UrbIsochTransfer*>(wide.data());
  EXPECT_EQ(urb->pipe_handle, 7u);
  EXPECT_EQ(urb->transfer_buffer_length, 300u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(urb->transfer_buffer), 0xABCDu);
  EXPECT_EQ(urb->start_frame, 12u);
  EXPECT_EQ(urb->iso_packet[2].offset, 200u);
  std::vector<uint8_t> back(narrow.size(), 0);
  NarrowUrb(wide.data(), size, back.data(), static_cast<uint32_t>(back.size()));
  // The comparison covers the packet count too: the 1000 comes back as it was sent, although only
  // three descriptors were converted.
  EXPECT_EQ(back, narrow);
}

TEST(Records32Test, AFunctionWithoutMemberRulesKeepsOnlyItsHeader) {
  // The filler behind the header is there to be noticed: were the body copied, the byte after the
  // widened header would be 0xAB and not 0.
  std::vector<uint8_t> narrow(40, 0xAB);
  UrbHeaderT<Wire32> header{40, 22, 0, 0x55, 3};
  memcpy(narrow.data(), &header, sizeof(header));
  const uint32_t size = WidenedUrbSize(narrow.data(), 40);
  // A function without rules adds nothing, so 40 bytes stay 40; the wider header takes its extra
  // room from the part of the body that is dropped.
  EXPECT_EQ(size, 40u);
  std::vector<uint8_t> wide(size, 0);
  WidenUrb(narrow.data(), 40, wide.data(), size, nullptr);
  const auto* out = reinterpret_cast<const UrbHeader*>(wide.data());
  EXPECT_EQ(out->function, 22);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(out->usbd_device_handle), 0x55u);
  EXPECT_EQ(out->usbd_flags, 3u);
  EXPECT_EQ(wide[sizeof(UrbHeader)], 0);
  // Shorter than its header: nothing to convert.
  EXPECT_EQ(WidenedUrbSize(narrow.data(), 15), 0u);
}

}  // namespace
}  // namespace kesmet
