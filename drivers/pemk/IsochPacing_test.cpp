// Isochronous OUT transfers of a virtual device, completed at the
// service's pace.

#include <gmock/gmock.h>

#include <vector>

#include "drivers/common/IrpSave.h"
#include "drivers/pemk/testing/BridgeFixture.h"

namespace pemk::testing {
namespace {

// Isochronous transfers pend; once an OUT transfer is answered, the OUT
// transfers still waiting complete one per interval of the kernel's clock
// without their answers, and the service's notice sets the interval.
TEST_F(NodrakRulesTest, IsochronousOutTransfersCompleteAtTheServicesPace) {
  StartDevice();
  using F = usb::UrbFunction;
  auto send_out = [&] {
    Sent* sent = NewUrb(F::kIsochTransfer, 0, 16);
    Send(sent);
    EXPECT_TRUE(Until([&] { return sent->returned.load(); }));
    EXPECT_EQ(sent->result, status::kPending);
    return sent;
  };
  Sent* out[3];
  std::vector<uint8_t> records[3];
  for (int i = 0; i < 3; ++i) {
    out[i] = send_out();
    records[i] = NextRecord();
    ASSERT_EQ(records[i].size(), 96 + sizeof(usb::UrbIsochTransfer) + 16) << i;
  }
  // No pace before the first answer.
  Advance(20);
  for (Sent* sent : out) EXPECT_FALSE(sent->completed);

  Reply(records[0], {});
  ASSERT_TRUE(Until([&] { return out[0]->completed.load(); }));
  EXPECT_EQ(out[0]->completion, status::kSuccess);
  Advance(4);
  EXPECT_FALSE(out[1]->completed);
  Advance(1);
  ASSERT_TRUE(Until([&] { return out[1]->completed.load(); }));
  EXPECT_EQ(out[1]->completion, status::kSuccess);
  EXPECT_EQ(out[1]->urb()->hdr.status, 0u);
  EXPECT_FALSE(out[2]->completed);
  Advance(5);
  ASSERT_TRUE(Until([&] { return out[2]->completed.load(); }));
  // Their answers come too late and change nothing.
  Reply(records[1], {}, {}, 0xC0000001);
  Reply(records[2], {}, {}, 0xC0000001);
  Advance(10);

  // The service asks for one transfer a millisecond.
  service_side_->Reply(NoticeOf(0, 1));
  Sent* next[2];
  std::vector<uint8_t> next_records[2];
  for (int i = 0; i < 2; ++i) {
    next[i] = send_out();
    next_records[i] = NextRecord();
  }
  Reply(next_records[0], {});
  ASSERT_TRUE(Until([&] { return next[0]->completed.load(); }));
  EXPECT_FALSE(next[1]->completed);
  Advance(1);
  ASSERT_TRUE(Until([&] { return next[1]->completed.load(); }));

  // An IN transfer waits for its answer and gets its bytes.
  Sent* in = NewUrb(F::kIsochTransfer, 1, 4);
  Send(in);
  std::vector<uint8_t> in_record = NextRecord();
  ASSERT_EQ(in_record.size(), 96 + sizeof(usb::UrbIsochTransfer));
  Advance(10);
  EXPECT_FALSE(in->completed);
  Reply(in_record, {}, {1, 2, 3, 4});
  ASSERT_TRUE(Until([&] { return in->completed.load(); }));
  EXPECT_EQ(in->buffer, std::vector<uint8_t>({1, 2, 3, 4}));
}

}  // namespace
}  // namespace pemk::testing
