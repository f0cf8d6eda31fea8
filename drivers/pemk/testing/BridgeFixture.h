#pragma once

// The fixtures of the bridge's tests: a virtual device whose URBs the
// service runs on a simulated loopback dongle (NodrakUrbTest), and one
// whose service the test plays record by record, sending URBs straight to
// the virtual device (NodrakRulesTest).

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/pemk/testing/NodrakFixture.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/usb/UrbScript.h"
#include "platform/kernel/usb/UsbBus.h"
#include "platform/kernel/usb/testing/LoopbackDongle.h"
#include "platform/kernel/usb/testing/LoopbackScript.h"
#include "testing/WaitUntil.h"

namespace pemk::testing {

inline constexpr uint32_t kIn = usb::TransferFlags::kDirectionIn;
inline constexpr uint32_t kShortOk = usb::TransferFlags::kShortTransferOk;

// A virtual device of nodrak whose URBs the service runs on a simulated
// loopback dongle: the loopback script gives the results it gives locally.
class NodrakUrbTest : public NodrakTest, public usbsim::UrbScript::Delegate {
 protected:
  void SetUp() override {
    NodrakTest::SetUp();
    dongle_ = usbsim::testing::PlugLoopbackDongle(
        &kernel(), [this](const std::string& name, DriverInitialize entry) {
          return LoadDriver(name, entry);
        });
    DeviceObject* real = dongle_.pdo;
    ASSERT_NE(real, nullptr);
    device_ = std::make_unique<pemk::testing::ForwardedDevice>(&kernel(), nodrak_, service_, real);
  }

  void TearDown() override {
    device_.reset();
    NodrakTest::TearDown();
  }

  void Inject(usbsim::Fault fault, uint8_t endpoint) override { dongle_.model->Inject(fault, endpoint); }
  void Unplug() override {
    device_->executor().Gone();
    usbsim::Unplug(dongle_.controller, 1);
  }

  usbsim::testing::LoopbackDongle dongle_;
  std::unique_ptr<pemk::testing::ForwardedDevice> device_;

  // Runs the loopback script on a virtual device whose pools have blocks
  // of `block_size` bytes.
  void RunLoopbackScript(uint32_t block_size) {
    ASSERT_TRUE(device_->Add(7, block_size)) << DumpLog();

    // The dongle's own function driver came first.
    std::shared_ptr<UserProcess> tool = NewUserProcess("tool");
    Handle handle = nullptr;
    ASSERT_EQ(tool->Open("\\Device\\KsimFn1", &handle), status::kSuccess);
    std::vector<usbsim::ScriptStep> steps;
    std::string error;
    ASSERT_TRUE(usbsim::UrbScript::Parse(usbsim::kLoopbackScript, &steps, &error)) << error;
    EXPECT_THAT(usbsim::UrbScript(tool, handle, this).Run(steps),
                ::testing::ElementsAreArray(usbsim::LoopbackScriptResults()));
    EXPECT_EQ(device_->executor().Running(), 0u);
    EXPECT_EQ(tool->Close(handle), status::kSuccess);
    EXPECT_TRUE(device_->Remove());
  }
};

// The virtual device's URB forwarding rules, seen from a function driver:
// the test sends URBs straight to the virtual device and plays the service,
// answering each record when the case says.
class NodrakRulesTest : public NodrakUrbTest {
 protected:
  // Pipes of the device's interfaces (interface 0 of class `klass`, and a
  // printer interface 1).
  static constexpr uint64_t kBulkIn = 0xB1BE000000000181;
  static constexpr uint64_t kBulkOut = 0xB1BE000000000202;
  static constexpr uint64_t kInterruptIn = 0xB1BE000000000383;
  static constexpr uint64_t kPairedOut = 0xB1BE000000000404;
  static constexpr uint64_t kPairedIn = 0xB1BE000000000484;
  static constexpr uint64_t kPrinterOut = 0xB1BE000000000506;
  static constexpr uint64_t kUnknownPipe = 0xB1BE0000000009FF;

  // One URB sent to the virtual device and what became of it.
  struct Sent {
    std::vector<uint8_t> urb_bytes = std::vector<uint8_t>(sizeof(usb::Urb));
    std::vector<uint8_t> buffer;
    Irp* irp = nullptr;
    std::thread sender;
    std::atomic<bool> returned{false};
    std::atomic<bool> completed{false};
    NtStatus result = status::kUnsuccessful;     // what the call returned
    NtStatus completion = status::kUnsuccessful;  // what the request completed with
    bool pending_returned = false;
    int completed_as = 0;  // a later completion has a larger number
    // Runs in the request's completion, before it counts as completed.
    std::function<void()> while_completing;
    usb::Urb* urb() { return reinterpret_cast<usb::Urb*>(urb_bytes.data()); }
  };

  void TearDown() override {
    for (auto& sent : sent_) {
      if (sent->sender.joinable()) sent->sender.join();
      if (sent->irp && sent->completed) io::FreeIrp(sent->irp);
    }
    if (control_) {
      if (service_side_) service_side_->StopAnswering();
      EXPECT_EQ(Remove(control_, 7), status::kSuccess);
      EXPECT_TRUE(RunClockUntil([&] { return !Exists(u"\\Device\\USBPDO-0"); }));
      EXPECT_EQ(service_->Close(control_), status::kSuccess);
    }
    NodrakUrbTest::TearDown();
  }

  // Adds the device with the driver's "Parameters" as they stand; its
  // device object takes requests at once, before the service has set the
  // pools up.
  void AddDevice() {
    ASSERT_EQ(service_->Open("\\\\.\\NodrakControl", &control_), status::kSuccess);
    ASSERT_EQ(Add(control_, 7), status::kSuccess);
    void* pdo = kernel().objects().LookupName(u"\\Device\\USBPDO-0");
    ASSERT_NE(pdo, nullptr);
    kernel().objects().Dereference(pdo);
    pdo_ = static_cast<DeviceObject*>(pdo);
    image_ = thread::CurrentImage();
  }

  // Sets the pools up; the scripted service answers plug and play from its
  // table and keeps every other record for the test to answer.
  // `intercept` sees every request first and answers those it returns
  // true for.
  void ServeDevice(std::function<bool(const std::vector<uint8_t>&)> intercept = nullptr) {
    service_side_ = std::make_unique<DeviceService>(
        service_, control_, 8192, [this](const std::vector<uint8_t>& record) {
          std::lock_guard<std::mutex> lock(records_mutex_);
          records_.push_back(record);
        });
    if (intercept) service_side_->Intercept(std::move(intercept));
    ASSERT_EQ(service_side_->SetupPools(), status::kSuccess);
    service_side_->StartAnswering();
    const PnpManager::DevNode* node = StartedDevice();
    ASSERT_NE(node, nullptr) << DumpLog();
    EXPECT_EQ(pdo_, node->pdo);
  }

  // Adds the device and serves it, its interfaces selected; `intercept` as
  // ServeDevice takes it.
  void StartDevice(std::function<bool(const std::vector<uint8_t>&)> intercept = nullptr) {
    AddDevice();
    ServeDevice(std::move(intercept));
    // The interfaces the rules look pipes up in.
    SelectInterface(0, 0xFF,
                    {{0x81, usb::PipeType::kBulk, kBulkIn},
                     {0x02, usb::PipeType::kBulk, kBulkOut},
                     {0x83, usb::PipeType::kInterrupt, kInterruptIn},
                     {0x04, usb::PipeType::kBulk, kPairedOut},
                     {0x84, usb::PipeType::kBulk, kPairedIn}});
    SelectInterface(1, 0x07, {{0x06, usb::PipeType::kBulk, kPrinterOut}});
  }

  struct Pipe {
    uint8_t endpoint;
    uint32_t type;
    uint64_t handle;
  };

  void SelectInterface(uint8_t number, uint8_t klass, const std::vector<Pipe>& pipes) {
    Sent* select = NewUrb(usb::UrbFunction::kSelectInterface, 0, 0);
    auto length = static_cast<uint16_t>(32 + 24 + 24 * pipes.size());
    select->urb_bytes.assign(length, 0);
    select->urb()->hdr.length = length;
    select->urb()->hdr.function = usb::UrbFunction::kSelectInterface;
    usb::InterfaceInformation& info = select->urb()->select_interface.interface;
    info.length = static_cast<uint16_t>(length - 32);
    info.interface_number = number;
    Send(select);
    std::vector<uint8_t> record = NextRecord();
    ASSERT_FALSE(record.empty());
    std::vector<uint8_t> urb(record.begin() + 96, record.begin() + 96 + length);
    auto* answered = reinterpret_cast<usb::InterfaceInformation*>(urb.data() + 32);
    answered->klass = klass;
    answered->number_of_pipes = static_cast<uint32_t>(pipes.size());
    for (size_t i = 0; i < pipes.size(); ++i) {
      answered->pipes[i].endpoint_address = pipes[i].endpoint;
      answered->pipes[i].pipe_type = pipes[i].type;
      answered->pipes[i].pipe_handle = pipes[i].handle;
    }
    Reply(record, urb);
    ASSERT_TRUE(Until([&] { return select->completed.load(); }));
    EXPECT_EQ(select->completion, status::kSuccess);
  }

  // A transfer URB of `function`; IN when `flags` has the direction bit.
  Sent* NewUrb(uint16_t function, uint32_t flags, uint32_t length, uint64_t pipe = 0) {
    sent_.push_back(std::make_unique<Sent>());
    Sent* sent = sent_.back().get();
    sent->buffer.assign(length, 0x5A);
    usb::Urb* urb = sent->urb();
    bool bulk = function == usb::UrbFunction::kBulkOrInterruptTransfer;
    bool frame = function == usb::UrbFunction::kGetCurrentFrameNumber;
    bool isochronous = function == usb::UrbFunction::kIsochTransfer;
    // Without a descriptor: the device is unconfigured.
    bool configuration = function == usb::UrbFunction::kSelectConfiguration;
    urb->hdr.length = static_cast<uint16_t>(
        bulk            ? sizeof(usb::UrbBulkOrInterruptTransfer)
        : isochronous   ? sizeof(usb::UrbIsochTransfer)
        : frame         ? sizeof(usb::UrbGetCurrentFrameNumber)
        : configuration ? sizeof(usb::UrbSelectConfiguration)
                        : sizeof(usb::UrbControlVendorOrClassRequest));
    urb->hdr.function = function;
    if (!frame && !configuration) {
      urb->transfer.transfer_flags = flags;
      urb->transfer.transfer_buffer_length = length;
      urb->transfer.transfer_buffer = length ? sent->buffer.data() : nullptr;
    }
    if (bulk) urb->bulk.pipe_handle = pipe;
    if (isochronous) {
      urb->isoch.number_of_packets = 1;
      urb->isoch.iso_packet[0].length = length;
    }
    // Exactly as long as the URB says, so a read past it is caught.
    sent->urb_bytes = std::vector<uint8_t>(sent->urb_bytes.begin(),
                                           sent->urb_bytes.begin() + urb->hdr.length);
    return sent;
  }

  static NtStatus Completed(DeviceObject*, Irp* irp, void* context) {
    auto* sent = static_cast<Sent*>(context);
    if (sent->while_completing) sent->while_completing();
    sent->completion = irp->io_status.status;
    sent->pending_returned = irp->pending_returned;
    sent->completed_as = ++completions_;
    sent->completed = true;
    return status::kMoreProcessingRequired;  // the test frees it
  }

  void Prepare(Sent* sent) {
    sent->irp = io::AllocateIrp(static_cast<int8_t>(pdo_->stack_size + 1), false);
    IoStackLocation* next = io::GetNextIrpStackLocation(sent->irp);
    next->major_function = MajorFunction::kInternalDeviceControl;
    next->parameters.device_io_control.io_control_code = usb::kIoctlInternalSubmitUrb;
    next->parameters.others.argument1 = sent->urb();
    io::SetCompletionRoutine(sent->irp, &NodrakRulesTest::Completed, sent, true, true, true);
  }

  // A request of the device's own that is not an URB: internal control
  // `code` with `argument` as its first argument.
  Sent* NewInternalRequest(uint32_t code, void* argument) {
    sent_.push_back(std::make_unique<Sent>());
    Sent* sent = sent_.back().get();
    Prepare(sent);
    IoStackLocation* next = io::GetNextIrpStackLocation(sent->irp);
    next->parameters = {};
    next->parameters.device_io_control.io_control_code = code;
    next->parameters.others.argument1 = argument;
    return sent;
  }

  // A plug and play request that came down with `carried` as its status.
  Sent* NewPnpRequest(uint8_t minor, NtStatus carried) {
    sent_.push_back(std::make_unique<Sent>());
    Sent* sent = sent_.back().get();
    Prepare(sent);
    IoStackLocation* next = io::GetNextIrpStackLocation(sent->irp);
    next->major_function = MajorFunction::kPnp;
    next->minor_function = minor;
    next->parameters = {};
    sent->irp->io_status.status = carried;
    return sent;
  }

  // Sends from a thread of its own (the call may wait for the answer).
  void Send(Sent* sent) {
    Prepare(sent);
    Start(sent);
  }

  // Sends a request already made from a thread of its own.
  void Start(Sent* sent) {
    sent->sender = std::thread([this, sent] {
      thread::SetImage(image_);
      sent->result = io::CallDriver(pdo_, sent->irp);
      sent->returned = true;
    });
  }

  // Starts a request already made and waits until it completed; false when
  // it did not in time.
  bool Completes(Sent* sent) {
    Start(sent);
    return Until([sent] { return sent->completed.load(); });
  }

  // Sends at DISPATCH_LEVEL from the test thread (the call never waits).
  void SendAtDispatch(Sent* sent) {
    Prepare(sent);
    Irql old = 0;
    ke::RaiseIrql(kDispatchLevel, &old);
    sent->result = io::CallDriver(pdo_, sent->irp);
    ke::LowerIrql(old);
    sent->returned = true;
  }

  // Real-time bound for what the driver's threads do; the kernel clock
  // stands still meanwhile.
  static bool Until(const std::function<bool()>& done) {
    return velmora::test::WaitUntil(done, std::chrono::seconds(10));
  }

  // True when the call is still under way: its thread sleeps in a wait of
  // the driver's that nothing has woken, so it has not gone on.
  bool StillWaiting(Sent* sent) {
    return kernel().WaitForThreadAsleep(sent->sender.get_id(), std::chrono::seconds(10)) &&
           !sent->returned;
  }

  // Shows that the service was sent nothing since the last record taken:
  // a request sent now is the next record to reach it (the bridge writes
  // records in the order it makes them), and once its answer has completed
  // it nothing else is waiting. `what` names what must not have come.
  void ExpectNothingMoreReachedTheService(const char* what) {
    constexpr uint32_t kProbeLength = 31313;  // no case sends this length
    Sent* probe = NewUrb(usb::UrbFunction::kVendorDevice, kIn, kProbeLength);
    Send(probe);
    std::vector<uint8_t> record;
    for (int before = 0; before < 8; ++before) {
      record = NextRecord();
      ASSERT_FALSE(record.empty()) << "the probe never reached the service";
      if (reinterpret_cast<const usb::Urb*>(record.data() + 96)->transfer.transfer_buffer_length ==
          kProbeLength) {
        break;
      }
      ADD_FAILURE() << what << " (a record came before the probe)";
    }
    Reply(record, {}, {0x51});
    ASSERT_TRUE(Until([&] { return probe->completed.load(); }));
    EXPECT_EQ(RecordsWaiting(), 0u) << what;
  }

  std::vector<uint8_t> NextRecord() {
    std::vector<uint8_t> record;
    Until([&] {
      std::lock_guard<std::mutex> lock(records_mutex_);
      if (records_.empty()) return false;
      record = records_.front();
      records_.erase(records_.begin());
      return true;
    });
    return record;
  }

  size_t RecordsWaiting() {
    std::lock_guard<std::mutex> lock(records_mutex_);
    return records_.size();
  }

  static uint32_t Field(const std::vector<uint8_t>& record, uint32_t offset) {
    uint32_t value = 0;
    memcpy(&value, record.data() + offset, 4);
    return value;
  }
  static uint32_t Number(const std::vector<uint8_t>& record) { return Field(record, 20); }
  static uint8_t Flags(const std::vector<uint8_t>& record) { return record[16]; }

  // Answers `record` with `urb` (its own URB when empty) and `bytes` after
  // it; a transfer URB reports their count.
  void Reply(const std::vector<uint8_t>& record, std::vector<uint8_t> urb,
             const std::vector<uint8_t>& bytes = {}, uint32_t status_code = 0) {
    if (urb.empty()) {
      uint16_t length = static_cast<uint16_t>(record[96] | record[97] << 8);
      urb.assign(record.begin() + 96, record.begin() + 96 + length);
      auto* answered = reinterpret_cast<usb::Urb*>(urb.data());
      if (answered->hdr.function != usb::UrbFunction::kSelectInterface &&
          length >= sizeof(usb::UrbBulkOrInterruptTransfer)) {
        answered->transfer.transfer_buffer_length = static_cast<uint32_t>(bytes.size());
      }
    }
    std::vector<uint8_t> data = urb;
    data.insert(data.end(), bytes.begin(), bytes.end());
    service_side_->Reply(AnswerTo(record, data, status_code));
  }

  Handle control_ = nullptr;
  std::unique_ptr<DeviceService> service_side_;
  DeviceObject* pdo_ = nullptr;
  Image* image_ = nullptr;
  std::vector<std::unique_ptr<Sent>> sent_;
  // Numbers the completions, in the order they come.
  inline static std::atomic<int> completions_{0};
  std::mutex records_mutex_;
  std::vector<std::vector<uint8_t>> records_;
};

}  // namespace pemk::testing
