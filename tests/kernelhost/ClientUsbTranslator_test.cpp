// The client translator adding a virtual device through nodrak's control
// device: with nodrak in the kernel of this process, and with nodrak in a
// kernel host of its own. The test plays the peer behind the translator:
// it answers the device's plug and play requests from the driver with the
// ids of a loopback dongle, so the device starts; removing it takes it out
// of the tree again.

#include "tolmusb/win/usb/ClientUsbTranslator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Buffer.h"
#include "drivers/pemk/testing/DeviceService.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/host/testing/HostProcess.h"
#include "platform/kernel/host/testing/KilledClient.h"
#include "platform/kernel/testing/ServiceKernelFixture.h"
#include "platform/kernel/testing/RootBus.h"
#include "platform/service/ServiceManager.h"
#include "platform/win32/DeviceIo.h"
#include "platform/win32/HostLink.h"
#include "setup/driver-setup/testing/ToolFolder.h"
#include "testing/LogCapture.h"
#include "testing/WaitUntil.h"
#include "tolmusb/win/translators/PoolRecords.h"

namespace {

namespace win = platform::win32;
using tarvo::USB::ClientUsbTranslator;
using tarvo::USB::IRP_SAVE;
using velmora::test::LogCapture;

constexpr auto kWait = std::chrono::seconds(30);

// The peer's side: answers what the driver sends until the read pool goes.
class Peer {
 public:
  explicit Peer(ClientUsbTranslator& translator)
      : thread_([this, &translator] {
          CBuffer packet;
          while (translator.GetDataFromDriver(packet)) {
            std::vector<uint8_t> request(packet.GetData() + 8, packet.GetData() + packet.GetSize());
            IRP_SAVE header;
            memcpy(&header, request.data(), sizeof(header));
            ++seen_;
            if (header.Cancel || (header.Flags & tarvo::USB::IRP_SAVE_NO_ANSWER)) continue;
            std::vector<uint8_t> answer = pemk::testing::PnpAnswer(request);
            translator.SendDataToDriver(answer.data(), static_cast<uint32_t>(answer.size()));
          }
        }) {}
  ~Peer() { thread_.join(); }
  int seen() const { return seen_; }

 private:
  std::atomic<int> seen_{0};
  std::thread thread_;
};

bool HasLine(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

// The USB device interface class {A5DCBF10-6530-11D2-901F-00C04FB951ED}.
constexpr win::GuidBytes kUsbDeviceClass = {0x10, 0xBF, 0xDC, 0xA5, 0x30, 0x65, 0xD2, 0x11,
                                            0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED};

// The next notice of `event`, skipping others; its link name, or "".
std::u16string NextNotice(win::DeviceNoticeQueue& notices, uint32_t event) {
  while (std::optional<win::DeviceNotice> notice = notices.Next(kWait)) {
    if (notice->event == event) return notice->name;
  }
  return u"";
}

// Adds a device, lets the peer answer until it has started, removes it;
// the device's interface arrives at the service and goes again.
void AddStartAndRemove(const std::function<std::string()>& pnp_log) {
  std::shared_ptr<win::DeviceNoticeQueue> notices =
      win::CurrentKernelLink().RegisterDeviceNotification(&kUsbDeviceClass);
  ASSERT_NE(notices, nullptr);
  ClientUsbTranslator translator;
  ASSERT_EQ(translator.Startup(), 0);
  std::string started = "LOOP0001: START_DEVICE";
  std::u16string link;
  {
    Peer peer(translator);
    EXPECT_TRUE(velmora::test::WaitUntil([&] { return HasLine(pnp_log(), started); }, kWait))
        << pnp_log();
    EXPECT_GE(peer.seen(), 6) << "the ids and texts were asked of the peer";
    std::u16string arrived = NextNotice(*notices, win::DBT_DEVICEARRIVAL);
    EXPECT_NE(arrived.find(u"USB#VID_FFF0&PID_0001#"), std::u16string::npos);
    link = arrived;
    EXPECT_EQ(translator.Shutdown(), 0);
  }
  EXPECT_TRUE(velmora::test::WaitUntil(
      [&] { return HasLine(pnp_log(), "LOOP0001: REMOVE_DEVICE"); }, kWait))
      << pnp_log();
  EXPECT_EQ(NextNotice(*notices, win::DBT_DEVICEREMOVECOMPLETE), link);
  for (const char* line : {"creating: ", "created: ", "deleting: ", "deleted: "}) {
    EXPECT_TRUE(LogCapture::Get().Contains("ClientUsbTranslator", line + std::to_string(translator.device_number())))
        << line;
  }
}

void InstallStub() {
  namespace service = platform::service;
  ASSERT_EQ(service::InstallService(
                {u"qustub", u"USB stub", u"qusbstub.sys", service::SERVICE_KERNEL_DRIVER}),
            0u);
}

class ClientInProcessTest : public ksim::testing::ServiceKernelFixture {
 protected:
  void LoadDrivers() override {
    InstallStub();
    ASSERT_EQ(platform::service::ServiceProcess::Register(u"qustub", stub_), 0u);
    ksim::Image* root_image = LoadDriver("ksimroot", &ksim::testing::RootBus::Entry);
    ksim::Image* nodrak = LoadImageFile(NODRAK_IMAGE, "nodrak");
    ASSERT_NE(nodrak, nullptr);
    kernel().pnp().RegisterDriver(u"root\\nodrak", nodrak->driver());
    root_bus_ = std::make_unique<ksim::testing::RootBus>(&kernel(), root_image);
    ASSERT_NE(root_bus_->Add(u"NODRAK", u"root\\nodrak"), nullptr);
    kernel().pnp().Flush();
    LogCapture::Get().Clear();
  }

  std::string PnpLog() {
    std::string all;
    for (const std::string& line : kernel().pnp().Log()) all += line + "\n";
    return all;
  }

  std::unique_ptr<platform::service::ServiceProcess> stub_;
  std::unique_ptr<ksim::testing::RootBus> root_bus_;
};

TEST_F(ClientInProcessTest, AddsAVirtualDeviceThatStartsAndRemovesIt) {
  AddStartAndRemove([this] { return PnpLog(); });
}

TEST_F(ClientInProcessTest, AStoppedStubIsAMissingDriver) {
  stub_.reset();
  ClientUsbTranslator translator;
  EXPECT_EQ(translator.Startup(), 2);
  EXPECT_TRUE(LogCapture::Get().Contains("ClientUsbTranslator::CheckDrivers",
                                         "qusbstub.sys is not loaded"));
  EXPECT_TRUE(LogCapture::Get().Contains("ClientUsbTranslator::OpenDriver", "check failed"));
  // Never opened: nothing to remove, nothing closed.
  EXPECT_EQ(translator.Shutdown(), 0);
  EXPECT_TRUE(LogCapture::Get().Contains("ClientUsbTranslator::RemoveVirtualDevice",
                                         "invalid handle."));
}

class ClientAcrossProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallStub();
    win::InstallKernelLink(std::make_shared<win::HostLink>());
    LogCapture::Get().Clear();
  }
  void TearDown() override { win::InstallKernelLink(nullptr); }

  std::string PnpLog() {
    std::string text;
    static_cast<win::HostLink&>(win::CurrentKernelLink()).Machine("pnp-log", &text);
    return text;
  }

  velmora::test::ScopedMachineRoot machine_;
  velmora::test::HostProcess host_;
};

TEST_F(ClientAcrossProcessesTest, WithoutAHostTheDriverIsMissing) {
  ClientUsbTranslator translator;
  EXPECT_EQ(translator.Startup(), 2);
  EXPECT_TRUE(LogCapture::Get().Contains("ClientUsbTranslator::CheckDrivers",
                                         "nodrak.sys is not loaded"));
}

TEST_F(ClientAcrossProcessesTest, AddsAVirtualDeviceInTheHostThatStartsAndRemovesIt) {
  ASSERT_TRUE(host_.Start(KSIM_HOST, {}, {{"nodrak", NODRAK_IMAGE}}));
  AddStartAndRemove([this] { return PnpLog(); });
  EXPECT_EQ(host_.Stop(), 0) << "the ledger is not clean";
}

TEST_F(ClientAcrossProcessesTest, AServiceKilledWithItsDeviceUpLeavesNoDeviceAndACleanLedger) {
  ASSERT_TRUE(host_.Start(KSIM_HOST, {}, {{"nodrak", NODRAK_IMAGE}}));
  // The service: its device added and answered until it has started,
  // then it is killed in the middle of its work.
  EXPECT_TRUE(velmora::test::KillClientWhenReady([this](const std::function<void()>& hold) {
    ClientUsbTranslator translator;
    if (translator.Startup() != 0) return;
    Peer peer(translator);
    if (velmora::test::WaitUntil([&] { return HasLine(PnpLog(), "LOOP0001: START_DEVICE"); }, kWait)) {
      hold();
    }
  }));
  EXPECT_TRUE(velmora::test::WaitUntil(
      [&] { return HasLine(PnpLog(), "LOOP0001: REMOVE_DEVICE"); }, kWait))
      << PnpLog();
  EXPECT_EQ(host_.Stop(), 0) << "the ledger is not clean";
}

// A machine set up by the setup tool alone, as a product's installer does
// it: its kernel host loads what the tool installed (the stub's service,
// the virtual hub's root node and driver), the translator's device comes
// and goes on it, and the tool's removal and new installs take the node out
// of the running host, put it back and start it again.
TEST(MachineSetUpByTheToolTest, TheHostLoadsWhatTheToolInstalledAndTheToolRemovesIt) {
  velmora::test::ScopedMachineRoot machine;
  rigwell::testing::ToolFolder product(RIGWELL, "2.6.2.0", NODRAK_IMAGE);
  auto run = product.Run("rigwell_e2e", {});
  ASSERT_EQ(run.exit_code, 1) << run.output;
  velmora::test::HostProcess host;
  ASSERT_TRUE(host.Start(KSIM_HOST, {}, {}));
  win::InstallKernelLink(std::make_shared<win::HostLink>());
  LogCapture::Get().Clear();
  auto pnp_log = [] {
    std::string text;
    static_cast<win::HostLink&>(win::CurrentKernelLink()).Machine("pnp-log", &text);
    return text;
  };
  EXPECT_TRUE(HasLine(pnp_log(), "ROOT\\SYSTEM\\0000: START_DEVICE")) << pnp_log();
  AddStartAndRemove(pnp_log);

  run = product.Run("rigwell_e2e", {"/U"});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_TRUE(HasLine(run.output, "Virtual USB Hub uninstallation succeed\n")) << run.output;
  EXPECT_TRUE(HasLine(pnp_log(), "ROOT\\SYSTEM\\0000: REMOVE_DEVICE")) << pnp_log();

  // Installed again while the host runs: the node starts at once.
  run = product.Run("rigwell_e2e", {"/F"});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  auto starts = [&pnp_log] {
    const std::string log = pnp_log();
    const std::string started = "ROOT\\SYSTEM\\0000: START_DEVICE";
    int count = 0;
    for (size_t at = log.find(started); at != std::string::npos; at = log.find(started, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(starts(), 2) << pnp_log();
  // And over the present node: it goes and starts again on the driver.
  run = product.Run("rigwell_e2e", {"/F"});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_EQ(starts(), 3) << pnp_log();
  win::InstallKernelLink(nullptr);
  EXPECT_EQ(host.Stop(), 0) << std::ifstream(machine.path() + "/kernel/ledger/last.txt").rdbuf();
}

TEST(ClientDeviceNumberTest, NumbersTakenInTheSameMillisecondDiffer) {
  std::vector<uint32_t> numbers;
  for (int i = 0; i < 1000; ++i) numbers.push_back(ClientUsbTranslator::NextDeviceNumber());
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_NE(numbers[i], numbers[i - 1]);
}

}  // namespace
