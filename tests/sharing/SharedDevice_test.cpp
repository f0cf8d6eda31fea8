// A loopback dongle shared through kesmet by the service's server
// translator, in a kernel of this process: the claim takes the device from
// its local driver and the release gives it back, and again, also while a
// program holds the device open; a device unplugged while claimed is let
// go; and a scripted
// using side (a stand-in virtual device whose request records the test
// hands to the translator, and whose answers it takes from it) gets the
// same results from the loopback script as a local run, with 64-bit and
// with 32-bit records.

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Buffer.h"
#include "drivers/common/IrpSave.h"
#include "drivers/kesmet/testing/KesmetStack.h"
#include "drivers/usbforward/RequestMarshal.h"
#include "drivers/usbforward/testing/VirtualDevice.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/PoolAllocator.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/UserProcess.h"
#include "platform/kernel/testing/ServiceKernelFixture.h"
#include "platform/kernel/usb/Models.h"
#include "platform/kernel/usb/UrbScript.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/UsbBus.h"
#include "platform/kernel/usb/Usbdi.h"
#include "platform/kernel/usb/testing/LoopbackScript.h"
#include "platform/service/ServiceManager.h"
#include "platform/win32/DeviceIo.h"
#include "testing/LogCapture.h"
#include "testing/WaitUntil.h"
#include "tolmusb/win/devices/WinDevice.h"
#include "tolmusb/win/usb/DeviceControl.h"
#include "tolmusb/win/usb/ServerUsbTranslator.h"
#include "tolmusb/win/usb/testing/EchoTranslator.h"

namespace {

using namespace ksim;
using ::testing::ElementsAreArray;
using kesmet::testing::DeviceOf;
using tarvo::USB::ServerTimings;
using tarvo::USB::ServerUsbTranslator;
using velmora::test::LogCapture;

constexpr auto kWait = std::chrono::seconds(30);
// The large transfers of the script, on top of the loopback script's own.
constexpr char kLargeBulk[] = "bulk-out 0x01 2097152\nbulk-in 0x81 2097152\n";

ServerTimings FastTimings() {
  ServerTimings timings;
  timings.after_share = 100;
  timings.wait_device = 5000;
  timings.between_waits = 100;
  timings.after_restart = 50;
  timings.after_release = 200;
  timings.after_stop = 50;
  return timings;
}

// The system's restart steps without the filter's port cycle (and, when
// asked, without the device tree's driver key), so that a restart goes on
// to the device installer and the configuration manager.
class WithoutPortCycle : public ServerUsbTranslator::RestartSteps {
 public:
  WithoutPortCycle(std::shared_ptr<RestartSteps> system, bool driver_key)
      : system_(std::move(system)), driver_key_(driver_key) {}
  bool CycleUsbPort() override { return false; }
  std::u16string GetDevName() override { return driver_key_ ? system_->GetDevName() : u""; }
  bool RestartHub(const std::u16string& key) override { return system_->RestartHub(key); }
  std::u16string GetInstanceId() override { return system_->GetInstanceId(); }
  bool RestartOnInstanceId(const std::u16string& id) override { return system_->RestartOnInstanceId(id); }

 private:
  std::shared_ptr<RestartSteps> system_;
  bool driver_key_;
};

// The using side of a claimed device: a stand-in virtual device whose
// records go to the translator (narrowed for a 32-bit sender) and whose
// answers a reader thread takes from it, until the translator shuts down.
struct RemoteSide {
  RemoteSide(Image* vdev, ServerUsbTranslator* translator, bool sender32) {
    device = std::make_unique<pemk::testing::VirtualDevice>(vdev->driver(), [=, this](const std::vector<uint8_t>& record) {
      std::vector<uint8_t> sent = sender32 ? pemk::testing::NarrowedRecord(record) : record;
      if (gone || !translator->SendDataToDriver(sent.data(), static_cast<uint32_t>(sent.size()))) {
        device->FailWaiting();
      }
    });
    reader = std::thread([=, this] {
      CBuffer packet;
      while (translator->GetDataFromDriver(packet)) {
        std::vector<uint8_t> answer(packet.GetData() + 8, packet.GetData() + packet.GetSize());
        device->Answer(sender32 ? pemk::testing::WidenedAnswer(answer) : answer);
      }
    });
  }
  ~RemoteSide() {
    if (reader.joinable()) reader.join();
  }
  // The device went away: nothing more is sent.
  void Gone() {
    gone = true;
    device->FailWaiting();
  }

  std::atomic<bool> gone{false};
  std::unique_ptr<pemk::testing::VirtualDevice> device;
  std::thread reader;
};

class SharedDeviceTest : public ksim::testing::ServiceKernelFixture, public usbsim::UrbScript::Delegate {
 protected:
  void LoadDrivers() override {
    namespace service = platform::service;
    ASSERT_EQ(service::InstallService({u"qustub", u"USB stub", u"qusbstub.sys", service::SERVICE_KERNEL_DRIVER}),
              0u);
    ASSERT_EQ(service::ServiceProcess::Register(u"qustub", stub_service_), 0u);
    stack_ = kesmet::testing::LoadKesmetStack(
        &kernel(), [this](const std::string& name, DriverInitialize entry) { return LoadDriver(name, entry); },
        [this](const char* path, const std::string& name) { return LoadImageFile(path, name); }, KESMET_IMAGE,
        2);
    ASSERT_NE(stack_.controller, nullptr);
    vdev_ = LoadDriver("vdev", &pemk::testing::VirtualDeviceEntry);
    // A second dongle on port 2 runs the script locally.
    for (int port : {1, 2}) {
      models_.push_back(std::make_shared<usbsim::LoopbackModel>(port == 1 ? u"SHARED01" : u"LOCAL001"));
      ASSERT_TRUE(usbsim::Plug(stack_.controller, port, models_.back()));
    }
    kernel().pnp().Flush();
    LogCapture::Get().Clear();
  }

  void TearDown() override {
    // An unshared record goes 5 s after its stub.
    EXPECT_TRUE(velmora::test::WaitUntil([this] { return !HoldsRecords(); }, kWait));
    kernel().pnp().RemoveAll();
    kernel().Flush();
    ServiceKernelFixture::TearDown();
  }

  static size_t LoggedLines(const std::string& start) {
    size_t count = 0;
    for (const LogCapture::Line& logged : LogCapture::Get().Lines()) count += logged.text.rfind(start, 0) == 0;
    return count;
  }

  // REMOVE requests the shared dongle's device objects heard since the log
  // was last cleared.
  size_t RemovalsOfShared() {
    kernel().pnp().Flush();
    size_t count = 0;
    for (const std::string& line : kernel().pnp().Log()) {
      count += line.find("SHARED01: REMOVE_DEVICE") != std::string::npos;
    }
    return count;
  }

  bool HoldsRecords() { return kesmet::testing::HoldsPortRecords(&kernel(), stack_); }

  std::shared_ptr<tarvo::USB::WinDevice> Shared() {
    const PnpManager::DevNode* node = kernel().pnp().Find(usbsim::PortPdo(stack_.controller, 1));
    std::u16string hub = node && node->parent ? node->parent->driver_key : u"";
    return std::make_shared<tarvo::USB::WinDevice>(hub, 1);
  }

  // The function driver's device above the device on `port` (null when
  // another driver holds it).
  DeviceObject* LocalFunction(int port) {
    kernel().pnp().Flush();
    return DeviceOf(usbsim::PortPdo(stack_.controller, port), stack_.fn);
  }

  std::vector<std::string> RunScript(DeviceObject* fdo, const std::string& text) {
    auto tool = NewUserProcess("tool");
    Handle handle = nullptr;
    EXPECT_EQ(tool->Open(ToUtf8(ToU16(&fdo->internal.name)), &handle), status::kSuccess);
    std::vector<usbsim::ScriptStep> steps;
    std::string error;
    EXPECT_TRUE(usbsim::UrbScript::Parse(text, &steps, &error)) << error;
    std::vector<std::string> results = usbsim::UrbScript(tool, handle, this).Run(steps);
    tool->Close(handle);
    return results;
  }

  void Inject(usbsim::Fault fault, uint8_t endpoint) override { models_[unplug_port_ - 1]->Inject(fault, endpoint); }
  void Unplug() override {
    usbsim::Unplug(stack_.controller, unplug_port_);
    kernel().pnp().Flush();
    if (on_unplug_) on_unplug_();
  }

  std::unique_ptr<platform::service::ServiceProcess> stub_service_;
  kesmet::testing::KesmetStack stack_;
  Image* vdev_ = nullptr;
  std::vector<std::shared_ptr<usbsim::LoopbackModel>> models_;
  int unplug_port_ = 2;
  std::function<void()> on_unplug_;
};

// With a program holding the local driver's device open, the claim's port
// cycle surprise-removes that device; it goes once the program closes its
// handle, while the same device comes back at once as a new PDO.
class ClaimTest : public SharedDeviceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClaimTest, ADeviceItsLocalDriverHoldsIsClaimedReleasedAndClaimedAgain) {
  const bool held = GetParam();
  ASSERT_NE(LocalFunction(1), nullptr);
  auto program = NewUserProcess("program");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    DeviceObject* local = LocalFunction(1);
    ASSERT_NE(local, nullptr);
    Handle handle = nullptr;
    if (held) {
      ASSERT_EQ(program->Open(ToUtf8(ToU16(&local->internal.name)), &handle), status::kSuccess);
    }
    kernel().pnp().ClearLog();
    ServerUsbTranslator translator(Shared(), FastTimings());
    ASSERT_EQ(translator.Startup(), 0);
    EXPECT_EQ(LocalFunction(1), nullptr) << "the stub holds the device";
    EXPECT_NE(DeviceOf(usbsim::PortPdo(stack_.controller, 1), stack_.stub), nullptr);
    if (held) {
      EXPECT_EQ(RemovalsOfShared(), 0u) << "the held device waits for its handle";
      EXPECT_EQ(program->Close(handle), status::kSuccess);
      kernel().pnp().Flush();
      EXPECT_EQ(RemovalsOfShared(), 1u) << "the held device goes with its handle";
    }
    EXPECT_EQ(translator.Shutdown(), 0);
    EXPECT_TRUE(velmora::test::WaitUntil([&] { return LocalFunction(1) != nullptr; }, kWait))
        << "the local driver has the device again";
  }
  for (const std::string line : {"sharing: hub ", "shared: hub ", "WaitDevice OK.", "unsharing: hub ", "unshared: hub "}) {
    EXPECT_EQ(LoggedLines(line), 2u) << line;
  }
  // Each release restarted the device by its port cycle alone; so did each
  // claim of a device nobody held open. The held device hears its REMOVE
  // only when its handle closes, so the filter's cycle reports it not
  // removed and the claim restarts the device (the stub by then) through
  // the system.
  EXPECT_EQ(LoggedLines("CycleUsbPort"), 4u);
  EXPECT_EQ(LoggedLines("GetDevName"), held ? 2u : 0u);
  EXPECT_EQ(LoggedLines("RestartHub"), held ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Handle, ClaimTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "HeldOpen" : "NotOpen";
                         });

// A device the filter never holds (nothing on the port): three waits, each
// followed by a failure line, then 137 and the port let go again.
TEST_F(SharedDeviceTest, ADeviceNeverHeldIsLetGoWith137AfterThreeWaits) {
  usbsim::Unplug(stack_.controller, 2);
  kernel().pnp().Flush();
  ServerTimings timings = FastTimings();
  timings.wait_device = 200;
  ServerUsbTranslator translator(std::make_shared<tarvo::USB::WinDevice>(Shared()->GetHubDriverKey(), 2), timings);
  EXPECT_EQ(translator.Startup(), 137);
  EXPECT_EQ(LoggedLines("WaitDevice failed."), 3u);
  EXPECT_EQ(LoggedLines("WaitDevice timed out."), 1u);
  EXPECT_EQ(LoggedLines("WaitDevice OK."), 0u);
  EXPECT_EQ(LoggedLines("unsharing: hub "), 1u);
}

TEST_F(SharedDeviceTest, ADeviceUnpluggedWhileClaimedIsLetGo) {
  ServerUsbTranslator translator(Shared(), FastTimings());
  ASSERT_EQ(translator.Startup(), 0);
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    CBuffer packet;
    while (translator.GetDataFromDriver(packet)) {
    }
    reading = false;
  });
  usbsim::Unplug(stack_.controller, 1);
  kernel().pnp().Flush();
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return !translator.IsDevicePresent(); }, kWait));
  EXPECT_EQ(translator.Shutdown(), 0);
  reader.join();
  EXPECT_FALSE(reading);
  // The port takes a device again.
  ASSERT_TRUE(usbsim::Plug(stack_.controller, 1, std::make_shared<usbsim::LoopbackModel>(u"SHARED02")));
  EXPECT_TRUE(velmora::test::WaitUntil([&] { return LocalFunction(1) != nullptr; }, kWait));
}

// When the port does not cycle, the claim restarts the device through the
// device installer and the configuration manager: by the driver key of the
// device on the port, else by the filter's instance id. A program holding
// the device open vetoes the stop: the restart would need a reboot, and the
// claim fails with 1.
TEST_F(SharedDeviceTest, WithoutAPortCycleTheClaimRestartsTheDeviceThroughTheSystem) {
  struct Row {
    const char* name;
    bool driver_key;
    bool held;
    int result;
    std::vector<std::string> steps;
  } rows[] = {
      {"by the driver key", true, false, 0, {"CycleUsbPort", "GetDevName", "RestartHub"}},
      {"by the instance id", false, false, 0, {"CycleUsbPort", "GetDevName", "GetInstanceId", "RestartOnInstanceId"}},
      // The failed claim's steps and its release's.
      {"held open", true, true, 1,
       {"CycleUsbPort", "GetDevName", "RestartHub", "CycleUsbPort", "GetDevName", "RestartHub"}},
  };
  auto program = NewUserProcess("program");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceObject* local = LocalFunction(1);
    ASSERT_NE(local, nullptr);
    Handle handle = nullptr;
    if (row.held) {
      ASSERT_EQ(program->Open(ToUtf8(ToU16(&local->internal.name)), &handle), status::kSuccess);
    }
    LogCapture::Get().Clear();
    {
      ServerUsbTranslator translator(Shared(), FastTimings());
      translator.SetRestartSteps(std::make_shared<WithoutPortCycle>(translator.SystemRestartSteps(), row.driver_key));
      EXPECT_EQ(translator.Startup(), row.result);
      EXPECT_EQ(LogCapture::Get().Matching({"CycleUsbPort", "GetDevName", "RestartHub", "GetInstanceId",
                                             "RestartOnInstanceId"}),
                row.steps);
      if (row.result == 0) {
        EXPECT_EQ(LocalFunction(1), nullptr) << "the stub holds the device";
        EXPECT_NE(DeviceOf(usbsim::PortPdo(stack_.controller, 1), stack_.stub), nullptr);
        EXPECT_EQ(translator.Shutdown(), 0);
      }
    }
    if (row.held) {
      EXPECT_EQ(program->Close(handle), status::kSuccess);
    }
    EXPECT_TRUE(velmora::test::WaitUntil([&] { return LocalFunction(1) != nullptr; }, kWait))
        << "the local driver has the device again";
    if (row.result == 0) {
      EXPECT_TRUE(velmora::test::WaitUntil([this] { return !HoldsRecords(); }, kWait));
    }
  }
  // The record of a device that never left its local driver waits for the
  // device to go.
  EXPECT_TRUE(HoldsRecords());
  usbsim::Unplug(stack_.controller, 1);
  EXPECT_TRUE(velmora::test::WaitUntil([this] { return !HoldsRecords(); }, kWait));
}

// The device-control routines on the local device: old systems restart it
// in one step (by driver key the configuration manager's restart and the
// device installer's), newer ones stop and start it; an instance id
// nobody has is not restarted.
TEST_F(SharedDeviceTest, TheDeviceControlRoutinesRestartTheDevice) {
  namespace control = tarvo::USB::device_control;
  DeviceObject* pdo = usbsim::PortPdo(stack_.controller, 1);
  kernel().pnp().Flush();
  const std::u16string instance_id = kernel().pnp().InstancePathOf(pdo);
  const std::u16string driver_key = kernel().pnp().Find(pdo)->driver_key;
  struct Row {
    const char* name;
    bool old_system;
    bool by_key;
    std::u16string id;
    bool result;
    size_t restarts;
  } rows[] = {
      {"old, by driver key", true, true, driver_key, true, 2},
      {"new, by driver key", false, true, driver_key, true, 1},
      {"old, by instance id", true, false, instance_id, true, 1},
      {"new, by instance id", false, false, instance_id, true, 1},
      {"new, an unknown instance id", false, false, u"USB\\VID_FEE0&PID_0001\\NOBODY", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kernel().pnp().ClearLog();
    control::Peer peer;
    peer.after_stop_ms = 0;
    peer.old_system = row.old_system;
    bool needs_reboot = false;
    platform::win32::SetLastError(0);
    EXPECT_EQ(row.by_key ? control::RestartHub(row.id, peer)
                         : control::RestartDeviceByInstanceId(row.id, needs_reboot, peer),
              row.result);
    EXPECT_FALSE(needs_reboot);
    size_t removals = 0;
    size_t starts = 0;
    for (const std::string& line : kernel().pnp().Log()) {
      removals += line.find("SHARED01: REMOVE_DEVICE") != std::string::npos;
      starts += line.find("SHARED01: START_DEVICE") != std::string::npos;
    }
    EXPECT_EQ(removals, row.restarts);
    EXPECT_EQ(starts, row.restarts);
    EXPECT_NE(LocalFunction(1), nullptr);
  }
}

// A request record of the remote side without data.
IRP_SAVE Request(uint32_t number, uint8_t major) {
  IRP_SAVE header{};
  header.Flags = IRP_SAVE_X64;
  header.IrpNumber = number;
  header.MajorFunction = major;
  header.Length = header.TotalLength = sizeof(header);
  return header;
}

// Puts `request`, with `follows` as its data, into the translator's write
// pool; false when the translator refused it.
bool Send(ServerUsbTranslator* translator, IRP_SAVE request, const std::vector<uint8_t>& follows = {}) {
  request.DataLength = static_cast<uint32_t>(follows.size());
  request.Length = request.TotalLength = sizeof(request) + request.DataLength;
  std::vector<uint8_t> record(sizeof(request));
  memcpy(record.data(), &request, sizeof(request));
  record.insert(record.end(), follows.begin(), follows.end());
  return translator->SendDataToDriver(record.data(), static_cast<uint32_t>(record.size()));
}

// The next answer the translator reads, its data in `data`.
IRP_SAVE NextAnswer(ServerUsbTranslator* translator, std::vector<uint8_t>* data) {
  IRP_SAVE answer{};
  CBuffer packet;
  data->clear();
  if (!translator->GetDataFromDriver(packet) || packet.GetSize() < 8 + sizeof(answer)) {
    ADD_FAILURE() << "no answer";
    return answer;
  }
  memcpy(&answer, packet.GetData() + 8, sizeof(answer));
  data->assign(packet.GetData() + 8 + sizeof(answer), packet.GetData() + packet.GetSize());
  return answer;
}

// Sends `request` through the translator; the next answer it reads.
IRP_SAVE Ask(ServerUsbTranslator* translator, const IRP_SAVE& request, std::vector<uint8_t>* data,
             const std::vector<uint8_t>& follows = {}) {
  if (!Send(translator, request, follows)) {
    ADD_FAILURE() << "request " << request.IrpNumber << " not sent";
    return IRP_SAVE{};
  }
  return NextAnswer(translator, data);
}

// The remote side asks to be told when the device goes idle: kesmet's own
// notice (request number 0xFFFFFFFF, a bus-interface block of code 19)
// comes back; the request itself waits until the release cancels it.
TEST_F(SharedDeviceTest, AnIdleDeviceSendsTheIdleNotice) {
  ServerUsbTranslator translator(Shared(), FastTimings());
  ASSERT_EQ(translator.Startup(), 0);
  IRP_SAVE idle = Request(5, MajorFunction::kInternalDeviceControl);
  idle.Parameters[2] = usb::kIoctlInternalSubmitIdleNotification;
  std::vector<uint8_t> data;
  const IRP_SAVE notice = Ask(&translator, idle, &data);
  EXPECT_EQ(notice.IrpNumber, 0xFFFFFFFFu);
  EXPECT_EQ(notice.MajorFunction, 255);
  ASSERT_GE(data.size(), 4u);
  uint32_t code = 0;
  memcpy(&code, data.data(), sizeof(code));
  EXPECT_EQ(code, 19u);
  EXPECT_EQ(translator.Shutdown(), 0);
}

// A device that says it is a mass-storage one at the device level (class
// 8, no subclass or protocol there) and SCSI over bulk-only in its
// interface; it answers only the standard requests.
class MassStorageModel : public usbsim::DeviceModel {
 public:
  MassStorageModel() : DeviceModel(Describe()) {}

 private:
  static usbsim::DeviceDescription Describe() {
    usbsim::DeviceDescription d = usbsim::LoopbackModel::Describe(u"DISK0001");
    d.device_class = 8;
    d.product_id = 0x0008;
    d.interface_class = 8;
    d.interface_sub_class = 6;
    d.interface_protocol = 0x50;
    return d;
  }
  void Serve() override {}
};

// The remote side of a claimed mass-storage device gets compatible ids made
// from the class codes kesmet read at the stub's start, not the device's.
TEST_F(SharedDeviceTest, AMassStorageDeviceGetsTheCompatibleIdsOfItsClassCodes) {
  usbsim::Unplug(stack_.controller, 1);
  ASSERT_TRUE(usbsim::Plug(stack_.controller, 1, std::make_shared<MassStorageModel>()));
  kernel().pnp().Flush();
  ServerUsbTranslator translator(Shared(), FastTimings());
  ASSERT_EQ(translator.Startup(), 0);
  // The remote side's QUERY_ID for the compatible ids.
  IRP_SAVE query = Request(7, MajorFunction::kPnp);
  query.MinorFunction = PnpMinor::kQueryId;
  query.Parameters[0] = BusQueryId::kCompatibleIds;
  std::vector<uint8_t> data;
  Ask(&translator, query, &data);
  data.resize(data.size() + 4);
  const auto* text = reinterpret_cast<const char16_t*>(data.data());
  std::vector<std::u16string> ids;
  for (size_t at = 0; text[at];) {
    ids.emplace_back(text + at);
    at += ids.back().size() + 1;
  }
  EXPECT_THAT(ids, ElementsAreArray({u"USB\\Class_08&SubClass_00&Prot_00", u"USB\\Class_08&SubClass_00",
                                     u"USB\\Class_08"}));
  EXPECT_EQ(translator.Shutdown(), 0);
  kernel().pnp().RemoveAll();
  kernel().Flush();
}

uint32_t WordAt(const std::vector<uint8_t>& data, size_t offset) {
  uint32_t word = 0;
  if (offset + 4 <= data.size()) memcpy(&word, data.data() + offset, 4);
  return word;
}

// A bus-interface call's block: its code, then the given words; `follows`
// after it.
std::vector<uint8_t> BusCall(uint32_t code, std::initializer_list<std::pair<size_t, uint32_t>> words,
                             const std::vector<uint8_t>& follows = {}) {
  std::vector<uint8_t> block(48);
  memcpy(block.data(), &code, 4);
  for (auto [offset, value] : words) memcpy(block.data() + offset, &value, 4);
  block.insert(block.end(), follows.begin(), follows.end());
  return block;
}

// A format of `length` bytes that says it is `says` bytes long.
std::vector<uint8_t> Format(uint32_t length, uint32_t says) {
  std::vector<uint8_t> format(length, 0x33);
  memcpy(format.data(), &says, std::min<size_t>(4, length));
  return format;
}

// The remote side's calls of the device's camera interface reach the device
// once the interface was asked for (a 32-bit sender gets its image of the
// table, a 64-bit one the table): the stream state, a pipe's cancel and a
// format, each checked by the device; before that, and for a format past
// what a record may carry, they are not answered as if the device had been.
TEST_F(SharedDeviceTest, CameraCallsReachTheDevicesCameraInterface) {
  ServerUsbTranslator translator(Shared(), FastTimings());
  ASSERT_EQ(translator.Startup(), 0);
  std::vector<uint8_t> data;
  Ask(&translator, Request(1, pemk::kBusInterfaceCall), &data, BusCall(15, {{4, usb::kCameraStartStream}}));
  EXPECT_EQ(WordAt(data, 4), ToU32(status::kNotSupported)) << "no interface asked for yet";

  std::vector<uint8_t> guid(sizeof(Guid));
  memcpy(guid.data(), &usb::kUsbCamdInterfaceGuid, sizeof(Guid));
  IRP_SAVE query = Request(2, MajorFunction::kPnp);
  query.MinorFunction = PnpMinor::kQueryInterface;
  query.Flags = 0;
  query.Parameters[1] = 0 | (1u << 16);
  IRP_SAVE answer = Ask(&translator, query, &data, guid);
  ASSERT_EQ(answer.Status, ToU32(status::kSuccess));
  ASSERT_EQ(data.size(), 36u) << "Size, Version and eight pointers' flags";
  EXPECT_EQ(WordAt(data, 0), 36u | (uint32_t{usb::kUsbCamdVersion200} << 16));
  for (size_t offset = 4; offset < 36; offset += 4) EXPECT_EQ(WordAt(data, offset), 1u) << offset;
  query.Flags = IRP_SAVE_X64;
  query.IrpNumber = 3;
  query.Parameters[1] = sizeof(usb::UsbCamdInterface) | (1u << 16);
  answer = Ask(&translator, query, &data, guid);
  ASSERT_EQ(answer.Status, ToU32(status::kSuccess));
  ASSERT_EQ(data.size(), sizeof(usb::UsbCamdInterface));

  const NtStatus kInvalid = status::kInvalidParameter;
  struct Row {
    const char* what;
    std::vector<uint8_t> call;
    NtStatus answered;  // the answer's status
    uint32_t result;    // word 4 of its block
  } rows[] = {
      {"a reference", BusCall(11, {}), status::kSuccess, 0},
      {"the stream started", BusCall(15, {{4, usb::kCameraStartStream}}), status::kSuccess, 0},
      {"a stream state the device does not know", BusCall(15, {{4, 7}}), status::kSuccess, ToU32(kInvalid)},
      {"the second pipe's transfers cancelled", BusCall(16, {{4, 1}}), status::kSuccess, 0},
      {"a pipe the device lacks", BusCall(16, {{4, 2}}), status::kSuccess, ToU32(kInvalid)},
      {"a format", BusCall(17, {{8, 64}}, Format(64, 64)), status::kSuccess, 0},
      {"a format shorter than its header", BusCall(17, {{8, 64}}, Format(64, 8)), status::kSuccess, ToU32(kInvalid)},
      {"a format past what a record carries", BusCall(17, {{8, 1u << 30}}), kInvalid, 0},
      {"a dereference", BusCall(12, {}), status::kSuccess, 0},
  };
  uint32_t number = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    answer = Ask(&translator, Request(number++, pemk::kBusInterfaceCall), &data, row.call);
    EXPECT_EQ(answer.Status, ToU32(row.answered));
    if (!NtSuccess(row.answered)) continue;
    ASSERT_EQ(data.size(), 48u) << "the block alone";
    EXPECT_EQ(WordAt(data, 0), WordAt(row.call, 0));
    EXPECT_EQ(WordAt(data, 4), row.result);
  }
  EXPECT_EQ(translator.Shutdown(), 0);
}

// Selects the device's first configuration through the translator (its
// descriptor from `description`); the pipes' handles in the descriptor's
// order, none when the selection failed.
std::vector<uint64_t> SelectConfiguration(ServerUsbTranslator* translator,
                                          const usbsim::DeviceDescription& description, uint32_t number) {
  const size_t pipes = description.endpoints.size();
  const size_t info = offsetof(usb::InterfaceInformation, pipes) + pipes * sizeof(usb::PipeInformation);
  std::vector<uint8_t> urb(offsetof(usb::UrbSelectConfiguration, interface) + info);
  auto* select = reinterpret_cast<usb::UrbSelectConfiguration*>(urb.data());
  select->hdr.length = static_cast<uint16_t>(urb.size());
  select->hdr.function = usb::UrbFunction::kSelectConfiguration;
  select->configuration_descriptor = reinterpret_cast<uint8_t*>(uintptr_t{0x1000});
  select->interface.length = static_cast<uint16_t>(info);
  const std::vector<uint8_t> descriptor = usbsim::ConfigurationDescriptor(description, 1);
  urb.insert(urb.end(), descriptor.begin(), descriptor.end());
  IRP_SAVE request = Request(number, MajorFunction::kInternalDeviceControl);
  request.Parameters[2] = usb::kIoctlInternalSubmitUrb;
  std::vector<uint8_t> data;
  const IRP_SAVE answer = Ask(translator, request, &data, urb);
  std::vector<uint64_t> handles;
  if (answer.Status != ToU32(status::kSuccess) ||
      data.size() < offsetof(usb::UrbSelectConfiguration, interface) + info) {
    ADD_FAILURE() << "no selection";
    return handles;
  }
  const auto* selected = reinterpret_cast<const usb::UrbSelectConfiguration*>(data.data());
  for (size_t i = 0; i < selected->interface.number_of_pipes && i < pipes; ++i) {
    handles.push_back(selected->interface.pipes[i].pipe_handle);
  }
  return handles;
}

// A request record of an URB (the URB to follow as its data).
IRP_SAVE TransferRequest(uint32_t number) {
  IRP_SAVE request = Request(number, MajorFunction::kInternalDeviceControl);
  request.Parameters[2] = usb::kIoctlInternalSubmitUrb;
  return request;
}

// A bulk transfer on `pipe` of `bytes`' length; an OUT carries them.
std::vector<uint8_t> BulkUrb(uint64_t pipe, bool in, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> urb(sizeof(usb::UrbBulkOrInterruptTransfer));
  auto* bulk = reinterpret_cast<usb::UrbBulkOrInterruptTransfer*>(urb.data());
  bulk->hdr.length = sizeof(*bulk);
  bulk->hdr.function = usb::UrbFunction::kBulkOrInterruptTransfer;
  bulk->pipe_handle = pipe;
  bulk->transfer_flags = in ? uint32_t{usb::TransferFlags::kDirectionIn} : 0u;
  bulk->transfer_buffer_length = static_cast<uint32_t>(bytes.size());
  bulk->transfer_buffer = reinterpret_cast<void*>(uintptr_t{0x1000});
  if (!in) urb.insert(urb.end(), bytes.begin(), bytes.end());
  return urb;
}

// An isochronous OUT of 64 bytes in one packet at `offset`, `length` long.
std::vector<uint8_t> IsochOutUrb(uint64_t pipe, uint32_t offset, uint32_t length) {
  constexpr uint32_t kBytes = 64;
  std::vector<uint8_t> urb(offsetof(usb::UrbIsochTransfer, iso_packet) + sizeof(usb::IsoPacketDescriptor));
  auto* iso = reinterpret_cast<usb::UrbIsochTransfer*>(urb.data());
  iso->hdr.length = static_cast<uint16_t>(urb.size());
  iso->hdr.function = usb::UrbFunction::kIsochTransfer;
  iso->pipe_handle = pipe;
  iso->transfer_buffer_length = kBytes;
  iso->transfer_buffer = reinterpret_cast<void*>(uintptr_t{0x1000});
  iso->number_of_packets = 1;
  iso->iso_packet[0] = {offset, length, 0};
  urb.insert(urb.end(), kBytes, 0x5A);
  return urb;
}

// An answer and a request each larger than a pool block cross whole: both
// pools' blocks are 4 KiB, the bulk OUT's record and the bulk IN's answer
// five times that.
TEST_F(SharedDeviceTest, RecordsAndAnswersLargerThanABlockCrossWhole) {
  ASSERT_TRUE(tarvo::USB::testing::SetPoolSetting(u"drv-block-size", 4096));
  ServerUsbTranslator translator(Shared(), FastTimings());
  ASSERT_EQ(translator.Startup(), 0);
  ASSERT_EQ(translator.block_size(), 4096u);
  const std::vector<uint64_t> pipes = SelectConfiguration(&translator, models_[0]->description(), 1);
  ASSERT_EQ(pipes.size(), 2u);
  std::vector<uint8_t> bytes(20000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<uint8_t> data;
  IRP_SAVE answer = Ask(&translator, TransferRequest(2), &data, BulkUrb(pipes[0], false, bytes));
  ASSERT_EQ(answer.Status, ToU32(status::kSuccess));
  EXPECT_EQ(data.size(), sizeof(usb::UrbBulkOrInterruptTransfer)) << "an OUT is answered with its URB";
  answer = Ask(&translator, TransferRequest(3), &data, BulkUrb(pipes[1], true, bytes));
  ASSERT_EQ(answer.Status, ToU32(status::kSuccess));
  EXPECT_EQ(answer.IrpNumber, 3u);
  ASSERT_EQ(data.size(), sizeof(usb::UrbBulkOrInterruptTransfer) + bytes.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data.begin() + sizeof(usb::UrbBulkOrInterruptTransfer)));
  EXPECT_EQ(translator.Shutdown(), 0);
}

// A bulk IN's buffer is not cleared before the device writes into it: a
// short IN that gets the buffer a longer one filled carries back only the
// bytes the device sent this time, none of the earlier transfer's.
TEST_F(SharedDeviceTest, AShortBulkInCarriesOnlyTheBytesTheDeviceSent) {
  ServerUsbTranslator translator(Shared(), FastTimings());
  ASSERT_EQ(translator.Startup(), 0);
  const std::vector<uint64_t> pipes = SelectConfiguration(&translator, models_[0]->description(), 1);
  ASSERT_EQ(pipes.size(), 2u);
  const std::vector<uint8_t> long_bytes(20000, 0xA5);
  const std::vector<uint8_t> short_bytes(100, 0x3C);
  std::vector<uint8_t> data;
  uint32_t number = 2;
  for (const std::vector<uint8_t>* bytes : {&long_bytes, &short_bytes}) {
    SCOPED_TRACE(bytes->size());
    ASSERT_EQ(Ask(&translator, TransferRequest(number++), &data, BulkUrb(pipes[0], false, *bytes)).Status,
              ToU32(status::kSuccess));
    const IRP_SAVE answer = Ask(&translator, TransferRequest(number++), &data, BulkUrb(pipes[1], true, long_bytes));
    ASSERT_EQ(answer.Status, ToU32(status::kSuccess));
    ASSERT_EQ(data.size(), sizeof(usb::UrbBulkOrInterruptTransfer) + bytes->size());
    EXPECT_EQ(reinterpret_cast<const usb::UrbBulkOrInterruptTransfer*>(data.data())->transfer_buffer_length,
              bytes->size());
    EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), data.begin() + sizeof(usb::UrbBulkOrInterruptTransfer)));
  }
  EXPECT_EQ(translator.Shutdown(), 0);
}

// Isochronous OUT transfers to a device that holds them: at most four are at
// the device at once, the rest wait in kesmet, and the remote side hears
// when ten wait and when the queue drains to four; every transfer is
// answered once the device lets it through. A packet past its transfer's
// bytes never reaches the driver.
TEST_F(SharedDeviceTest, IsochronousOutTransfersArePacedFourAtTheDevice) {
  usbsim::Unplug(stack_.controller, 1);
  auto sink = std::make_shared<usbsim::IsochronousModel>();
  ASSERT_TRUE(usbsim::Plug(stack_.controller, 1, sink));
  kernel().pnp().Flush();
  ServerUsbTranslator translator(Shared(), FastTimings());
  ASSERT_EQ(translator.Startup(), 0);
  const std::vector<uint64_t> pipes = SelectConfiguration(&translator, sink->description(), 1);
  ASSERT_EQ(pipes.size(), 1u);

  EXPECT_FALSE(Send(&translator, TransferRequest(2), IsochOutUrb(pipes[0], 32, 64)));
  EXPECT_FALSE(Send(&translator, TransferRequest(3), IsochOutUrb(pipes[0], 65, 0)));
  EXPECT_EQ(LogCapture::Get().Count("record refused (isochronous packet past its buffer)"), 2u);
  EXPECT_EQ(sink->Held(), 0u);

  // Fourteen: four at the device, ten waiting, which the remote side hears.
  constexpr uint32_t kTransfers = 14;
  for (uint32_t i = 0; i < kTransfers; ++i) {
    ASSERT_TRUE(Send(&translator, TransferRequest(100 + i), IsochOutUrb(pipes[0], 0, 64)));
  }
  ASSERT_TRUE(velmora::test::WaitUntil([&] { return sink->Held() >= 4; }, kWait));
  ASSERT_EQ(sink->Held(), 4u);
  std::vector<uint8_t> data;
  IRP_SAVE notice = NextAnswer(&translator, &data);
  EXPECT_EQ(notice.IrpNumber, 0xFFFFFFFFu);
  EXPECT_EQ(notice.MajorFunction, pemk::kBusInterfaceCall);
  EXPECT_EQ(WordAt(data, 0), 18u);
  EXPECT_EQ(notice.Information, 10u);
  EXPECT_EQ(sink->Held(), 4u) << "the fifth and later waited";

  sink->Pass(kTransfers);
  std::vector<uint32_t> answered;
  std::vector<uint64_t> notices;
  while (answered.size() < kTransfers && !HasFailure()) {
    const IRP_SAVE answer = NextAnswer(&translator, &data);
    if (answer.IrpNumber == 0xFFFFFFFFu) {
      notices.push_back(answer.Information);
      continue;
    }
    EXPECT_EQ(answer.Status, ToU32(status::kSuccess));
    answered.push_back(answer.IrpNumber);
  }
  std::vector<uint32_t> expected(kTransfers);
  for (uint32_t i = 0; i < kTransfers; ++i) expected[i] = 100 + i;
  EXPECT_THAT(answered, ::testing::UnorderedElementsAreArray(expected)) << "each once";
  EXPECT_THAT(notices, ElementsAreArray({uint64_t{4}})) << "the queue drained to four";
  EXPECT_EQ(sink->MostHeld(), 4u);
  EXPECT_EQ(translator.Shutdown(), 0);
  kernel().pnp().RemoveAll();
  kernel().Flush();
}

class ScriptThroughKesmetTest : public SharedDeviceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ScriptThroughKesmetTest, TheLoopbackScriptGivesTheResultsOfALocalRun) {
  const std::string script = std::string(kLargeBulk) + usbsim::kLoopbackScript;
  // The local run, on the second dongle.
  DeviceObject* local = LocalFunction(2);
  ASSERT_NE(local, nullptr);
  std::vector<std::string> expected = RunScript(local, script);
  std::vector<std::string> loopback = usbsim::LoopbackScriptResults();
  ASSERT_THAT(std::vector<std::string>(expected.begin() + 2, expected.end()), ElementsAreArray(loopback));

  ServerUsbTranslator translator(Shared(), FastTimings());
  ASSERT_EQ(translator.Startup(), 0);
  RemoteSide remote(vdev_, &translator, GetParam());
  ASSERT_TRUE(remote.device->Add());
  DeviceObject* forwarded = nullptr;
  for (DeviceObject* pdo = vdev_->driver()->device_object; pdo && !forwarded; pdo = pdo->next_device) {
    forwarded = DeviceOf(pdo, stack_.fn);
  }
  ASSERT_NE(forwarded, nullptr);
  unplug_port_ = 1;
  on_unplug_ = [&] { remote.Gone(); };
  EXPECT_THAT(RunScript(forwarded, script), ElementsAreArray(expected));
  translator.Shutdown();
  remote.reader.join();
  EXPECT_TRUE(velmora::test::WaitUntil([this] { return !HoldsRecords(); }, kWait));
  kernel().pnp().RemoveAll();
  kernel().Flush();
}

INSTANTIATE_TEST_SUITE_P(Records, ScriptThroughKesmetTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Sender32" : "Sender64";
                         });

}  // namespace
