// Records that do not hold together, run through kesmet's translation on a
// real (simulated) loopback dongle: each is refused with an invalid
// parameter answer and never reaches the device, and the device answers
// the next good record as before. Both layouts of the sender.

#include <gmock/gmock.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "drivers/common/IrpSave.h"
#include "drivers/kesmet/RequestTranslation.h"
#include "drivers/kesmet/testing/Records.h"
#include "drivers/usbforward/RequestMarshal.h"
#include "drivers/usbforward/testing/RecordExecutor.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/Usb.h"
#include "platform/kernel/usb/Usbdi.h"
#include "platform/kernel/usb/testing/LoopbackDongle.h"

namespace kesmet {
namespace {

using namespace ksim;
using namespace ksim::usb;

using namespace kesmet::testing;

// Holds one loopback dongle and an executor that runs records against its PDO, as a 32-bit
// sender's when the parameter is true. The executor hands answers to a callback that queues them
// in answers_; Run submits a record and takes the oldest answer. Answers are not matched to record
// ids, so a test runs one record at a time.
class RequestTranslationTest : public ksim::testing::KernelFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    dongle_ = usbsim::testing::PlugLoopbackDongle(
        &kernel(), [this](const std::string& name, DriverInitialize entry) { return LoadDriver(name, entry); });
    // A fatal failure here skips the test body but not TearDown, which then finds executor_ still
    // null.
    ASSERT_NE(dongle_.pdo, nullptr);
    EnterTestImage("kesmet-translation-test");
    executor_ = std::make_unique<pemk::testing::RecordExecutor>(
        dongle_.pdo,
        [this](Bytes answer) {
          // The answer may come on another thread than the one waiting in Run, so the queue
          // changes under the lock.
          std::lock_guard<std::mutex> lock(mutex_);
          answers_.push_back(std::move(answer));
          changed_.notify_all();
        },
        GetParam());
  }

  void TearDown() override {
    // The executor goes first, while its device is still there. Left to the destructor it would
    // outlive mutex_, changed_ and answers_, which are declared after it and which its callback
    // uses.
    executor_.reset();
    kernel().pnp().RemoveAll();
    kernel().Flush();
    KernelFixture::TearDown();
  }

  // The answer to the record just submitted.
  IRP_SAVE Run(const Bytes& record, Bytes* data = nullptr) {
    executor_->Submit(record);
    std::unique_lock<std::mutex> lock(mutex_);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. After a timeout
    // the caller gets a zeroed header, whose Status reads as success, and its `data` unchanged;
    // the failure recorded here still fails the test.
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [this] { return !answers_.empty(); }));
    IRP_SAVE header{};
    if (answers_.empty()) return header;
    Bytes answer = std::move(answers_.front());
    answers_.erase(answers_.begin());
    memcpy(&header, answer.data(), sizeof(header));
    if (data) data->assign(answer.begin() + sizeof(header), answer.end());
    return header;
  }

  usbsim::testing::LoopbackDongle dongle_;
  std::unique_ptr<pemk::testing::RecordExecutor> executor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> answers_;
};

TEST_P(RequestTranslationTest, HostileRecordsAreRefusedAndTheDeviceAnswersTheNextOne) {
  UrbBulkOrInterruptTransfer bulk{};
  bulk.hdr.length = sizeof(bulk);
  bulk.hdr.function = UrbFunction::kBulkOrInterruptTransfer;
  // No direction flag is set, so this is an OUT transfer and its 4096 bytes would have to come
  // with the record.
  bulk.transfer_buffer_length = 4096;
  bulk.transfer_buffer = reinterpret_cast<void*>(uintptr_t{0x1000});
  UrbBulkOrInterruptTransfer huge = bulk;
  // 2147483647 bytes against a kMaxTransferBytes of 67104768. The IN flag below means no transfer
  // bytes are due with the record, so the size alone is what is wrong.
  huge.transfer_buffer_length = 0x7FFFFFFF;
  huge.transfer_flags = TransferFlags::kDirectionIn;
  // Three packets in an URB that has room for two; then two inside it, the
  // second past its transfer.
  const size_t iso_length = offsetof(UrbIsochTransfer, iso_packet) + 2 * sizeof(IsoPacketDescriptor);
  std::vector<uint8_t> iso_bytes(iso_length, 0);
  auto* iso = reinterpret_cast<UrbIsochTransfer*>(iso_bytes.data());
  iso->hdr.length = static_cast<uint16_t>(iso_length);
  iso->hdr.function = UrbFunction::kIsochTransfer;
  iso->transfer_buffer_length = 200;
  iso->transfer_buffer = reinterpret_cast<void*>(uintptr_t{0x1000});
  iso->number_of_packets = 3;
  // Copied while the count is still 3; only the copy is then set to the two packets that fit its
  // length.
  std::vector<uint8_t> iso_past = iso_bytes;
  auto* past = reinterpret_cast<UrbIsochTransfer*>(iso_past.data());
  past->number_of_packets = 2;
  past->iso_packet[0] = {0, 100, 0};
  // Offset 100 plus length 150 ends at 250, past the 200 bytes of the transfer; the first packet
  // ends at 100 and is in order.
  past->iso_packet[1] = {100, 150, 0};
  UrbSelectConfiguration select{};
  // The URB stops before its interface list, so the configuration descriptor comes right after it
  // in the record.
  select.hdr.length = offsetof(UrbSelectConfiguration, interface);
  select.hdr.function = UrbFunction::kSelectConfiguration;
  select.configuration_descriptor = reinterpret_cast<uint8_t*>(uintptr_t{0x1000});
  Bytes short_descriptor = {9, 2, 0xFF, 0x7F, 1, 1, 0, 0x80, 50};  // says 32767 bytes
  UrbControlDescriptorRequest descriptor = DeviceDescriptorUrb();

  struct Row {
    const char* what;
    Bytes record;
  } rows[] = {
      {"an URB shorter than its header", UrbRecord(1, &bulk, 10)},
      {"an URB longer than its record", [&] {
         Bytes r = UrbRecord(2, &bulk, sizeof(bulk));
         r.erase(r.end() - 8, r.end());
         IRP_SAVE h;
         memcpy(&h, r.data(), sizeof(h));
         // The header's length shrinks with the record, so those two still agree and only the
         // URB's own length, still sizeof(bulk), reaches past the end.
         h.DataLength -= 8;
         memcpy(r.data(), &h, sizeof(h));
         return r;
       }()},
      {"an OUT transfer longer than its bytes", UrbRecord(3, &bulk, sizeof(bulk), Bytes(100, 0xAB))},
      {"a transfer above the limit", UrbRecord(4, &huge, sizeof(huge))},
      {"isochronous packets past the URB", UrbRecord(5, iso_bytes.data(), iso_bytes.size(), Bytes(200, 1))},
      {"an isochronous packet past its buffer", UrbRecord(6, iso_past.data(), iso_past.size(), Bytes(200, 1))},
      {"a configuration descriptor past the record", UrbRecord(7, &select, select.hdr.length, short_descriptor)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    IRP_SAVE answer = Run(row.record);
    EXPECT_EQ(answer.Status, ToU32(status::kInvalidParameter));
    EXPECT_EQ(answer.DataLength, 0u);
    // The refusal must also leave no request in progress at the executor.
    EXPECT_EQ(executor_->Running(), 0u);
  }
  Bytes data;
  IRP_SAVE answer = Run(UrbRecord(8, &descriptor, sizeof(descriptor)), &data);
  EXPECT_EQ(answer.Status, 0u);
  ASSERT_GE(data.size(), 18u);
  // Counted from the end because the URB in front differs in size between the two senders. A
  // device descriptor is 18 bytes long and its first byte says so.
  EXPECT_EQ(data[data.size() - 18], 18) << "the device descriptor follows the URB";
}

// Once the device's USB bus interface was asked for, the remote side's bus
// calls reach the bus driver's functions: its version, frame clock, bus
// information and controller (not the fixed controller kesmet answers
// without the interface).
TEST_P(RequestTranslationTest, BusCallsReachTheDevicesBusInterface) {
  // Builds a call block: the code at offset 0, then the given (offset, value) words, zeros
  // elsewhere. `extra` adds bytes behind the block for the calls that carry a buffer.
  auto call = [](uint32_t code, std::initializer_list<std::pair<size_t, uint32_t>> words, uint32_t extra = 0) {
    Bytes block(kBusBlockBytes + extra);
    memcpy(block.data(), &code, 4);
    for (auto [offset, value] : words) memcpy(block.data() + offset, &value, 4);
    return block;
  };
  Bytes data;
  // This has to run before record 2: once the interface query has succeeded, the same code 10 is
  // answered by the bus driver, as record 6 checks.
  IRP_SAVE answer = Run(DataRecord(1, pemk::kBusInterfaceCall, 0, 0, call(10, {})), &data);
  EXPECT_EQ(WordAt(data, 8), 0x71128086u) << "no interface yet: the fixed controller";

  Bytes guid(sizeof(Guid));
  memcpy(guid.data(), &kUsbBusInterfaceGuid, sizeof(Guid));
  // The parameter word holds the table's size in its low 16 bits and the version in the high ones:
  // 96 bytes, version 3. The last argument is true for a 64-bit sender.
  answer = Run(DataRecord(2, MajorFunction::kPnp, PnpMinor::kQueryInterface, 96 | (3u << 16), guid, !GetParam()),
               &data);
  ASSERT_EQ(answer.Status, ToU32(status::kSuccess));

  answer = Run(DataRecord(3, pemk::kBusInterfaceCall, 0, 0, call(3, {})), &data);
  EXPECT_EQ(answer.Status, ToU32(status::kSuccess));
  EXPECT_EQ(WordAt(data, 4), 0x600u);
  EXPECT_EQ(WordAt(data, 8), 0x200u);
  Run(DataRecord(4, pemk::kBusInterfaceCall, 0, 0, call(4, {})), &data);
  EXPECT_NE(WordAt(data, 4), 0u) << "the frame";
  EXPECT_EQ(WordAt(data, 8), ToU32(status::kSuccess));
  // The word at 12 is the buffer's length, 8, matched by 8 extra bytes behind the block. The
  // answer is thus 48 + 8 = 56 bytes, with the length used at 16, the status at 20 and the buffer
  // from 48 on.
  Run(DataRecord(5, pemk::kBusInterfaceCall, 0, 0, call(6, {{4, 0}, {12, 8}}, 8)), &data);
  ASSERT_EQ(data.size(), kBusBlockBytes + 8) << "the block, then the buffer";
  EXPECT_EQ(WordAt(data, 16), 8u);
  EXPECT_EQ(WordAt(data, 20), ToU32(status::kSuccess));
  EXPECT_EQ(WordAt(data, kBusBlockBytes), 12000u) << "total bandwidth";
  Run(DataRecord(6, pemk::kBusInterfaceCall, 0, 0, call(10, {})), &data);
  EXPECT_EQ(WordAt(data, 8), 0x0C20FEE0u) << "the bus's own controller";
  EXPECT_EQ(WordAt(data, 12), 0x2000030Cu);
  Run(DataRecord(7, pemk::kBusInterfaceCall, 0, 0, call(7, {})), &data);
  EXPECT_EQ(WordAt(data, 4), 1u) << "a USB 2.0 device";
  // A buffer past what a record may carry is refused.
  answer = Run(DataRecord(8, pemk::kBusInterfaceCall, 0, 0, call(6, {{12, 1u << 30}})), &data);
  EXPECT_EQ(answer.Status, ToU32(status::kInvalidParameter));

  // Version 2 of the interface: the 80-byte table, or to a 32-bit sender
  // its 40-byte image (Size, Version, nine set pointers).
  answer = Run(DataRecord(9, MajorFunction::kPnp, PnpMinor::kQueryInterface, 80 | (2u << 16), guid, !GetParam()),
               &data);
  ASSERT_EQ(answer.Status, ToU32(status::kSuccess));
  if (GetParam()) {
    ASSERT_EQ(data.size(), 40u);
    EXPECT_EQ(WordAt(data, 0), 40u | (2u << 16));
    // Two 16-bit fields and nine 4-byte pointers make 4 + 36 = 40 bytes. A 32-bit sender cannot
    // use the real addresses, so it gets 1 for each pointer that is set.
    for (size_t offset = 4; offset < 40; offset += 4) EXPECT_EQ(WordAt(data, offset), 1u) << offset;
  } else {
    ASSERT_EQ(data.size(), 80u);
    EXPECT_EQ(WordAt(data, 0), 80u | (2u << 16));
  }
}

// Runs each test above twice, once for each layout of the sender.
INSTANTIATE_TEST_SUITE_P(Senders, RequestTranslationTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Sender32" : "Sender64";
                         });

}  // namespace
}  // namespace kesmet
