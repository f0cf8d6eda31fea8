// The request engine of a shared port, driven as the service drives it: the
// test shares a port, waits for the stub, maps both pools, writes request
// records and reads the answers. Records that ask for what the engine must
// not do, cancels and requests that want no answer, and the control codes
// that hand out the saved selection and set up the pools.

#include <atomic>
#include <memory>

#include "drivers/common/testing/ScriptedPoolService.h"
#include "drivers/kesmet/testing/KesmetFixture.h"
#include "drivers/kesmet/testing/Records.h"
#include "drivers/kesmet/Records32.h"
#include "drivers/kesmet/RequestTranslation.h"
#include "drivers/usbforward/UsbIoctls.h"
#include "platform/kernel/UserProcess.h"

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
    if (control_) {
      EXPECT_EQ(service_->Close(control_), status::kSuccess);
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
  ASSERT_EQ(Request(service_.get(), control_, IOCTL_USBHUB_CANCEL, nullptr, 0), status::kSuccess);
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

// The bus driver's plug and play dispatch, counting the start requests
// that reach the device.
std::atomic<int> g_starts{0};
DriverDispatch g_bus_pnp = nullptr;
NtStatus CountingPnp(DeviceObject* device, Irp* irp) {
  if (io::GetCurrentIrpStackLocation(irp)->minor_function == PnpMinor::kStartDevice) ++g_starts;
  return g_bus_pnp(device, irp);
}

TEST_F(PortEngineTest, AStartFromTheServiceIsAnsweredWithoutTheDevice) {
  DriverObject* bus = stub_pdo_->driver_object;
  g_starts = 0;
  g_bus_pnp = bus->major_function[MajorFunction::kPnp];
  bus->major_function[MajorFunction::kPnp] = &CountingPnp;
  Send(DataRecord(1, MajorFunction::kPnp, PnpMinor::kStartDevice, 0, {}));
  const Bytes answer = NextAnswer();
  bus->major_function[MajorFunction::kPnp] = g_bus_pnp;
  EXPECT_EQ(HeaderOf(answer).IrpNumber, 1u);
  EXPECT_EQ(HeaderOf(answer).Status, ToU32(status::kSuccess));
  EXPECT_EQ(g_starts, 0);
}

TEST_F(PortEngineTest, TheSavedSelectionIsTheDevicesUrbInEitherLayout) {
  std::vector<uint8_t> output(512);
  uint64_t information = 99;
  const uint8_t x64 = 1;
  EXPECT_EQ(Request(service_.get(), control_, IOCTL_USBHUB_CANCEL_IRP_TO_ANSWER, &x64, 1, output.data(),
                    static_cast<uint32_t>(output.size()), &information),
            status::kInvalidParameter)
      << "nothing saved yet";

  // The configuration descriptor, then the selection of its configuration.
  usb::UrbControlDescriptorRequest read = DeviceDescriptorUrb();
  read.descriptor_type = usb::DescriptorType::kConfiguration;
  read.transfer_buffer_length = 255;
  Send(UrbRecord(1, &read, sizeof(read)));
  const Bytes described = NextAnswer();
  ASSERT_GT(described.size(), sizeof(IRP_SAVE) + sizeof(read));
  const Bytes descriptor(described.begin() + sizeof(IRP_SAVE) + sizeof(read), described.end());
  ASSERT_GE(descriptor.size(), 9u);
  const uint32_t interfaces = descriptor[4];
  const size_t select_length = offsetof(usb::UrbSelectConfiguration, interface) +
                               interfaces * (sizeof(usb::InterfaceInformation) + 4 * sizeof(usb::PipeInformation));
  Bytes select(select_length, 0);
  auto* urb = reinterpret_cast<usb::UrbSelectConfiguration*>(select.data());
  urb->hdr.length = static_cast<uint16_t>(select_length);
  urb->hdr.function = usb::UrbFunction::kSelectConfiguration;
  urb->configuration_descriptor = reinterpret_cast<uint8_t*>(uintptr_t{0x1000});
  auto* info = &urb->interface;
  for (uint32_t i = 0; i < interfaces; ++i) {
    info->length = static_cast<uint16_t>(sizeof(usb::InterfaceInformation) + 4 * sizeof(usb::PipeInformation));
    info = reinterpret_cast<usb::InterfaceInformation*>(reinterpret_cast<uint8_t*>(info) + info->length);
  }
  Send(UrbRecord(2, select.data(), select.size(), descriptor));
  const Bytes selected = NextAnswer();
  ASSERT_EQ(HeaderOf(selected).Status, ToU32(status::kSuccess));
  const Bytes device_urb(selected.begin() + sizeof(IRP_SAVE), selected.end());
  ASSERT_EQ(device_urb.size(), select_length);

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

}  // namespace
}  // namespace kesmet::testing
