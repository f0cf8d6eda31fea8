// The bridge's record codec alone: the header a request and a cancel
// notice go out with, and answers read with their lengths bounded.

#include <gmock/gmock.h>

#include <cstring>
#include <vector>

#include "drivers/common/IrpSave.h"
#include "drivers/pemk/RecordCodec.h"
#include "drivers/usbforward/RequestMarshal.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/testing/KernelFixture.h"

namespace pemk {
namespace {

using namespace ksim;

// Checks the codec on plain byte buffers, with no device or bridge behind it. The first two tests
// encode a header, read it back through Header() and compare it field by field, once for a
// request's IRP and once for a cancel notice without one. The last builds answers by hand and
// compares what DecodeAnswer and the notice predicates say of them. The kernel fixture is there
// for the IRP, which the first test allocates and frees itself.
class RecordCodecTest : public ksim::testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    EnterTestImage("record-codec-test");
  }

  // Copies the header out instead of casting the pointer, since a byte buffer promises no
  // alignment for the structure's 64-bit fields.
  static IRP_SAVE Header(const uint8_t* bytes) {
    IRP_SAVE header;
    memcpy(&header, bytes, sizeof(header));
    return header;
  }
};

TEST_F(RecordCodecTest, ARequestsHeaderCarriesItsStackLocationAndFlags) {
  Irp* irp = io::AllocateIrp(1, false);
  // A new IRP has no current stack location yet; this step makes its single one current, so that
  // the next line gets a valid pointer.
  io::SetNextIrpStackLocation(irp);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  stack->major_function = MajorFunction::kInternalDeviceControl;
  stack->minor_function = 3;
  for (int i = 0; i < 4; ++i) stack->parameters.words[i] = 0x1111111111111111ULL * (i + 1);
  irp->io_status.status = status::kPending;
  irp->io_status.information = 0x123456789ULL;  // only the low half travels
  struct Case {
    const char* what;
    OutgoingRecord record;
    uint8_t flags;
    // A hub request is told by DeviceState 1 and not by a flag, so its expected flags equal those
    // of a plain device request.
    uint64_t device_state;
  } cases[] = {
      {"a device's request", {7, false, false, false, false}, IRP_SAVE_X64, 0},
      {"completed here", {8, true, false, false, false}, IRP_SAVE_X64 | IRP_SAVE_NO_ANSWER, 0},
      {"a read-ahead's", {9, false, true, false, false}, IRP_SAVE_X64 | IRP_SAVE_AUTO_REPEAT, 0},
      {"a hub request", {10, false, false, true, false}, IRP_SAVE_X64, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 0xEE filler makes a field the encoder forgot to write show up as a wrong value instead
    // of a lucky zero.
    std::vector<uint8_t> bytes(sizeof(IRP_SAVE), 0xEE);
    EncodeRecordHeader(c.record, irp, 40, bytes.data());
    IRP_SAVE header = Header(bytes.data());
    EXPECT_EQ(header.IrpNumber, c.record.number);
    EXPECT_EQ(header.Flags, c.flags);
    EXPECT_EQ(header.DeviceState, c.device_state);
    EXPECT_EQ(header.Status, static_cast<uint32_t>(status::kPending));
    EXPECT_EQ(header.Information, 0x23456789u);
    EXPECT_EQ(header.Cancel, 0u);
    EXPECT_EQ(header.MajorFunction, MajorFunction::kInternalDeviceControl);
    EXPECT_EQ(header.MinorFunction, 3);
    EXPECT_EQ(header.Parameters[3], 0x4444444444444444ULL);
    EXPECT_EQ(header.DataLength, 40u);
    EXPECT_EQ(RecordDataLength(bytes.data()), 40u);
    SetRecordNumber(bytes.data(), 99);
    EXPECT_EQ(Header(bytes.data()).IrpNumber, 99u);
  }
  io::FreeIrp(irp);
}

TEST_F(RecordCodecTest, ACancelNoticeIsTheNumberAndTheCancelWordAlone) {
  for (bool hub : {false, true}) {
    SCOPED_TRACE(hub);
    std::vector<uint8_t> bytes(sizeof(IRP_SAVE), 0xEE);
    EncodeRecordHeader({12, false, false, hub, true}, nullptr, 0, bytes.data());
    IRP_SAVE header = Header(bytes.data());
    EXPECT_EQ(header.IrpNumber, 12u);
    EXPECT_EQ(header.Cancel, 1u);
    EXPECT_EQ(header.DeviceState, hub ? 1u : 0u);
    EXPECT_EQ(header.Flags, IRP_SAVE_X64);
    EXPECT_EQ(header.MajorFunction, 0);
    EXPECT_EQ(header.DataLength, 0u);
  }
}

TEST_F(RecordCodecTest, AnswersAreReadWithinTheBytesThatCame) {
  // `data_length` is what the header claims and `data` is what really follows it; keeping them
  // apart lets a case claim more than it carries.
  auto answer = [](uint32_t number, uint8_t major, uint32_t data_length,
                   std::vector<uint8_t> data) {
    IRP_SAVE header{};
    header.IrpNumber = number;
    header.Status = 0xC0000001;
    header.Information = 0x1122334455667788ULL;
    header.MajorFunction = major;
    header.DataLength = data_length;
    std::vector<uint8_t> bytes(sizeof(header));
    memcpy(bytes.data(), &header, sizeof(header));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // The smaller of the claimed length and the bytes behind the header: a claim of 1000 with two
    // bytes present reads as 2.
    uint32_t data_length;
    bool notice;
    // Needs the notice number, the bus interface major and a whole first word of 19 together. With
    // two of its four bytes the record is still a notice, but not the idle one.
    bool idle;
  } cases[] = {
      {"an answer", answer(5, 15, 3, {1, 2, 3}), 3, false, false},
      {"data length past the bytes", answer(5, 15, 1000, {1, 2}), 2, false, false},
      {"the idle notice", answer(kIrpNumberNotice, kBusInterfaceCall, 4, {19, 0, 0, 0}), 4, true,
       true},
      {"a notice of pace", answer(kIrpNumberNotice, 15, 0, {}), 0, true, false},
      {"an idle word cut short", answer(kIrpNumberNotice, kBusInterfaceCall, 4, {19, 0}), 2, true,
       false},
      {"an idle word on a request's answer", answer(6, kBusInterfaceCall, 4, {19, 0, 0, 0}), 4,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerRecord read{};
    ASSERT_TRUE(DecodeAnswer(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &read));
    EXPECT_EQ(read.data_length, c.data_length);
    EXPECT_EQ(read.data, c.bytes.data() + sizeof(IRP_SAVE));
    EXPECT_EQ(read.status, 0xC0000001u);
    EXPECT_EQ(read.information, 0x1122334455667788ULL);
    EXPECT_EQ(read.IsNotice(), c.notice);
    EXPECT_EQ(read.IsIdleNotice(), c.idle);
  }
  // One byte less than the 96-byte header, the longest input that must be refused.
  std::vector<uint8_t> short_record(95, 0);
  AnswerRecord read{};
  EXPECT_FALSE(DecodeAnswer(short_record.data(), 95, &read));
}

}  // namespace
}  // namespace pemk
