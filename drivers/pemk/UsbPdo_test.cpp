// A virtual device's own object: plug and play's rebalance and the system
// power requests that close its forwarding gate.

#include <gmock/gmock.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "drivers/pemk/testing/NodrakFixture.h"
#include "platform/kernel/DeviceInterfaces.h"

namespace pemk::testing {
namespace {

// A started virtual device, for the rebalance and power requests of plug
// and play.
class DevicePowerTest : public ControlDeviceTest {
 protected:
  // The service side must be answering before StartedDevice runs, since the device's ids and its
  // start request are answered by the service.
  void SetUp() override {
    ControlDeviceTest::SetUp();
    ASSERT_EQ(Add(control_, 7), status::kSuccess);
    device_ = std::make_unique<DeviceService>(service_, control_);
    ASSERT_EQ(device_->SetupPools(), status::kSuccess);
    device_->StartAnswering();
    node_ = StartedDevice();
    ASSERT_NE(node_, nullptr);
  }

  void TearDown() override {
    // device_ is still null when SetUp stopped at its first assertion; there is then no device to
    // remove.
    if (device_) {
      device_->StopAnswering();
      EXPECT_EQ(Remove(control_, 7), status::kSuccess);
      EXPECT_EQ(CloseMovingClock(service_.get(), control_), status::kSuccess);
    }
    device_.reset();
    ControlDeviceTest::TearDown();
  }

  // Runs `request` on a thread while the clock moves.
  template <typename Request>
  auto MovingClock(Request request) {
    // The request blocks until the clock moves, so it needs a thread of its own while this one
    // drives the clock. Without the async policy it might be deferred, and the poll below would
    // never see it ready.
    auto result = std::async(std::launch::async, request);
    EXPECT_TRUE(RunClockUntil([&] {
      return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    return result.get();
  }

  std::unique_ptr<DeviceService> device_;
  // Not owned here; it points at the plug and play manager's node.
  const PnpManager::DevNode* node_ = nullptr;
};

TEST_F(DevicePowerTest, RebalanceStopsAndStartsTheDeviceThroughTheService) {
  // Drops the entries from SetUp so that the exact match below sees the rebalance alone.
  kernel().pnp().ClearLog();
  EXPECT_TRUE(MovingClock([&] { return kernel().pnp().Rebalance(node_->pdo); }));
  std::string path = Narrow(node_->instance_path);
  EXPECT_THAT(kernel().pnp().Log(), ElementsAre(path + ": QUERY_STOP_DEVICE",
                                                path + ": STOP_DEVICE", path + ": START_DEVICE"));
  std::vector<uint8_t> minors;
  for (const DeviceService::Seen& seen : device_->seen()) {
    if (seen.major == MajorFunction::kPnp) minors.push_back(seen.minor);
  }
  EXPECT_THAT(minors, Contains(PnpMinor::kQueryStopDevice));
  EXPECT_THAT(minors, Contains(PnpMinor::kStopDevice));
  // The service's record is not cleared as the log was, so it holds the start from SetUp as well
  // as the one from the rebalance.
  EXPECT_EQ(std::count(minors.begin(), minors.end(), PnpMinor::kStartDevice), 2);
  EXPECT_TRUE(node_->started);
  // The restart must leave one enabled interface, neither losing it nor adding a second.
  EXPECT_EQ(kernel().interfaces().Enabled(kUsbDeviceInterface).size(), 1u);
}

TEST_F(DevicePowerTest, HostControllerRebalanceKeepsItsDevices) {
  kernel().pnp().ClearLog();
  EXPECT_TRUE(MovingClock([&] { return kernel().pnp().Rebalance(root_); }));
  std::string path = Narrow(kernel().pnp().InstancePathOf(root_));
  // The exact match also shows that no stop or start was logged for the child devices.
  EXPECT_THAT(kernel().pnp().Log(), ElementsAre(path + ": QUERY_STOP_DEVICE",
                                                path + ": STOP_DEVICE", path + ": START_DEVICE"));
  EXPECT_TRUE(NodeNamed(kDeviceId)->started);
  EXPECT_EQ(HubPorts(), 1);
}

TEST_F(DevicePowerTest, AfterASleepQueryUrbsEndAsDeviceGoneEvenOnceAwake) {
  constexpr uint32_t kWorking = 1;
  constexpr uint32_t kSleeping = 4;
  kernel().pnp().ClearLog();
  // Only the query for sleep is sent, never the matching set request. That alone closes the gate,
  // and the later change to working does not open it again.
  MovingClock([&] { kernel().pnp().SystemPower(PowerMinor::kQueryPower, kSleeping); });
  MovingClock([&] { kernel().pnp().SystemPower(PowerMinor::kSetPower, kWorking); });
  std::string path = Narrow(node_->instance_path);
  EXPECT_THAT(kernel().pnp().Log(), Contains(path + ": QUERY_POWER"));
  EXPECT_THAT(kernel().pnp().Log(), Contains(path + ": SET_POWER"));
  // A vendor request (function 0x17) with 8 bytes to move.
  uint8_t urb[136] = {};
  // The URB is laid out by hand as on 64-bit Windows: length at offset 0, function at 2, status at
  // 4 and transfer length at 36.
  const uint16_t kLength = sizeof(urb);
  const uint16_t kVendorDevice = 0x17;
  const uint32_t kBytes = 8;
  memcpy(urb, &kLength, 2);
  memcpy(urb + 2, &kVendorDevice, 2);
  memcpy(urb + 36, &kBytes, 4);
  Event done;
  ke::InitializeEvent(&done, EventType::kNotification, false);
  IoStatusBlock io_status{};
  // Sending to the top of the stack takes the request through any filters; the reference taken
  // here is dropped after the call.
  DeviceObject* top = io::GetAttachedDeviceReference(node_->pdo);
  Irp* irp = io::BuildDeviceIoControlRequest(0x220003, top, nullptr, 0, nullptr, 0, true, &done,
                                             &io_status);
  ASSERT_NE(irp, nullptr);
  // An internal USB submission carries its URB in the first argument of the next stack location,
  // which is why the request is built without buffers.
  io::GetNextIrpStackLocation(irp)->parameters.others.argument1 = urb;
  if (io::CallDriver(top, irp) == status::kPending) {
    // The event, the status block and the URB live on this stack frame, so the test must not go on
    // before a pending request completes.
    ke::WaitForSingleObject(&done, WaitReason::kExecutive, ProcessorMode::kKernel, false, nullptr);
  }
  ob::DereferenceObject(top);
  EXPECT_EQ(io_status.status, status::kNoSuchDevice);
  uint32_t urb_status = 0;
  uint32_t moved = 0;
  memcpy(&urb_status, urb + 4, 4);
  memcpy(&moved, urb + 36, 4);
  EXPECT_EQ(urb_status, 0x80000300u);
  // The length started as 8, so zero shows that the refusal wrote it back and did not leave the
  // caller's value.
  EXPECT_EQ(moved, 0u);
}

}  // namespace
}  // namespace pemk::testing
