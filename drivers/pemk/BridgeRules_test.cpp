// A virtual device's URB rules, seen from a function driver: waiting,
// pending, the countdown, completion here, the bulk-in read-ahead and the
// order of interrupt transfers.

#include <gmock/gmock.h>

#include <algorithm>
#include <vector>

#include "drivers/common/IrpSave.h"
#include "drivers/pemk/testing/BridgeFixture.h"
#include "drivers/usbforward/ReadAhead.h"

namespace pemk::testing {
namespace {

// What the sender sees of one URB, by the rules of its kind and pipe.
enum class Seen {
  kPendsAtOnce,    // STATUS_PENDING before the service answers
  kWaits,          // returns the answer's status once it comes
  kManualPending,  // waits, then STATUS_PENDING once a worker completed it
  kLocal,          // STATUS_SUCCESS at once; the service gets a copy to run
};

struct RuleRow {
  const char* what;
  uint16_t function;
  uint32_t flags;
  uint64_t pipe;
  Seen seen;
};

// With every tuning value at its default.
TEST_F(NodrakRulesTest, EachUrbWaitsPendsOrCompletesHereByItsRule) {
  StartDevice();
  using F = usb::UrbFunction;
  const RuleRow rows[] = {
      {"bulk OUT, USB 2.0, no paired IN", F::kBulkOrInterruptTransfer, 0, kBulkOut,
       Seen::kManualPending},
      {"bulk IN", F::kBulkOrInterruptTransfer, kIn, kBulkIn, Seen::kPendsAtOnce},
      {"interrupt IN", F::kBulkOrInterruptTransfer, kIn, kInterruptIn, Seen::kPendsAtOnce},
      {"printer bulk OUT", F::kBulkOrInterruptTransfer, 0, kPrinterOut, Seen::kWaits},
      {"bulk on an unknown pipe", F::kBulkOrInterruptTransfer, 0, kUnknownPipe, Seen::kWaits},
      {"vendor OUT", F::kVendorDevice, 0, 0, Seen::kLocal},
      {"vendor IN", F::kVendorDevice, kIn, 0, Seen::kPendsAtOnce},
      {"vendor IN, short transfer ok", F::kVendorInterface, kIn | kShortOk, 0,
       Seen::kManualPending},
      {"class IN", F::kClassInterface, kIn, 0, Seen::kPendsAtOnce},
      {"control IN", F::kControlTransfer, kIn, 0, Seen::kPendsAtOnce},
      {"control OUT", F::kControlTransfer, 0, 0, Seen::kManualPending},
      {"descriptor", F::kGetDescriptorFromDevice, kIn, 0, Seen::kWaits},
      {"frame number at PASSIVE_LEVEL", F::kGetCurrentFrameNumber, 0, 0, Seen::kWaits},
  };
  for (const RuleRow& row : rows) {
    SCOPED_TRACE(row.what);
    Sent* sent = NewUrb(row.function, row.flags, 8, row.pipe);
    Send(sent);
    std::vector<uint8_t> record = NextRecord();
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record[96 + 2], row.function);
    if (row.seen == Seen::kLocal) {
      ASSERT_TRUE(Until([&] { return sent->completed.load(); }));
      sent->sender.join();
      EXPECT_EQ(sent->result, status::kSuccess);
      EXPECT_FALSE(sent->pending_returned);
      EXPECT_EQ(Flags(record), IRP_SAVE_X64 | IRP_SAVE_NO_ANSWER);
      continue;
    }
    EXPECT_EQ(Flags(record), IRP_SAVE_X64);
    if (row.seen == Seen::kPendsAtOnce) {
      ASSERT_TRUE(Until([&] { return sent->returned.load(); }));
      EXPECT_EQ(sent->result, status::kPending);
      EXPECT_FALSE(sent->completed);
    } else {
      EXPECT_TRUE(StillWaiting(sent));
    }
    std::vector<uint8_t> bytes = row.flags & kIn ? std::vector<uint8_t>{1, 2, 3} : std::vector<uint8_t>{};
    Reply(record, {}, bytes);
    ASSERT_TRUE(Until([&] { return sent->completed.load() && sent->returned.load(); }));
    sent->sender.join();
    EXPECT_EQ(sent->completion, status::kSuccess);
    bool pends = row.seen != Seen::kWaits;
    EXPECT_EQ(sent->result, pends ? status::kPending : status::kSuccess);
    EXPECT_EQ(sent->pending_returned, pends);
    if (row.flags & kIn) {
      EXPECT_EQ(sent->buffer[0], 1);
      if (row.function != F::kGetCurrentFrameNumber) {
        EXPECT_EQ(sent->urb()->transfer.transfer_buffer_length, 3u);
      }
    }
  }
  // At DISPATCH_LEVEL the sender never waits, whatever the rule says.
  Sent* raised = NewUrb(usb::UrbFunction::kGetDescriptorFromDevice, kIn, 8);
  SendAtDispatch(raised);
  EXPECT_EQ(raised->result, status::kPending);
  std::vector<uint8_t> record = NextRecord();
  ASSERT_FALSE(record.empty());
  Reply(record, {}, {4});
  ASSERT_TRUE(Until([&] { return raised->completed.load(); }));
  EXPECT_EQ(raised->completion, status::kSuccess);
  EXPECT_EQ(RecordsWaiting(), 0u);
}

// Waits that count down in 8 ms ticks of the kernel clock, then pend; the
// answer still completes the request afterwards.
TEST_F(NodrakRulesTest, WaitsCountDownInTicksAndThenPend) {
  SetParameter(u"BulkInNotPending", 1);
  SetParameter(u"BulkInDeferredPending", 25);
  StartDevice();
  struct Row {
    const char* what;
    uint16_t function;
    uint32_t flags;
    uint64_t pipe;
    int ticks;
  };
  using F = usb::UrbFunction;
  const Row rows[] = {
      {"bulk OUT beside an IN pipe of its endpoint number", F::kBulkOrInterruptTransfer, 0,
       kPairedOut, 10},
      {"bulk IN under BulkInNotPending with BulkInDeferredPending 25", F::kBulkOrInterruptTransfer,
       kIn, kBulkIn, 25},
      {"configuration selected", F::kSelectConfiguration, 0, 0, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Sent* sent = NewUrb(row.function, row.flags, 16, row.pipe);
    Send(sent);
    std::vector<uint8_t> record = NextRecord();
    ASSERT_FALSE(record.empty());
    EXPECT_TRUE(StillWaiting(sent));
    Advance(8 * (row.ticks - 1));
    EXPECT_TRUE(StillWaiting(sent));
    Advance(8);
    ASSERT_TRUE(Until([&] { return sent->returned.load(); }));
    EXPECT_EQ(sent->result, status::kPending);
    EXPECT_FALSE(sent->completed);
    Reply(record, {}, row.flags & kIn ? std::vector<uint8_t>(16, 7) : std::vector<uint8_t>{});
    ASSERT_TRUE(Until([&] { return sent->completed.load(); }));
    EXPECT_EQ(sent->completion, status::kSuccess);
    EXPECT_TRUE(sent->pending_returned);
  }
}

// Tuned completion here: bulk OUT transfers end at once (on an unknown pipe
// too) while their copies go to the service; the frame number is answered
// here at DISPATCH_LEVEL.
TEST_F(NodrakRulesTest, TunedTransfersCompleteHereWhileTheirCopiesGoOn) {
  SetParameter(u"BulkOutAutoComplete", 1);
  StartDevice();
  struct Row {
    const char* what;
    uint16_t function;
    uint32_t flags;
    uint64_t pipe;
    bool at_dispatch;
  };
  using F = usb::UrbFunction;
  const Row rows[] = {
      {"bulk OUT", F::kBulkOrInterruptTransfer, 0, kBulkOut, false},
      {"bulk OUT on an unknown pipe", F::kBulkOrInterruptTransfer, 0, kUnknownPipe, false},
      {"bulk OUT at DISPATCH_LEVEL", F::kBulkOrInterruptTransfer, 0, kBulkOut, true},
      {"frame number at DISPATCH_LEVEL", F::kGetCurrentFrameNumber, 0, 0, true},
  };
  Advance(5000);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Sent* sent = NewUrb(row.function, row.flags, 8, row.pipe);
    sent->buffer.assign(8, 0x33);
    if (row.at_dispatch) {
      SendAtDispatch(sent);
    } else {
      Send(sent);
      ASSERT_TRUE(Until([&] { return sent->returned.load(); }));
      sent->sender.join();
    }
    EXPECT_EQ(sent->result, status::kSuccess);
    EXPECT_TRUE(sent->completed);
    EXPECT_FALSE(sent->pending_returned);
    EXPECT_EQ(sent->urb()->hdr.status, 0u);
    if (row.function == F::kGetCurrentFrameNumber) {
      // The device's own frame clock: 2000 at its first reading.
      EXPECT_EQ(sent->urb()->get_current_frame_number.frame_number, 2000u);
    }
    // The copy the service runs: flagged to need no answer, with the data.
    std::vector<uint8_t> record = NextRecord();
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(Flags(record), IRP_SAVE_X64 | IRP_SAVE_NO_ANSWER);
    if (row.function == F::kBulkOrInterruptTransfer) {
      ASSERT_EQ(record.size(), 96 + sizeof(usb::UrbBulkOrInterruptTransfer) + 8);
      EXPECT_EQ(record.back(), 0x33);
    }
  }
  // It moves one frame a millisecond of the kernel's clock.
  Advance(7);
  Sent* frame = NewUrb(F::kGetCurrentFrameNumber, 0, 8, 0);
  SendAtDispatch(frame);
  EXPECT_EQ(frame->urb()->get_current_frame_number.frame_number, 2007u);
  EXPECT_FALSE(NextRecord().empty());
  // A bulk IN is left to the ordinary rules: it pends.
  Sent* in = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, kIn, 8, kBulkIn);
  Send(in);
  std::vector<uint8_t> record = NextRecord();
  ASSERT_TRUE(Until([&] { return in->returned.load(); }));
  EXPECT_EQ(in->result, status::kPending);
  Reply(record, {}, {9});
  ASSERT_TRUE(Until([&] { return in->completed.load(); }));
}

// Bulk-in read-ahead: the first bulk IN goes out with the auto-repeat flag
// and its copies; later ones are served from the answers that come for
// nobody, in arrival order, without a new request to the service.
TEST_F(NodrakRulesTest, BulkInReadAheadServesLaterRequestsFromKeptAnswers) {
  SetParameter(u"BulkInAutoRepeat", 1);
  SetParameter(u"BulkAutoInRepeatCount", 3);
  StartDevice();
  Sent* first = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, kIn, 64, kBulkIn);
  Send(first);
  std::vector<std::vector<uint8_t>> records;
  for (int i = 0; i < 3; ++i) {
    records.push_back(NextRecord());
    ASSERT_FALSE(records.back().empty()) << "record " << i;
  }
  for (const auto& record : records) {
    EXPECT_EQ(Number(record), Number(records[0]));
    EXPECT_EQ(Flags(record), IRP_SAVE_X64 | IRP_SAVE_AUTO_REPEAT);
  }
  ASSERT_TRUE(Until([&] { return first->returned.load(); }));
  EXPECT_EQ(first->result, status::kPending);
  // A control request whose answer comes after the pipe's: the driver reads
  // answers in turn, so once it has completed, the pipe's are all kept.
  Sent* after = NewUrb(usb::UrbFunction::kVendorDevice, kIn, 1);
  Send(after);
  std::vector<uint8_t> after_record = NextRecord();
  ASSERT_FALSE(after_record.empty());

  // The sharing side keeps reading: 40, 40, 40 and 20 bytes.
  std::vector<uint8_t> stream(140);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i);
  const size_t pieces[][2] = {{0, 40}, {40, 40}, {80, 40}, {120, 20}};
  for (const auto& piece : pieces) {
    Reply(records[0], {}, std::vector<uint8_t>(stream.begin() + piece[0],
                                               stream.begin() + piece[0] + piece[1]));
  }
  Reply(after_record, {}, {0});
  ASSERT_TRUE(Until([&] { return first->completed.load() && after->completed.load(); }));
  EXPECT_EQ(first->urb()->transfer.transfer_buffer_length, 40u);
  EXPECT_TRUE(std::equal(first->buffer.begin(), first->buffer.begin() + 40, stream.begin()));

  struct Row {
    uint32_t asked;
    uint32_t got;
    size_t from;
  };
  const Row rows[] = {{64, 64, 40}, {64, 36, 104}};
  for (const Row& row : rows) {
    Sent* later = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, kIn, row.asked, kBulkIn);
    Send(later);
    // Served here: it completes only once the clock has moved 100 us, so
    // not before its call returns, nor until the clock is moved.
    ASSERT_TRUE(Until([&] { return later->returned.load(); }));
    EXPECT_FALSE(later->completed);
    int advances = 0;
    ASSERT_TRUE(Until([&] {
      if (!later->completed) {
        Advance(1);
        ++advances;
      }
      return later->completed.load();
    }));
    EXPECT_GE(advances, 1);
    EXPECT_EQ(later->result, status::kPending);
    EXPECT_EQ(later->completion, status::kSuccess);
    EXPECT_EQ(later->urb()->transfer.transfer_buffer_length, row.got);
    EXPECT_TRUE(std::equal(later->buffer.begin(), later->buffer.begin() + row.got,
                           stream.begin() + row.from));
  }
  // Nothing kept: the next one waits for the next answer, sending nothing.
  Sent* waiting = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, kIn, 64, kBulkIn);
  Send(waiting);
  ASSERT_TRUE(Until([&] { return waiting->returned.load(); }));
  EXPECT_EQ(waiting->result, status::kPending);
  EXPECT_FALSE(waiting->completed);
  EXPECT_EQ(RecordsWaiting(), 0u);
  Reply(records[0], {}, {0xEE, 0xEF});
  ASSERT_TRUE(Until([&] { return waiting->completed.load(); }));
  EXPECT_EQ(waiting->urb()->transfer.transfer_buffer_length, 2u);
  EXPECT_EQ(waiting->buffer[1], 0xEF);

  // A cancelled one tells the service to stop, and the pipe starts afresh.
  Sent* cancelled = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, kIn, 64, kBulkIn);
  Send(cancelled);
  ASSERT_TRUE(Until([&] { return cancelled->returned.load(); }));
  io::CancelIrp(cancelled->irp);
  ASSERT_TRUE(Until([&] { return cancelled->completed.load(); }));
  EXPECT_EQ(cancelled->completion, status::kCancelled);
  std::vector<uint8_t> notice = NextRecord();
  EXPECT_EQ(Field(notice, 40), 1u);
  EXPECT_EQ(Number(notice), Number(records[0]));
  Sent* fresh = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, kIn, 64, kBulkIn);
  Send(fresh);
  std::vector<uint8_t> again = NextRecord();
  ASSERT_FALSE(again.empty());
  EXPECT_NE(Number(again), Number(records[0]));
  EXPECT_EQ(Flags(again), IRP_SAVE_X64 | IRP_SAVE_AUTO_REPEAT);
  for (int i = 0; i < 2; ++i) NextRecord();  // its copies
  Reply(again, {}, {1});
  ASSERT_TRUE(Until([&] { return fresh->completed.load(); }));
}

// The sharing side reads on whether or not a program here does: past the
// bound the answers are lost, the program first gets every byte kept before
// the gap and then a transfer that fails with a data overrun, and the
// answers after that are kept again. Reads of another size than the
// answers take the store in pieces, so the bytes are checked as one stream.
TEST_F(NodrakRulesTest, BulkInReadAheadKeepsItsBoundAndTellsOfTheAnswersLostPastIt) {
  SetParameter(u"BulkInAutoRepeat", 1);
  SetParameter(u"BulkAutoInRepeatCount", 1);
  StartDevice();
  constexpr uint32_t kAnswer = 1u << 20;
  constexpr uint32_t kRead = 3u << 18;  // three quarters of an answer
  constexpr uint32_t kFit = CReadAhead::kMaxKeptBytes / kAnswer;
  auto chunk = [](uint32_t index) {
    std::vector<uint8_t> bytes(kAnswer);
    for (uint32_t at = 0; at < kAnswer; ++at) bytes[at] = static_cast<uint8_t>((index * 131 + at) % 251);
    return bytes;
  };
  Sent* first = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, kIn, kAnswer, kBulkIn);
  Send(first);
  const std::vector<uint8_t> pipe = NextRecord();
  ASSERT_FALSE(pipe.empty());
  // Answers [from, to) and returns once the driver has handled them all: a
  // control request answered after them completes only then.
  auto answer = [&](uint32_t from, uint32_t to) {
    Sent* after = NewUrb(usb::UrbFunction::kVendorDevice, kIn, 1);
    Send(after);
    const std::vector<uint8_t> after_record = NextRecord();
    ASSERT_FALSE(after_record.empty());
    for (uint32_t index = from; index < to; ++index) Reply(pipe, {}, chunk(index));
    Reply(after_record, {}, {0});
    ASSERT_TRUE(Until([&] { return after->completed.load(); }));
  };
  // A transfer served from the store completes once the clock moves.
  auto read = [&](uint32_t length) {
    Sent* later = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, kIn, length, kBulkIn);
    Send(later);
    EXPECT_TRUE(Until([&] {
      if (!later->completed) Advance(1);
      return later->completed.load();
    }));
    return later;
  };
  std::vector<uint8_t> stream;  // what the program must read, in order
  // Answers [from, to) are to be read next.
  auto expect = [&](uint32_t from, uint32_t to) {
    for (uint32_t index = from; index < to; ++index) {
      const std::vector<uint8_t> bytes = chunk(index);
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
  };
  size_t taken = 0;
  // Reads until at least `bytes` of the stream are taken.
  auto read_stream = [&](size_t bytes) {
    while (taken < bytes) {
      Sent* later = read(kRead);
      ASSERT_TRUE(later->completed);
      ASSERT_EQ(later->completion, status::kSuccess) << "at byte " << taken;
      const uint32_t got = later->urb()->transfer.transfer_buffer_length;
      ASSERT_EQ(got, std::min<size_t>(kRead, stream.size() - taken));
      ASSERT_TRUE(std::equal(later->buffer.begin(), later->buffer.begin() + got, stream.begin() + taken))
          << "at byte " << taken;
      taken += got;
    }
  };

  // The first answer is the first request's; the bound's worth after it is
  // kept, and two more are lost.
  answer(0, 1 + kFit + 2);
  ASSERT_TRUE(first->completed);
  expect(1, 1 + kFit);
  read_stream(stream.size());
  Sent* gap = read(kRead);
  EXPECT_EQ(gap->completion, status::kUnsuccessful);
  EXPECT_EQ(gap->urb()->hdr.status, usb::UsbdStatus::kDataOverrun);
  EXPECT_EQ(gap->urb()->transfer.transfer_buffer_length, 0u);

  // Kept again after the gap, also while the store is partly read.
  uint32_t next = 1 + kFit + 2;
  for (uint32_t round = 0; round < 3; ++round) {
    answer(next, next + kFit / 2);
    expect(next, next + kFit / 2);
    next += kFit / 2;
    read_stream(stream.size() - kAnswer / 2);
  }
  read_stream(stream.size());
}

// Interrupt transfers of one pipe complete in the order they were sent,
// whatever the order of their answers; bulk pipes are left alone.
TEST_F(NodrakRulesTest, InterruptTransfersCompleteInTheOrderTheyWereSent) {
  SetParameter(u"InterruptStictOrder", 1);
  StartDevice();
  const std::vector<std::vector<int>> answer_orders = {{0, 1, 2}, {2, 0, 1}, {2, 1, 0},
                                                       {1, 0, 2}, {1, 2, 0}, {0, 2, 1}};
  for (const std::vector<int>& answer_order : answer_orders) {
    SCOPED_TRACE(::testing::PrintToString(answer_order));
    std::vector<Sent*> sent;
    std::vector<std::vector<uint8_t>> records;
    for (int i = 0; i < 3; ++i) {
      sent.push_back(NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, kIn, 4, kInterruptIn));
      Send(sent.back());
      records.push_back(NextRecord());
      ASSERT_FALSE(records.back().empty());
    }
    // The driver reads the answers in the order they are given: one out of
    // turn is held, whatever comes after it.
    for (int index : answer_order) Reply(records[index], {}, {static_cast<uint8_t>(index)});
    ASSERT_TRUE(Until([&] { return sent[0]->completed && sent[1]->completed && sent[2]->completed; }));
    std::vector<int> completed = {0, 1, 2};
    std::sort(completed.begin(), completed.end(),
              [&](int a, int b) { return sent[a]->completed_as < sent[b]->completed_as; });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[i]->buffer[0], i);
    EXPECT_THAT(completed, ElementsAre(0, 1, 2));
  }
}

}  // namespace
}  // namespace pemk::testing
