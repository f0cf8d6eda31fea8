// The bulk-in read-ahead and the interrupt order keeper against a recording
// bridge: what goes to the service, what is served from kept bytes, and the
// order interrupt transfers complete in.

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/common/IrpSave.h"
#include "drivers/usbforward/InterruptOrder.h"
#include "drivers/usbforward/ReadAhead.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/Usb.h"

namespace pemk {
namespace {

using namespace ksim;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The low byte of each handle repeats the endpoint address SetUp gives its pipe (0x...181 goes
// with 0x81), which helps when reading a failure. The keepers get the address only by looking the
// whole handle up in the interface table.
constexpr uint64_t kBulkIn = 0xB1BE000000000181;
constexpr uint64_t kBulkOut = 0xB1BE000000000202;
constexpr uint64_t kInterrupt = 0xB1BE000000000383;

// One request: its IRP, URB, buffer and record.
struct ReadAheadRequest {
  usb::Urb urb{};
  std::vector<uint8_t> buffer;
  Irp* irp = nullptr;
  ForwardRecord record{};
};

// Records what the keepers ask of the bridge.
class RecordingBridge : public ForwardBridge {
 public:
  // AutoCompleted serves here as the mark of a filled copy: request 7 is logged as "7" and its
  // copy as "7 copy". Requests the read-ahead serves itself also carry the flag, but they go to
  // Post and so never reach this log.
  void GetIrpToRing3(ForwardRecord* record) override {
    queued.push_back(std::to_string(record->Number) + (record->AutoCompleted ? " copy" : ""));
  }
  // Clearing the flag means " copy" shows up in the log only if FillIrpSave ran on the clone
  // before it was queued. The bridge owns the clones, and the pointers handed out stay good while
  // the vector grows.
  ForwardRecord* NewIrpNumber(ForwardRecord* like) override {
    copies.push_back(std::make_unique<ForwardRecord>(*like));
    copies.back()->AutoCompleted = 0;
    return copies.back().get();
  }
  void FillIrpSave(ForwardRecord* record) override { record->AutoCompleted = 1; }
  // Keeps the number rather than the record, because a waiting request has by now been renumbered
  // and that new number is what the tests check.
  void WaitForAnswer(ForwardRecord* record) override { waiting.push_back(record->Number); }
  void Post(ForwardRecord* record) override { posted.push_back(record); }
  void SetCompleteIrpWorkItm(ForwardRecord* record) override { handed.push_back(record); }

  std::vector<std::string> queued;
  std::vector<uint32_t> waiting;
  std::vector<ForwardRecord*> posted;
  std::vector<ForwardRecord*> handed;
  std::vector<std::unique_ptr<ForwardRecord>> copies;
};

class ReadAheadOrderTest : public ksim::testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    EnterTestImage("read-ahead");
    // Room for the interface header and three pipe entries, 96 bytes in all. The same figure goes
    // into `length`, and the end of the vector is passed on as the limit of the data.
    std::vector<uint8_t> bytes(24 + 3 * 24);
    auto* info = reinterpret_cast<usb::InterfaceInformation*>(bytes.data());
    info->length = static_cast<uint16_t>(bytes.size());
    info->klass = 0xFF;
    info->number_of_pipes = 3;
    const std::pair<uint8_t, uint64_t> pipes[] = {{0x81, kBulkIn}, {0x02, kBulkOut}, {0x83, kInterrupt}};
    for (int i = 0; i < 3; ++i) {
      info->pipes[i].endpoint_address = pipes[i].first;
      info->pipes[i].pipe_type = i == 2 ? usb::PipeType::kInterrupt : usb::PipeType::kBulk;
      info->pipes[i].pipe_handle = pipes[i].second;
    }
    interfaces_ = std::make_unique<CInterfaceTable>();
    ASSERT_EQ(interfaces_->InitInterfaceInfo(info, 1, bytes.data() + bytes.size()), status::kSuccess);
  }

  void TearDown() override {
    // The request structures hold their IRPs as plain pointers and don't free them, so this must
    // happen before the list is cleared and while the kernel fixture is still up.
    for (auto& request : requests_) io::FreeIrp(request->irp);
    requests_.clear();
    interfaces_.reset();
    KernelFixture::TearDown();
  }

  ReadAheadRequest* NewRequest(uint64_t pipe, uint32_t length, uint32_t number) {
    auto request = std::make_unique<ReadAheadRequest>();
    request->buffer.assign(length, 0);
    request->urb.hdr.length = sizeof(usb::UrbBulkOrInterruptTransfer);
    request->urb.hdr.function = usb::UrbFunction::kBulkOrInterruptTransfer;
    request->urb.bulk.pipe_handle = pipe;
    // Set even for the OUT pipe. The read-ahead goes by bit 0x80 of the endpoint address and not
    // by this flag, so the OUT test still exercises the right check.
    request->urb.bulk.transfer_flags = usb::TransferFlags::kDirectionIn;
    request->urb.bulk.transfer_buffer_length = length;
    request->urb.bulk.transfer_buffer = request->buffer.data();
    request->irp = io::AllocateIrp(1, false);
    // A new IRP has no current stack location. Stepping to its single one gives the fields below a
    // place to live, where the code under test looks for the submitted URB.
    io::SetNextIrpStackLocation(request->irp);
    IoStackLocation* stack = io::GetCurrentIrpStackLocation(request->irp);
    stack->major_function = MajorFunction::kInternalDeviceControl;
    stack->parameters.device_io_control.io_control_code = usb::kIoctlInternalSubmitUrb;
    stack->parameters.others.argument1 = &request->urb;
    request->record = ForwardRecord{request->irp, number, 1, 0, 0, 0, 0, nullptr};
    requests_.push_back(std::move(request));
    return requests_.back().get();
  }

  // An answer with `number` carrying `bytes` after its URB.
  static void Answer(CReadAhead* read_ahead, uint32_t number, std::vector<uint8_t> bytes) {
    // SaveBufferInBulkAuto reads the URB's length from the first two bytes of the data and keeps
    // only what follows it. With 40 bytes passed in, DataLength is sizeof(urb) + 40 and 40 bytes
    // are kept.
    usb::UrbBulkOrInterruptTransfer urb{};
    urb.hdr.length = sizeof(urb);
    std::vector<uint8_t> data(sizeof(urb));
    memcpy(data.data(), &urb, sizeof(urb));
    data.insert(data.end(), bytes.begin(), bytes.end());
    IRP_SAVE header{};
    header.IrpNumber = number;
    header.DataLength = static_cast<uint32_t>(data.size());
    read_ahead->SaveBufferInBulkAuto(&header, data.data());
  }

  std::unique_ptr<CInterfaceTable> interfaces_;
  // Held by pointer so that a growing list doesn't move a request: its IRP holds the address of
  // its URB, the URB that of the buffer's bytes, and the bridge that of the record.
  std::vector<std::unique_ptr<ReadAheadRequest>> requests_;
};

TEST_F(ReadAheadOrderTest, TheFirstBulkInGoesOutWithItsCopies) {
  struct Row {
    int32_t count;
    std::vector<std::string> queued;
  };
  // The count includes the first request itself, so 0 and 1 both send it alone, while 3 sends it
  // and two copies.
  const Row rows[] = {{0, {"7"}}, {1, {"7"}}, {3, {"7", "7 copy", "7 copy"}}};
  for (const Row& row : rows) {
    // Each row needs its own read-ahead. With the pipe's entry left from the row before, the
    // request would wait for an answer instead of going out.
    RecordingBridge bridge;
    CReadAhead read_ahead(interfaces_.get(), &bridge, row.count);
    ReadAheadRequest* first = NewRequest(kBulkIn, 64, 7);
    EXPECT_FALSE(read_ahead.CheckInBulkAuto(&first->record));
    EXPECT_EQ(first->record.AutoRepeat, 1);
    EXPECT_EQ(bridge.queued, row.queued) << "count " << row.count;
  }
}

// Once the first request is queued its answer may complete it, and its
// sender free it, at any moment: its copies are built from it before that,
// and still go out after it.
TEST_F(ReadAheadOrderTest, TheCopiesAreBuiltBeforeTheFirstRequestGoesOut) {
  struct AnsweredAtOnce : RecordingBridge {
    void GetIrpToRing3(ForwardRecord* record) override {
      RecordingBridge::GetIrpToRing3(record);
      // Copies have AutoCompleted set by the time they are queued, so only the original trips
      // this. A copy filled from then on is counted as built too late.
      if (!record->AutoCompleted) first_went_out = true;
    }
    void FillIrpSave(ForwardRecord* record) override {
      RecordingBridge::FillIrpSave(record);
      if (first_went_out) ++built_from_a_request_out;
    }
    bool first_went_out = false;
    int built_from_a_request_out = 0;
  } bridge;
  CReadAhead read_ahead(interfaces_.get(), &bridge, 3);
  ReadAheadRequest* first = NewRequest(kBulkIn, 64, 7);
  EXPECT_FALSE(read_ahead.CheckInBulkAuto(&first->record));
  EXPECT_EQ(bridge.built_from_a_request_out, 0);
  EXPECT_THAT(bridge.queued, ElementsAre("7", "7 copy", "7 copy"));
}

TEST_F(ReadAheadOrderTest, LaterBulkInsAreServedFromTheKeptBytesInOrder) {
  RecordingBridge bridge;
  CReadAhead read_ahead(interfaces_.get(), &bridge, 1);
  ReadAheadRequest* first = NewRequest(kBulkIn, 64, 1);
  ASSERT_FALSE(read_ahead.CheckInBulkAuto(&first->record));
  // The first answer completed the first request; three more come for nobody.
  std::vector<uint8_t> sent;
  for (int answer = 0; answer < 3; ++answer) {
    // The answers carry 40, 40 and 20 bytes, and each byte's value is its position in the whole
    // stream, 0 to 99. A byte lost, repeated or out of order therefore shows in the comparisons
    // below.
    std::vector<uint8_t> bytes(answer == 2 ? 20 : 40);
    for (auto& b : bytes) b = static_cast<uint8_t>(sent.size() + (&b - bytes.data()));
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    Answer(&read_ahead, 1, bytes);
  }
  Answer(&read_ahead, 99, {1, 2, 3});  // another number: dropped

  // Takes 64 of the 100 kept bytes, all of the first answer and 24 of the second: where one answer
  // ends and the next begins isn't preserved.
  ReadAheadRequest* second = NewRequest(kBulkIn, 64, 2);
  EXPECT_TRUE(read_ahead.CheckInBulkAuto(&second->record));
  // The request gave up its own number, 2, for the one the pipe's answers come back with.
  EXPECT_EQ(second->record.Number, 1u);
  EXPECT_EQ(second->urb.bulk.transfer_buffer_length, 64u);
  EXPECT_EQ(second->irp->io_status.status, status::kSuccess);
  EXPECT_TRUE(std::equal(second->buffer.begin(), second->buffer.end(), sent.begin()));
  ReadAheadRequest* third = NewRequest(kBulkIn, 64, 3);
  EXPECT_TRUE(read_ahead.CheckInBulkAuto(&third->record));
  // Only 36 bytes are left for a 64-byte read. It completes short with those rather than waiting
  // to be filled, and that empties the store.
  EXPECT_EQ(third->urb.bulk.transfer_buffer_length, 36u);
  EXPECT_TRUE(std::equal(third->buffer.begin(), third->buffer.begin() + 36, sent.begin() + 64));
  EXPECT_THAT(bridge.posted, ElementsAre(&second->record, &third->record));
  EXPECT_EQ(third->record.AutoCompleted, 1);
  EXPECT_EQ(third->record.Synchronous, 0);

  // Nothing kept: the next one waits for the next answer; nothing is sent.
  ReadAheadRequest* fourth = NewRequest(kBulkIn, 64, 4);
  // False covers both a request that waits and one that was sent, so the bridge's two lists are
  // what tell these cases apart.
  EXPECT_FALSE(read_ahead.CheckInBulkAuto(&fourth->record));
  EXPECT_THAT(bridge.waiting, ElementsAre(1u));
  EXPECT_THAT(bridge.queued, ElementsAre("1"));

  // A cancelled request drops the pipe's entry: the next one starts afresh.
  read_ahead.Drop(1);
  ReadAheadRequest* fifth = NewRequest(kBulkIn, 64, 5);
  // The new entry takes its number from this request, so the pipe's answers are now expected under
  // 5 and no longer under 1.
  EXPECT_FALSE(read_ahead.CheckInBulkAuto(&fifth->record));
  EXPECT_THAT(bridge.queued, ElementsAre("1", "5"));
}

TEST_F(ReadAheadOrderTest, OutAndInterruptPipesAreLeftToTheirOwnRules) {
  RecordingBridge bridge;
  CReadAhead read_ahead(interfaces_.get(), &bridge, 1);
  CInterruptOrder order(interfaces_.get(), &bridge);
  ReadAheadRequest* out = NewRequest(kBulkOut, 64, 1);
  EXPECT_FALSE(read_ahead.CheckInBulkAuto(&out->record));
  ReadAheadRequest* bulk = NewRequest(kBulkIn, 64, 2);
  order.CheckInBulkAuto(&bulk->record);
  EXPECT_TRUE(bridge.queued.empty());
  // The read-ahead turned the OUT request away before touching its record. The order keeper
  // likewise left the bulk one with no queue and with Synchronous at its starting 1.
  EXPECT_EQ(out->record.AutoRepeat, 0);
  EXPECT_EQ(bulk->record.OrderQueue, nullptr);
  EXPECT_EQ(bulk->record.Synchronous, 1);
}

TEST_F(ReadAheadOrderTest, InterruptTransfersCompleteInTheOrderTheyWereSent) {
  // All six orders in which three answers can arrive.
  const std::vector<std::vector<int>> answer_orders = {{0, 1, 2}, {2, 0, 1}, {2, 1, 0},
                                                       {1, 2, 0}, {1, 0, 2}, {0, 2, 1}};
  for (const std::vector<int>& answers : answer_orders) {
    RecordingBridge bridge;
    CInterruptOrder order(interfaces_.get(), &bridge);
    std::vector<ReadAheadRequest*> sent;
    for (uint32_t i = 0; i < 3; ++i) {
      sent.push_back(NewRequest(kInterrupt, 8, i + 1));
      order.CheckInBulkAuto(&sent.back()->record);
      EXPECT_EQ(sent.back()->record.Synchronous, 0);
    }
    // An answer's completion: complete now if allowed, then let the next go.
    std::vector<uint32_t> completed;
    // A refused record isn't offered again here, so it can complete only by being handed over
    // through the bridge. For the order 2, 0, 1: number 3 is refused, 1 completes, then 2
    // completes and must bring 3 with it.
    for (int index : answers) {
      ForwardRecord* record = &sent[index]->record;
      if (!order.MayComplete(record)) continue;
      while (record) {
        completed.push_back(record->Number);
        // `handed` is never emptied, so its size tells whether this call added a record. Looking
        // at the last element alone would pick up one handed over earlier and complete it twice.
        size_t before = bridge.handed.size();
        order.Completed(record);
        record = bridge.handed.size() > before ? bridge.handed.back() : nullptr;
      }
    }
    EXPECT_THAT(completed, ElementsAre(1u, 2u, 3u))
        << "answers " << answers[0] << answers[1] << answers[2];
  }
}

}  // namespace
}  // namespace pemk
