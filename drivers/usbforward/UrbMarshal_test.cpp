// What an URB carries to the service and what its answer puts back: sizes
// per function and direction, and the copy-back of selections and of an
// isochronous IN with a failed packet.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "drivers/usbforward/InterfaceTable.h"
#include "drivers/usbforward/UrbMarshal.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/kernel/usb/Urb.h"

namespace pemk {
namespace {

using namespace ksim;
using usb::UrbFunction;

class UrbMarshalTest : public ksim::testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    EnterTestImage("urb-marshal");
  }
};

TEST_F(UrbMarshalTest, RequestDataFollowsTheFunctionAndDirection) {
  CInterfaceTable interfaces;
  std::vector<uint8_t> bytes(24 + 24);
  auto* info = reinterpret_cast<usb::InterfaceInformation*>(bytes.data());
  info->length = 48;
  info->number_of_pipes = 1;
  info->pipes[0].endpoint_address = 0x81;
  info->pipes[0].pipe_handle = 0xB1BE000000000181;
  ASSERT_EQ(interfaces.InitInterfaceInfo(info, 1, bytes.data() + bytes.size()), status::kSuccess);
  uint8_t buffer[100] = {};
  struct Row {
    uint16_t function;
    uint32_t flags;
    uint64_t pipe;
    uint32_t appended;
  };
  const Row rows[] = {
      {UrbFunction::kBulkOrInterruptTransfer, 0, 0xB1BE000000000202, 100},  // OUT (unknown pipe)
      {UrbFunction::kBulkOrInterruptTransfer, 1, 0xB1BE000000000181, 0},    // IN pipe
      {UrbFunction::kVendorDevice, 0, 0, 100},
      {UrbFunction::kVendorDevice, 1, 0, 0},
      {UrbFunction::kControlTransfer, 0, 0, 100},
      {UrbFunction::kGetDescriptorFromDevice, 1, 0, 0},
      {UrbFunction::kGetStatusFromDevice, 1, 0, 100},  // whatever the direction
      {UrbFunction::kGetConfiguration, 1, 0, 100},
  };
  for (const Row& row : rows) {
    usb::Urb urb{};
    urb.hdr.length = sizeof(usb::UrbControlTransfer);
    urb.hdr.function = row.function;
    urb.transfer.transfer_flags = row.flags;
    urb.transfer.pipe_handle = row.pipe;
    urb.transfer.transfer_buffer = buffer;
    urb.transfer.transfer_buffer_length = sizeof(buffer);
    EXPECT_EQ(UrbBufferSize(&urb, &interfaces, nullptr), sizeof(usb::UrbControlTransfer) + row.appended)
        << "function " << row.function << " flags " << row.flags;
  }
  // A SELECT_INTERFACE without a Length gets the one its two pipes need.
  std::vector<uint8_t> select(200);
  auto* urb = reinterpret_cast<usb::Urb*>(select.data());
  urb->hdr.function = UrbFunction::kSelectInterface;
  urb->select_interface.interface.length = 72;
  EXPECT_EQ(UrbBufferSize(urb, &interfaces, nullptr), 104u);
  EXPECT_EQ(urb->hdr.length, 104);
}

TEST_F(UrbMarshalTest, AnAnswerNeverReportsMoreBytesThanTheCallersBuffer) {
  uint8_t buffer[8] = {};
  usb::Urb urb{};
  urb.hdr.length = sizeof(usb::UrbControlTransfer);
  urb.hdr.function = UrbFunction::kVendorDevice;
  urb.transfer.transfer_flags = 1;  // IN
  urb.transfer.transfer_buffer = buffer;
  urb.transfer.transfer_buffer_length = sizeof(buffer);
  // The answer claims 4 KiB and carries 8 bytes.
  std::vector<uint8_t> answer(sizeof(usb::UrbControlTransfer) + sizeof(buffer), 0xAB);
  std::memcpy(answer.data(), &urb, sizeof(usb::UrbControlTransfer));
  reinterpret_cast<usb::Urb*>(answer.data())->transfer.transfer_buffer_length = 4096;
  UrbFillNewData(&urb, answer.data(), static_cast<uint32_t>(answer.size()), nullptr, nullptr);
  EXPECT_EQ(urb.transfer.transfer_buffer_length, sizeof(buffer));
  EXPECT_EQ(urb.transfer.transfer_buffer, buffer);
  EXPECT_EQ(buffer[7], 0xAB);
}

TEST_F(UrbMarshalTest, SelectionAnswersFillTheInterfaceTable) {
  CInterfaceTable interfaces;
  // The caller's SELECT_CONFIGURATION: two interfaces of one pipe each.
  uint8_t configuration[9 + 9 + 7 + 9 + 7] = {9, 2, sizeof(configuration), 0, 2, 1, 0, 0x80, 50};
  std::vector<uint8_t> caller(40 + 2 * 48);
  auto* urb = reinterpret_cast<usb::Urb*>(caller.data());
  urb->hdr.length = static_cast<uint16_t>(caller.size());
  urb->hdr.function = UrbFunction::kSelectConfiguration;
  urb->select_configuration.configuration_descriptor = configuration;
  // The answer: the same URB with handles filled, then the descriptor.
  std::vector<uint8_t> answer = caller;
  auto* answered = reinterpret_cast<usb::Urb*>(answer.data());
  answered->select_configuration.configuration_handle = 0xC0F1000000000001;
  auto* first = &answered->select_configuration.interface;
  auto* second = reinterpret_cast<usb::InterfaceInformation*>(answer.data() + 40 + 48);
  first->length = second->length = 48;
  first->interface_number = 0;
  second->interface_number = 1;
  first->number_of_pipes = second->number_of_pipes = 1;
  first->pipes[0].pipe_handle = 0xB1BE000000000001;
  first->pipes[0].endpoint_address = 0x81;
  second->klass = 0x03;
  second->pipes[0].pipe_handle = 0xB1BE000000000002;
  second->pipes[0].endpoint_address = 0x82;
  std::vector<uint8_t> sent(configuration, configuration + sizeof(configuration));
  sent[5] = 7;  // the device's copy differs: it is copied back
  // but not its total length, which would make the next request from this
  // URB send more of the caller's buffer than there is
  sent[2] = 0x02;
  sent[3] = 0x19;
  answer.insert(answer.end(), sent.begin(), sent.end());
  UrbFillNewData(urb, answer.data(), static_cast<uint32_t>(answer.size()), &interfaces, nullptr);
  EXPECT_EQ(interfaces.Count(), 2u);
  EXPECT_EQ(interfaces.Lookup(0xB1BE000000000002).EndpointAddress, 0x82);
  EXPECT_EQ(urb->select_configuration.configuration_descriptor, configuration);
  EXPECT_EQ(urb->select_configuration.configuration_handle, 0xC0F1000000000001u);
  EXPECT_EQ(configuration[5], 7);
  EXPECT_EQ(configuration[2] | configuration[3] << 8, static_cast<int>(sizeof(configuration)));
  EXPECT_EQ(UrbBufferSize(urb, &interfaces, nullptr), caller.size() + sizeof(configuration));
  // Nor an answer that brings only the descriptor's first three bytes.
  std::vector<uint8_t> short_answer(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(caller.size()));
  short_answer.insert(short_answer.end(), {9, 2, 0xFF});
  UrbFillNewData(urb, short_answer.data(), static_cast<uint32_t>(short_answer.size()), &interfaces, nullptr);
  EXPECT_EQ(configuration[2] | configuration[3] << 8, static_cast<int>(sizeof(configuration)));

  // SELECT_INTERFACE for interface 1 replaces its entry and keeps the other.
  std::vector<uint8_t> select(32 + 48);
  auto* select_urb = reinterpret_cast<usb::Urb*>(select.data());
  select_urb->hdr.length = static_cast<uint16_t>(select.size());
  select_urb->hdr.function = UrbFunction::kSelectInterface;
  std::vector<uint8_t> select_answer = select;
  auto* replaced = &reinterpret_cast<usb::Urb*>(select_answer.data())->select_interface.interface;
  replaced->length = 48;
  replaced->interface_number = 1;
  replaced->number_of_pipes = 1;
  replaced->klass = 0x0B;
  replaced->pipes[0].pipe_handle = 0xB1BE000000000003;
  UrbFillNewData(select_urb, select_answer.data(), static_cast<uint32_t>(select_answer.size()),
                 &interfaces, nullptr);
  EXPECT_EQ(interfaces.Count(), 2u);
  EXPECT_FALSE(interfaces.Lookup(0xB1BE000000000002).Found);
  EXPECT_EQ(interfaces.Lookup(0xB1BE000000000003).Class, 0x0B);
  EXPECT_TRUE(interfaces.Lookup(0xB1BE000000000001).Found);
}

TEST_F(UrbMarshalTest, AnIsochronousInAnswerSkipsItsFailedPacket) {
  std::vector<uint8_t> caller(sizeof(usb::UrbIsochTransfer) + 2 * sizeof(usb::IsoPacketDescriptor));
  auto* urb = reinterpret_cast<usb::Urb*>(caller.data());
  uint8_t buffer[30];
  memset(buffer, 0xEE, sizeof(buffer));
  urb->hdr.length = static_cast<uint16_t>(caller.size());
  urb->hdr.function = UrbFunction::kIsochTransfer;
  urb->isoch.transfer_flags = usb::TransferFlags::kDirectionIn;
  urb->isoch.transfer_buffer = buffer;
  urb->isoch.transfer_buffer_length = sizeof(buffer);
  urb->isoch.number_of_packets = 3;
  std::vector<uint8_t> answer = caller;
  auto* answered = reinterpret_cast<usb::Urb*>(answer.data());
  for (uint32_t i = 0; i < 3; ++i) {
    answered->isoch.iso_packet[i] = usb::IsoPacketDescriptor{10 * i, 10, i == 1 ? 0xC0000004u : 0u};
  }
  answered->isoch.transfer_buffer_length = 20;
  answered->hdr.usbd_flags = 5;
  std::vector<uint8_t> packed(20);
  for (int i = 0; i < 20; ++i) packed[i] = static_cast<uint8_t>(i < 10 ? 0xA0 : 0xC0);
  answer.insert(answer.end(), packed.begin(), packed.end());
  UrbFillNewData(urb, answer.data(), static_cast<uint32_t>(answer.size()), nullptr, nullptr);
  for (int i = 0; i < 30; ++i) {
    uint8_t expected = i < 10 ? 0xA0 : i < 20 ? 0xEE : 0xC0;
    EXPECT_EQ(buffer[i], expected) << i;
  }
  EXPECT_EQ(urb->isoch.transfer_buffer, buffer);
  EXPECT_EQ(urb->hdr.usbd_flags, 0u);

  // Packets the answer places past the caller's buffer, wholly or in part,
  // end at its end: the caller reads each at its offset for its length.
  urb->isoch.transfer_buffer_length = sizeof(buffer);
  answered = reinterpret_cast<usb::Urb*>(answer.data());
  answered->isoch.iso_packet[1] = usb::IsoPacketDescriptor{15, 5000, 0xC0000004u};
  answered->isoch.iso_packet[2] = usb::IsoPacketDescriptor{1000, 10, 0xC0000004u};
  UrbFillNewData(urb, answer.data(), static_cast<uint32_t>(answer.size()), nullptr, nullptr);
  EXPECT_EQ(urb->isoch.iso_packet[0].offset, 0u);
  EXPECT_EQ(urb->isoch.iso_packet[0].length, 10u);
  EXPECT_EQ(urb->isoch.iso_packet[1].offset, 15u);
  EXPECT_EQ(urb->isoch.iso_packet[1].length, 15u);
  EXPECT_EQ(urb->isoch.iso_packet[2].offset, 30u);
  EXPECT_EQ(urb->isoch.iso_packet[2].length, 0u);
}

// Records of one pipe each, as the callers below make them.
constexpr size_t kOnePipe = usb::kInterfacePipesAt + sizeof(usb::PipeInformation);

usb::InterfaceInformation* RecordAt(std::vector<uint64_t>& words, size_t offset) {
  return reinterpret_cast<usb::InterfaceInformation*>(reinterpret_cast<uint8_t*>(words.data()) + offset);
}

TEST_F(UrbMarshalTest, SelectionAnswersKeepTheCallersInterfaceRecords) {
  constexpr size_t kFirst = offsetof(usb::UrbSelectConfiguration, interface);
  // The caller's SELECT_CONFIGURATION: two interfaces with room for one
  // pipe each.
  std::vector<uint64_t> caller((kFirst + 2 * kOnePipe) / 8);
  auto* urb = reinterpret_cast<usb::Urb*>(caller.data());
  urb->hdr.length = static_cast<uint16_t>(caller.size() * 8);
  urb->hdr.function = UrbFunction::kSelectConfiguration;
  for (size_t offset : {kFirst, kFirst + kOnePipe}) {
    RecordAt(caller, offset)->length = kOnePipe;
    RecordAt(caller, offset)->number_of_pipes = 1;
  }
  // The answer's first record is a pipe longer and claims a thousand pipes.
  std::vector<uint64_t> answer((kFirst + 3 * kOnePipe + sizeof(usb::PipeInformation)) / 8);
  reinterpret_cast<usb::Urb*>(answer.data())->hdr = urb->hdr;
  usb::InterfaceInformation* first = RecordAt(answer, kFirst);
  first->length = kOnePipe + sizeof(usb::PipeInformation);
  first->number_of_pipes = 1000;
  first->pipes[0].pipe_handle = 0xB1BE000000000001;
  usb::InterfaceInformation* second = RecordAt(answer, kFirst + first->length);
  second->length = kOnePipe;
  second->interface_number = 1;
  second->number_of_pipes = 1;
  second->pipes[0].pipe_handle = 0xB1BE000000000002;
  UrbFillNewData(urb, reinterpret_cast<const uint8_t*>(answer.data()), static_cast<uint32_t>(answer.size() * 8),
                 nullptr, nullptr);
  EXPECT_EQ(RecordAt(caller, kFirst)->length, kOnePipe);
  EXPECT_EQ(RecordAt(caller, kFirst)->number_of_pipes, 1u);
  EXPECT_EQ(RecordAt(caller, kFirst)->pipes[0].pipe_handle, 0xB1BE000000000001u);
  // Record by record, not byte by byte: the second is the answer's second.
  EXPECT_EQ(RecordAt(caller, kFirst + kOnePipe)->length, kOnePipe);
  EXPECT_EQ(RecordAt(caller, kFirst + kOnePipe)->interface_number, 1);
  EXPECT_EQ(RecordAt(caller, kFirst + kOnePipe)->pipes[0].pipe_handle, 0xB1BE000000000002u);

  // SELECT_INTERFACE: its one record keeps its length and its room.
  constexpr size_t kRecord = offsetof(usb::UrbSelectInterface, interface);
  std::vector<uint64_t> select((kRecord + kOnePipe + 7) / 8);
  auto* select_urb = reinterpret_cast<usb::Urb*>(select.data());
  select_urb->hdr.length = static_cast<uint16_t>(kRecord + kOnePipe);
  select_urb->hdr.function = UrbFunction::kSelectInterface;
  RecordAt(select, kRecord)->length = kOnePipe;
  std::vector<uint64_t> select_answer = select;
  RecordAt(select_answer, kRecord)->length = 0xFFF0;
  RecordAt(select_answer, kRecord)->number_of_pipes = 9;
  UrbFillNewData(select_urb, reinterpret_cast<const uint8_t*>(select_answer.data()),
                 static_cast<uint32_t>(kRecord + kOnePipe), nullptr, nullptr);
  EXPECT_EQ(RecordAt(select, kRecord)->length, kOnePipe);
  EXPECT_EQ(RecordAt(select, kRecord)->number_of_pipes, 1u);
  bool isochronous = false;
  EXPECT_EQ(UrbBufferSize(select_urb, nullptr, &isochronous), kRecord + kOnePipe);
}

// The remote side's answer may claim more packets and a longer URB than the
// caller made room for: the caller's URB keeps its own shape, and only the
// packet descriptors the answer holds are read.
TEST_F(UrbMarshalTest, AnAnswerNeverChangesTheShapeOfTheCallersUrb) {
  std::vector<uint8_t> caller(sizeof(usb::UrbIsochTransfer) + sizeof(usb::IsoPacketDescriptor));
  auto* urb = reinterpret_cast<usb::Urb*>(caller.data());
  uint8_t buffer[16] = {};
  urb->hdr.length = static_cast<uint16_t>(caller.size());
  urb->hdr.function = UrbFunction::kIsochTransfer;
  urb->isoch.transfer_flags = usb::TransferFlags::kDirectionIn;
  urb->isoch.transfer_buffer = buffer;
  urb->isoch.transfer_buffer_length = sizeof(buffer);
  urb->isoch.number_of_packets = 2;
  std::vector<uint8_t> answer = caller;
  auto* answered = reinterpret_cast<usb::Urb*>(answer.data());
  answered->hdr.length = 0xFFF0;
  answered->hdr.function = UrbFunction::kBulkOrInterruptTransfer;
  answered->isoch.number_of_packets = 1000;
  answered->isoch.transfer_buffer_length = 8;
  answered->isoch.iso_packet[0] = usb::IsoPacketDescriptor{0, 8, 0};
  answer.insert(answer.end(), 8, 0xAB);
  UrbFillNewData(urb, answer.data(), static_cast<uint32_t>(answer.size()), nullptr, nullptr);
  EXPECT_EQ(urb->hdr.length, caller.size());
  EXPECT_EQ(urb->hdr.function, UrbFunction::kIsochTransfer);
  EXPECT_EQ(urb->isoch.number_of_packets, 2u);
  EXPECT_EQ(buffer[7], 0xAB);
}

}  // namespace
}  // namespace pemk
