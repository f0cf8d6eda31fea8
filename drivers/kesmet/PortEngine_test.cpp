// The request engine of a shared port, driven as the service drives it: the
// test shares a port, waits for the stub, maps both pools, writes request
// records and reads the answers. Records that ask for what the engine must
// not do, cancels and requests that want no answer, and the control codes
// that hand out the saved selection and set up the pools.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "drivers/common/testing/ScriptedPoolService.h"
#include "drivers/kesmet/testing/KesmetFixture.h"
#include "drivers/kesmet/testing/Records.h"
#include "drivers/kesmet/Records32.h"
#include "drivers/kesmet/RequestTranslation.h"
#include "drivers/usbforward/RequestMarshal.h"
#include "drivers/usbforward/UsbIoctls.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/UserProcess.h"
#include "testing/WaitUntil.h"

namespace kesmet::testing {
namespace {

using pool_testing::ScriptedService;

// Not port 1: the remote side's port numbers must never reach the hub.
constexpr int kPort = 3;
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kBlocks = 8;
constexpr size_t kConnectionInformationBytes = 35;

class PortEngineTest : public KesmetTest {
 protected:
  void SetUp() override {
    KesmetTest::SetUp();
    DeviceObject* pdo = PlugDongle({kPort}, u"ENGINE01");
    ASSERT_NE(pdo, nullptr);
    share_ = Share(HubName(HubPdoOf(pdo)), kPort);
    ASSERT_EQ(OpenControl(service_.get(), &control_), status::kSuccess);
    ASSERT_EQ(ShareRequest(service_.get(), control_, IOCTL_USBHUB_ADD_DEV, share_), status::kSuccess);
    ASSERT_EQ(ShareRequest(service_.get(), control_, IOCTL_USBHUB_DEVICE_RESTART, share_), status::kSuccess);
    stub_pdo_ = AfterCycle({kPort});
    ASSERT_NE(stub_pdo_, nullptr);
    ASSERT_EQ(Request(service_.get(), control_, IOCTL_USBHUB_DEVICE_PRESENT, nullptr, 0), status::kSuccess);
    requests_ = std::make_unique<ScriptedService>(service_, kBlockSize, kBlocks);
    answers_ = std::make_unique<ScriptedService>(service_, kBlockSize, kBlocks);
    ASSERT_EQ(requests_->Setup(control_, IOCTL_USBHUB_INIT_WRITE_POOL), status::kSuccess);
    ASSERT_EQ(answers_->Setup(control_, IOCTL_USBHUB_INIT_READ_POOL), status::kSuccess);
  }

  void TearDown() override {
    // Closing stops the port, which gives a request still in flight (a
    // repeat, say) a grace period on the kernel's clock.
    if (control_) {
      EXPECT_EQ(MovingClock([&] { return service_->Close(control_); }), status::kSuccess);
    }
    KesmetTest::TearDown();
  }

  void Send(const Bytes& record) { requests_->WriteRecord(record); }

  // The next answer to a request (kesmet's own notices are passed over);
  // empty when none comes.
  Bytes NextAnswer() {
    for (int i = 0; i < 64; ++i) {
      Bytes answer = answers_->ReadRecord(500, true);
      if (answer.empty() || HeaderOf(answer).IrpNumber != kIrpNumberNotice) return answer;
    }
    return {};
  }

  // Waits for kesmet's idle notice: the idle request reached the device
  // and stays there until cancelled.
  bool IdleNotice() {
    for (int i = 0; i < 64; ++i) {
      Bytes answer = answers_->ReadRecord(500, true);
      if (answer.empty()) return false;
      if (HeaderOf(answer).IrpNumber == kIrpNumberNotice &&
          WordAt(Bytes(answer.begin() + sizeof(IRP_SAVE), answer.end()), 0) == kNoticeIdle) {
        return true;
      }
    }
    return false;
  }

  static Bytes IdleRequest(uint32_t number, uint8_t flags = IRP_SAVE_X64) {
    IRP_SAVE header{};
    header.Flags = flags;
    header.IrpNumber = number;
    header.MajorFunction = MajorFunction::kInternalDeviceControl;
    header.Parameters[2] = pemk::IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    return Record(header, {});
  }

  static Bytes Descriptor(uint32_t number, uint8_t flags = IRP_SAVE_X64) {
    const auto urb = DeviceDescriptorUrb();
    Bytes record = UrbRecord(number, &urb, sizeof(urb));
    record[offsetof(IRP_SAVE, Flags)] = flags;
    return record;
  }

  static Bytes Cancel(uint32_t number) {
    IRP_SAVE header{};
    header.Flags = IRP_SAVE_X64;
    header.IrpNumber = number;
    header.Cancel = 1;
    return Record(header, {});
  }

  // The hub's connection question about the remote side's port `index`,
  // sent to the hub (offset 8 = 1).
  static Bytes HubQuestion(uint32_t number, uint32_t index, uint8_t flags = IRP_SAVE_X64) {
    IRP_SAVE header{};
    header.Flags = flags;
    header.IrpNumber = number;
    header.DeviceState = 1;
    header.MajorFunction = MajorFunction::kDeviceControl;
    header.Parameters[0] = kConnectionInformationBytes;
    header.Parameters[1] = kConnectionInformationBytes;
    header.Parameters[2] = pemk::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION;
    Bytes data(kConnectionInformationBytes, 0);
    memcpy(data.data(), &index, 4);
    return Record(header, data);
  }

  // The device answers its descriptor: the engine is still running.
  void ExpectDeviceAnswers(uint32_t number) {
    Send(Descriptor(number));
    const Bytes answer = NextAnswer();
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(HeaderOf(answer).IrpNumber, number);
    EXPECT_EQ(HeaderOf(answer).Status, ToU32(status::kSuccess));
    EXPECT_EQ(answer.size(), sizeof(IRP_SAVE) + sizeof(usb::UrbControlDescriptorRequest) + 18);
  }

  // Reads the configuration descriptor and selects its configuration
  // (records `number` and `number` + 1): the URB the device answered, empty
  // when it failed.
  Bytes SelectConfiguration(uint32_t number) {
    usb::UrbControlDescriptorRequest read = DeviceDescriptorUrb();
    read.descriptor_type = usb::DescriptorType::kConfiguration;
    read.transfer_buffer_length = 255;
    Send(UrbRecord(number, &read, sizeof(read)));
    const Bytes described = NextAnswer();
    if (described.size() < sizeof(IRP_SAVE) + sizeof(read) + 9) return {};
    const Bytes descriptor(described.begin() + sizeof(IRP_SAVE) + sizeof(read), described.end());
    const uint32_t interfaces = descriptor[4];
    const size_t entry = sizeof(usb::InterfaceInformation) + 4 * sizeof(usb::PipeInformation);
    const size_t length = offsetof(usb::UrbSelectConfiguration, interface) + interfaces * entry;
    Bytes select(length, 0);
    auto* urb = reinterpret_cast<usb::UrbSelectConfiguration*>(select.data());
    urb->hdr.length = static_cast<uint16_t>(length);
    urb->hdr.function = usb::UrbFunction::kSelectConfiguration;
    urb->configuration_descriptor = reinterpret_cast<uint8_t*>(uintptr_t{0x1000});
    for (uint32_t i = 0; i < interfaces; ++i) {
      reinterpret_cast<usb::InterfaceInformation*>(select.data() + offsetof(usb::UrbSelectConfiguration, interface) +
                                                   i * entry)
          ->length = static_cast<uint16_t>(entry);
    }
    Send(UrbRecord(number + 1, select.data(), select.size(), descriptor));
    const Bytes selected = NextAnswer();
    if (HeaderOf(selected).Status != ToU32(status::kSuccess)) return {};
    return Bytes(selected.begin() + sizeof(IRP_SAVE), selected.end());
  }

  // The pipes of the interfaces a selection's answer holds.
  static uint32_t PipesOf(const Bytes& select) {
    uint32_t pipes = 0;
    size_t at = offsetof(usb::UrbSelectConfiguration, interface);
    while (at + usb::kInterfacePipesAt <= select.size()) {
      const auto* info = reinterpret_cast<const usb::InterfaceInformation*>(select.data() + at);
      if (info->length < usb::kInterfacePipesAt) break;
      pipes += info->number_of_pipes;
      at += info->length;
    }
    return pipes;
  }

  // The device's end of the share: the control handle closed.
  void Unshare() {
    ASSERT_EQ(service_->Close(control_), status::kSuccess);
    control_ = nullptr;
  }

  USB_DEV_SHARE share_{};
  Handle control_ = nullptr;
  DeviceObject* stub_pdo_ = nullptr;
  std::unique_ptr<ScriptedService> requests_;
  std::unique_ptr<ScriptedService> answers_;
};

TEST_F(PortEngineTest, ARepeatIsRefusedForWhatIsNoTransfer) {
  struct Case {
    const char* what;
    Bytes record;
    NtStatus expected;
  };
  const uint8_t repeat = IRP_SAVE_X64 | IRP_SAVE_AUTO_REPEAT;
  Bytes pnp = DataRecord(1, MajorFunction::kPnp, PnpMinor::kQueryPnpDeviceState, 0, Bytes(8, 0));
  pnp[offsetof(IRP_SAVE, Flags)] = repeat;
  const Case cases[] = {
      {"a plug and play request", pnp, status::kNotSupported},
      {"a hub question", HubQuestion(2, 1, repeat), status::kInvalidParameter},
      {"an idle request", IdleRequest(3, repeat), status::kInvalidParameter},
  };
  for (const Case& c : cases) {
    Send(c.record);
    const Bytes answer = NextAnswer();
    ASSERT_FALSE(answer.empty()) << c.what;
    EXPECT_EQ(HeaderOf(answer).IrpNumber, HeaderOf(c.record).IrpNumber) << c.what;
    EXPECT_EQ(HeaderOf(answer).Status, ToU32(c.expected)) << c.what;
    EXPECT_EQ(HeaderOf(answer).DataLength, 0u) << c.what;
  }
  // A transfer repeats: its answer, then the repeat's.
  Send(Descriptor(4, repeat));
  for (int i = 0; i < 2; ++i) {
    const Bytes answer = NextAnswer();
    EXPECT_EQ(HeaderOf(answer).IrpNumber, 4u);
    EXPECT_EQ(HeaderOf(answer).Status, ToU32(status::kSuccess));
  }
  // A repeat may be in flight when the cancel stops the port, which then
  // gives it a grace period on the kernel's clock.
  ASSERT_EQ(MovingClock([&] { return Request(service_.get(), control_, IOCTL_USBHUB_CANCEL, nullptr, 0); }),
            status::kSuccess);
}

// The device completes requests on the kernel's DPC threads, which may take
// two completions in either order; on one processor they complete in the
// order they were sent, so that the order of the answers is kesmet's alone.
class PortEngineOneProcessorTest : public PortEngineTest {
 protected:
  ksim::Kernel::Options KernelOptions() override {
    ksim::Kernel::Options options = PortEngineTest::KernelOptions();
    options.processors = 1;
    return options;
  }
};

TEST_F(PortEngineOneProcessorTest, AnswersBehindAFullReadPoolComeInTheOrderOfTheirRequests) {
  // The service reads nothing until every block holds an answer: the
  // answers after those wait for room, and come after them, in order.
  constexpr uint32_t kRequests = kBlocks + 4;
  for (uint32_t number = 1; number <= kRequests; ++number) Send(Descriptor(number));
  ASSERT_TRUE(velmora::test::WaitUntil(
      [&] { return answers_->Get(pool_layout::kFilledCountOffset) == kBlocks; }, std::chrono::seconds(20)));
  for (uint32_t number = 1; number <= kRequests; ++number) {
    const Bytes answer = NextAnswer();
    ASSERT_FALSE(answer.empty()) << number;
    EXPECT_EQ(HeaderOf(answer).IrpNumber, number);
    EXPECT_EQ(HeaderOf(answer).Status, ToU32(status::kSuccess)) << number;
  }
  ExpectDeviceAnswers(kRequests + 1);
}

TEST_F(PortEngineTest, AHubQuestionAsksTheStubsPortAndAnswersWithTheSendersNumber) {
  Send(HubQuestion(1, 1));
  const Bytes answer = NextAnswer();
  ASSERT_EQ(answer.size(), sizeof(IRP_SAVE) + kConnectionInformationBytes);
  const Bytes data(answer.begin() + sizeof(IRP_SAVE), answer.end());
  EXPECT_EQ(HeaderOf(answer).Status, ToU32(status::kSuccess));
  EXPECT_EQ(WordAt(data, 0), 1u) << "the sender's ConnectionIndex";
  EXPECT_EQ(data[25], kPort) << "the device address: the hub was asked about the stub's port";
  EXPECT_EQ(WordAt(data, 4 + 8) & 0xFFFF, 0xFEE0u) << "the dongle's vendor";
}

// The remote side's IsDeviceHighSpeed call learns the port's speed as the
// hub reports it (the simulated hub: high speed, 2), beside the bus
// function's own yes or no; a hub that has no extended connection
// information leaves the function's answer in its place.
TEST_F(PortEngineTest, AHighSpeedCallCarriesThePortsSpeedFromTheHub) {
  Bytes guid(sizeof(Guid));
  memcpy(guid.data(), &usb::kUsbBusInterfaceGuid, sizeof(Guid));
  Send(DataRecord(1, MajorFunction::kPnp, PnpMinor::kQueryInterface, 96 | (3u << 16), guid));
  ASSERT_EQ(HeaderOf(NextAnswer()).Status, ToU32(status::kSuccess));
  const struct {
    const char* what;
    bool older_hub;
    uint32_t speed;
  } cases[] = {
      {"the hub tells the port's speed", false, 2},
      {"an older hub: the function's own answer", true, 1},
  };
  uint32_t number = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.older_hub) models_.back()->Inject(usbsim::Fault::kOlderHub);
    Bytes block(kBusBlockBytes);
    const uint32_t code = pemk::kCallIsDeviceHighSpeed;
    memcpy(block.data(), &code, sizeof(code));
    Send(DataRecord(number++, pemk::kBusInterfaceCall, 0, 0, block));
    const Bytes answer = NextAnswer();
    ASSERT_EQ(answer.size(), sizeof(IRP_SAVE) + kBusBlockBytes);
    const Bytes data(answer.begin() + sizeof(IRP_SAVE), answer.end());
    EXPECT_EQ(WordAt(data, 4), 1u) << "a USB 2.0 device";
    EXPECT_EQ(WordAt(data, 8), c.speed);
  }
}

TEST_F(PortEngineTest, CancelledRequestsAndRequestsWithoutAnswerAreNotAnswered) {
  // A request the device keeps, cancelled by the service: no answer.
  Send(IdleRequest(1));
  ASSERT_TRUE(IdleNotice());
  Send(Cancel(1));
  // One that wants no answer, completed at once.
  Send(Descriptor(2, IRP_SAVE_X64 | IRP_SAVE_NO_ANSWER));
  // One that wants no answer, kept by the device and cancelled with
  // everything in flight: its completion leaves it to the canceller.
  Send(IdleRequest(3, IRP_SAVE_X64 | IRP_SAVE_NO_ANSWER));
  ASSERT_TRUE(IdleNotice());
  ASSERT_EQ(Request(service_.get(), control_, IOCTL_USBHUB_CANCEL, nullptr, 0), status::kSuccess);
  // The reader takes records in order: an answer to any of them would come
  // before this one.
  ExpectDeviceAnswers(4);
}

// What reaches the bus driver's devices while it is installed: start
// requests and the URBs (by function; a selection without a descriptor
// counts as a deconfiguration).
class BusRecorder {
 public:
  explicit BusRecorder(DriverObject* bus) : bus_(bus) {
    the_ = this;
    pnp_ = bus->major_function[MajorFunction::kPnp];
    internal_ = bus->major_function[MajorFunction::kInternalDeviceControl];
    bus->major_function[MajorFunction::kPnp] = &Pnp;
    bus->major_function[MajorFunction::kInternalDeviceControl] = &Internal;
  }
  ~BusRecorder() {
    bus_->major_function[MajorFunction::kPnp] = pnp_;
    bus_->major_function[MajorFunction::kInternalDeviceControl] = internal_;
    the_ = nullptr;
  }
  int starts() const { return starts_; }
  int urbs(uint16_t function) const { return urbs_[function & 0xFF]; }
  int deconfigurations() const { return deconfigurations_; }
  // Device descriptor reads of a driver right above the bus (a request
  // made for the bus's device alone, as kesmet's child filter makes them).
  int own_descriptor_reads() const { return own_descriptor_reads_; }
  // Interface selections from now on succeed here, as on a device that has
  // the setting; the settings asked for, in order.
  void AnswerInterfaceSelections() { answer_selections_ = true; }
  std::vector<int> selected_settings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return selected_settings_;
  }
  // Deconfigurations from now on are kept pending, as by a device that
  // never answers, until cancelled or let go.
  void HoldDeconfigurations() { hold_ = true; }
  // Completes a deconfiguration still held (none when it was cancelled).
  void LetGo() {
    Irp* held = held_.exchange(nullptr);
    if (held && io::SetCancelRoutine(held, nullptr)) {
      held->io_status.status = status::kSuccess;
      io::CompleteRequest(held, kIoNoIncrement);
    }
  }
  bool cancelled() const { return cancelled_; }

 private:
  static NtStatus Pnp(DeviceObject* device, Irp* irp) {
    if (io::GetCurrentIrpStackLocation(irp)->minor_function == PnpMinor::kStartDevice) ++the_->starts_;
    return the_->pnp_(device, irp);
  }
  static NtStatus Internal(DeviceObject* device, Irp* irp) {
    IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
    if (stack->parameters.device_io_control.io_control_code == usb::kIoctlInternalSubmitUrb) {
      const auto* urb = static_cast<const usb::Urb*>(stack->parameters.others.argument1);
      ++the_->urbs_[urb->hdr.function & 0xFF];
      if (urb->hdr.function == usb::UrbFunction::kGetDescriptorFromDevice &&
          urb->descriptor.descriptor_type == usb::DescriptorType::kDevice &&
          irp->stack_count == device->stack_size) {
        ++the_->own_descriptor_reads_;
      }
      if (urb->hdr.function == usb::UrbFunction::kSelectConfiguration &&
          !urb->select_configuration.configuration_descriptor) {
        ++the_->deconfigurations_;
        if (the_->hold_) return Hold(irp);
      }
      if (urb->hdr.function == usb::UrbFunction::kSelectInterface) {
        {
          std::lock_guard<std::mutex> lock(the_->mutex_);
          the_->selected_settings_.push_back(urb->select_interface.interface.alternate_setting);
        }
        if (the_->answer_selections_) {
          irp->io_status.status = status::kSuccess;
          io::CompleteRequest(irp, kIoNoIncrement);
          return status::kSuccess;
        }
      }
    }
    return the_->internal_(device, irp);
  }
  static NtStatus Hold(Irp* irp) {
    io::MarkIrpPending(irp);
    the_->held_ = irp;
    io::SetCancelRoutine(irp, [](DeviceObject*, Irp* cancelled) {
      io::ReleaseCancelSpinLock(cancelled->cancel_irql);
      if (the_->held_.exchange(nullptr) != cancelled) return;
      the_->cancelled_ = true;
      cancelled->io_status.status = status::kCancelled;
      io::CompleteRequest(cancelled, kIoNoIncrement);
    });
    return status::kPending;
  }

  static inline BusRecorder* the_ = nullptr;
  DriverObject* bus_;
  DriverDispatch pnp_;
  DriverDispatch internal_;
  std::atomic<int> starts_{0};
  std::atomic<int> urbs_[256] = {};
  std::atomic<int> deconfigurations_{0};
  std::atomic<int> own_descriptor_reads_{0};
  std::atomic<bool> hold_{false};
  std::atomic<bool> answer_selections_{false};
  std::mutex mutex_;
  std::vector<int> selected_settings_;
  std::atomic<Irp*> held_{nullptr};
  std::atomic<bool> cancelled_{false};
};

TEST_F(PortEngineTest, AStartFromTheServiceIsAnsweredWithoutTheDevice) {
  BusRecorder bus(stub_pdo_->driver_object);
  Send(DataRecord(1, MajorFunction::kPnp, PnpMinor::kStartDevice, 0, {}));
  const Bytes answer = NextAnswer();
  EXPECT_EQ(HeaderOf(answer).IrpNumber, 1u);
  EXPECT_EQ(HeaderOf(answer).Status, ToU32(status::kSuccess));
  EXPECT_EQ(bus.starts(), 0);
}

TEST_F(PortEngineTest, TheSavedSelectionIsTheDevicesUrbInEitherLayout) {
  std::vector<uint8_t> output(512);
  uint64_t information = 99;
  const uint8_t x64 = 1;
  EXPECT_EQ(Request(service_.get(), control_, IOCTL_USBHUB_CANCEL_IRP_TO_ANSWER, &x64, 1, output.data(),
                    static_cast<uint32_t>(output.size()), &information),
            status::kInvalidParameter)
      << "nothing saved yet";

  const Bytes device_urb = SelectConfiguration(1);
  ASSERT_FALSE(device_urb.empty());
  const size_t select_length = device_urb.size();

  struct Case {
    const char* what;
    uint8_t layout;
    uint32_t room;
    NtStatus expected;
    uint64_t length;
  };
  const uint32_t narrow = NarrowedUrbSize(device_urb.data(), static_cast<uint32_t>(device_urb.size()));
  const Case cases[] = {
      {"64-bit", 1, 512, status::kSuccess, select_length},
      {"64-bit, an output one byte short", 1, static_cast<uint32_t>(select_length - 1), status::kBufferTooSmall, 0},
      {"32-bit", 0, 512, status::kSuccess, narrow},
      {"32-bit, an output one byte short", 0, narrow - 1, status::kBufferTooSmall, 0},
  };
  for (const Case& c : cases) {
    std::fill(output.begin(), output.end(), 0);
    information = 99;
    EXPECT_EQ(Request(service_.get(), control_, IOCTL_USBHUB_CANCEL_IRP_TO_ANSWER, &c.layout, 1, output.data(),
                      c.room, &information),
              c.expected)
        << c.what;
    EXPECT_EQ(information, c.length) << c.what;
    if (c.length) {
      EXPECT_EQ(output[0] | output[1] << 8, c.length) << c.what << ": the URB's own length";
    }
  }
  // Unchanged: the device's handles as the device gave them.
  ASSERT_EQ(Request(service_.get(), control_, IOCTL_USBHUB_CANCEL_IRP_TO_ANSWER, &x64, 1, output.data(),
                    static_cast<uint32_t>(output.size()), &information),
            status::kSuccess);
  const auto* saved = reinterpret_cast<const usb::UrbSelectConfiguration*>(output.data());
  const auto* answered = reinterpret_cast<const usb::UrbSelectConfiguration*>(device_urb.data());
  EXPECT_EQ(saved->configuration_handle, answered->configuration_handle);
  EXPECT_EQ(memcmp(&saved->interface, &answered->interface,
                   select_length - offsetof(usb::UrbSelectConfiguration, interface)),
            0);
}

TEST_F(PortEngineTest, AnUnshareResetsEachPipeAndDeconfiguresTheDevice) {
  const Bytes selected = SelectConfiguration(1);
  ASSERT_FALSE(selected.empty());
  const int pipes = static_cast<int>(PipesOf(selected));
  ASSERT_GT(pipes, 0);
  BusRecorder bus(stub_pdo_->driver_object);
  Unshare();
  EXPECT_EQ(bus.urbs(usb::UrbFunction::kAbortPipe), pipes);
  EXPECT_EQ(bus.urbs(usb::UrbFunction::kSyncResetPipeAndClearStall), pipes);
  EXPECT_EQ(bus.deconfigurations(), 1);
}

TEST_F(PortEngineTest, AnUnshareOfADeviceNeverConfiguredSendsNoDeconfiguration) {
  ExpectDeviceAnswers(1);
  BusRecorder bus(stub_pdo_->driver_object);
  Unshare();
  EXPECT_EQ(bus.deconfigurations(), 0);
  EXPECT_EQ(bus.urbs(usb::UrbFunction::kAbortPipe), 0);
}

// A device that never answers its deconfiguration: the unshare gives it
// five seconds, then cancels it and goes on.
TEST_F(PortEngineTest, AnUnshareCancelsADeconfigurationTheDeviceNeverAnswers) {
  ASSERT_FALSE(SelectConfiguration(1).empty());
  BusRecorder bus(stub_pdo_->driver_object);
  bus.HoldDeconfigurations();
  std::atomic<bool> done{false};
  std::thread unshare([&] {
    Unshare();
    done = true;
  });
  // The kernel's clock moves while any wait with a time-out is under way;
  // without a bound of its own the unshare would wait for ever, so half a
  // minute of real time ends the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 100000 && !done && std::chrono::steady_clock::now() < deadline; ++round) {
    if (kernel().WaitForTimedWaiters(1, std::chrono::milliseconds(100))) Advance(50);
  }
  const bool within_bound = done;
  bus.LetGo();
  unshare.join();
  EXPECT_TRUE(within_bound) << "the unshare still waited for the device";
  EXPECT_TRUE(bus.cancelled());
  EXPECT_EQ(bus.deconfigurations(), 1);
}

// A bound stub's removal (a port cycle while shared) deconfigures a device
// of several configurations, so that it comes back without one; a device
// of one configuration is left as it is.
TEST_F(KesmetTest, ARemovalDeconfiguresABoundDeviceOfSeveralConfigurations) {
  struct Case {
    const char* what;
    int port;
    bool two_configurations;
    int deconfigurations;
  };
  const Case cases[] = {
      {"one configuration", 1, false, 0},
      {"two configurations", 2, true, 1},
  };
  std::vector<std::shared_ptr<usbsim::DeviceModel>> models;
  for (const Case& c : cases) {
    usbsim::DeviceDescription description = usbsim::LoopbackModel::Describe(u"CONFIGS0" + std::u16string(1, u'0' + c.port));
    description.two_configurations = c.two_configurations;
    models.push_back(std::make_shared<usbsim::ScriptedModel>(description, std::vector<usbsim::ScriptedModel::Row>{}));
    ASSERT_TRUE(usbsim::Plug(controller_, {c.port}, models.back())) << c.what;
    kernel().pnp().Flush();
    DeviceObject* pdo = usbsim::PortPdo(controller_, {c.port});
    ASSERT_NE(pdo, nullptr) << c.what;
    const USB_DEV_SHARE share = Share(HubName(HubPdoOf(pdo)), c.port);
    Handle control = nullptr;
    ASSERT_EQ(OpenControl(service_.get(), &control), status::kSuccess);
    ASSERT_EQ(ShareRequest(service_.get(), control, IOCTL_USBHUB_ADD_DEV, share), status::kSuccess);
    ASSERT_EQ(ShareRequest(service_.get(), control, IOCTL_USBHUB_DEVICE_RESTART, share), status::kSuccess);
    DeviceObject* stub = AfterCycle({c.port});
    ASSERT_NE(stub, nullptr) << c.what;
    {
      BusRecorder bus(stub->driver_object);
      EXPECT_EQ(ShareRequest(service_.get(), control, IOCTL_USBHUB_DEVICE_RESTART, share), status::kSuccess);
      AfterCycle({c.port});
      EXPECT_EQ(bus.deconfigurations(), c.deconfigurations) << c.what;
    }
    EXPECT_EQ(service_->Close(control), status::kSuccess);
  }
}

// The pool set-up's output is the caller's own address: one outside the
// caller's memory is refused, nothing is written there and nothing stays
// mapped.
TEST_F(PortEngineTest, APoolSetupWritesOnlyIntoTheCallersMemory) {
  ASSERT_EQ(Request(service_.get(), control_, IOCTL_USBHUB_RESET_WRITE_POOL, nullptr, 0), status::kSuccess);
  ScriptedService pool(service_, kBlockSize, kBlocks);
  std::vector<uint8_t> input = pool.header();
  Process* caller = service_->process();
  caller->AddUserRange(input.data(), input.size());
  uint64_t not_the_callers = 0;
  void* control = kernel().objects().LookupName(kControlDeviceName);
  ASSERT_NE(control, nullptr);
  kernel().objects().Dereference(control);
  auto* device = static_cast<DeviceObject*>(control);
  Event done;
  ke::InitializeEvent(&done, EventType::kNotification, false);
  IoStatusBlock iosb{};
  Process* previous = thread::CurrentProcess();
  thread::SetProcess(caller);
  Irp* irp = io::BuildDeviceIoControlRequest(IOCTL_USBHUB_INIT_WRITE_POOL, device, input.data(),
                                             static_cast<uint32_t>(input.size()), &not_the_callers,
                                             sizeof(not_the_callers), false, &done, &iosb);
  ASSERT_NE(irp, nullptr);
  irp->requestor_mode = ProcessorMode::kUser;
  io::GetNextIrpStackLocation(irp)->file_object =
      static_cast<FileObject*>(caller->handles().Lookup(control_));
  const NtStatus result = io::CallDriver(device, irp);
  thread::SetProcess(previous);
  caller->RemoveUserRange(input.data());
  EXPECT_EQ(result, status::kInvalidParameter);
  EXPECT_EQ(not_the_callers, 0u);
  // Nothing stayed mapped: the service's own set-up works.
  EXPECT_EQ(pool.Setup(control_, IOCTL_USBHUB_INIT_WRITE_POOL), status::kSuccess);
}

// A child filter reads its device's descriptor at the device's start once
// every connected port of its hub has its child, shared or not.
TEST_F(KesmetTest, AChildReadsItsDevicesDescriptorAtItsStart) {
  BusRecorder bus(usb_->driver());
  ASSERT_NE(PlugDongle({2}, u"DESCRIBE"), nullptr);
  EXPECT_EQ(bus.own_descriptor_reads(), 1);
}

// A camera interface left on another setting than 0 is set back to 0 when
// the share ends, with the device's configuration still selected.
TEST_F(PortEngineTest, AnUnshareSetsACameraInterfaceBackToItsFirstSetting) {
  const Bytes selected = SelectConfiguration(1);
  ASSERT_FALSE(selected.empty());
  BusRecorder bus(stub_pdo_->driver_object);
  bus.AnswerInterfaceSelections();
  // The remote side selects setting 1 of interface 0, a camera's.
  const auto* configured = reinterpret_cast<const usb::UrbSelectConfiguration*>(selected.data());
  const auto* first = &configured->interface;
  Bytes select(offsetof(usb::UrbSelectInterface, interface) + first->length, 0);
  auto* urb = reinterpret_cast<usb::UrbSelectInterface*>(select.data());
  urb->hdr.length = static_cast<uint16_t>(select.size());
  urb->hdr.function = usb::UrbFunction::kSelectInterface;
  urb->configuration_handle = configured->configuration_handle;
  memcpy(&urb->interface, first, first->length);
  urb->interface.alternate_setting = 1;
  urb->interface.klass = 14;
  Send(UrbRecord(3, select.data(), select.size()));
  ASSERT_EQ(HeaderOf(NextAnswer()).Status, ToU32(status::kSuccess));
  Unshare();
  EXPECT_THAT(bus.selected_settings(), ::testing::ElementsAre(1, 0));
}

}  // namespace
}  // namespace kesmet::testing
