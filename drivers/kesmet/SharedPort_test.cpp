// A shared port's device behind the stub: it comes back bound to the stub
// driver after a port cycle and after a property change, with the stub's
// ids; unshared, it goes back to its own driver, which works as before.

#include "drivers/kesmet/testing/KesmetFixture.h"

namespace kesmet::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The loopback dongle's script up to its bulk transfers, and what it gives.
constexpr const char* kScript = R"(
    device-descriptor
    configuration-descriptor
    select-configuration
    vendor-out 0x02 000102030405060708090a0b0c0d0e0f
    vendor-in 0x01 16
    bulk-out 0x01 512
    bulk-in 0x81 512
)";

class SharedPortTest : public KesmetTest {
 protected:
  // The service of the node: driver, service name and ids.
  void ExpectBoundTo(DeviceObject* pdo, const std::u16string& service) {
    ASSERT_NE(pdo, nullptr);
    const PnpManager::DevNode* node = kernel().pnp().Find(pdo);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->service, service);
    EXPECT_TRUE(node->started);
    // The child filter still sits directly on the device's PDO.
    ASSERT_NE(pdo->attached_device, nullptr);
    EXPECT_EQ(pdo->attached_device->driver_object, kesmet_->driver());
  }

  void ExpectStubIds(DeviceObject* pdo, const std::u16string& instance) {
    const PnpManager::DevNode* node = kernel().pnp().Find(pdo);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->device_id, u"UsbQStub\\Devices");
    EXPECT_THAT(node->hardware_ids, ElementsAre(u"UsbQStub"));
    EXPECT_THAT(node->compatible_ids, ElementsAre(u"*NembrisCompatibleStub"));
    EXPECT_EQ(node->instance_id, instance);
    EXPECT_EQ(node->instance_path, u"UsbQStub\\Devices\\" + instance);
  }
};

TEST_F(SharedPortTest, ASharedPortComesBackAsTheStubAndUnsharedAsItself) {
  DeviceObject* pdo = PlugDongle({1}, u"SHARED01");
  ASSERT_NE(pdo, nullptr);
  std::vector<std::string> expected = RunScript(pdo, kScript);
  ASSERT_EQ(expected.size(), 7u);
  EXPECT_THAT(expected[6], ::testing::HasSubstr("status=0x00000000 usbd=0x00000000 bytes=512"));
  const std::u16string real_id = kernel().pnp().Find(pdo)->hardware_ids.at(0);
  const USB_DEV_SHARE share = Share(HubName(HubPdoOf(pdo)), 1);

  Handle control = nullptr;
  ASSERT_EQ(OpenControl(service_.get(), &control), status::kSuccess);
  ASSERT_EQ(ShareRequest(service_.get(), control, IOCTL_USBHUB_ADD_DEV, share), status::kSuccess);
  // Shared while its own driver runs it: present at once, still its driver's.
  EXPECT_EQ(Request(service_.get(), control, IOCTL_USBHUB_DEVICE_PRESENT, nullptr, 0), status::kSuccess);
  ExpectBoundTo(pdo, u"ksimfn");

  // The port cycle: the device leaves and comes back as the stub.
  EXPECT_EQ(ShareRequest(service_.get(), control, IOCTL_USBHUB_DEVICE_RESTART, share), status::kSuccess);
  EXPECT_EQ(Request(service_.get(), control, IOCTL_USBHUB_DEVICE_PRESENT, nullptr, 0),
            status::kInvalidParameter);
  Overlapped wait;
  ASSERT_EQ(service_->DeviceIoControl(control, IOCTL_USBHUB_WAIT_INSERT_DEV, nullptr, 0, nullptr, 0,
                                      nullptr, &wait),
            status::kPending);
  DeviceObject* stub = AfterCycle({1});
  ASSERT_NE(stub, pdo);
  ExpectBoundTo(stub, u"qustub");
  ExpectStubIds(stub, u"0100");
  ASSERT_TRUE(wait.Wait(std::chrono::seconds(10)));
  EXPECT_EQ(wait.status(), status::kSuccess);
  EXPECT_EQ(Request(service_.get(), control, IOCTL_USBHUB_DEVICE_PRESENT, nullptr, 0), status::kSuccess);
  // The service learns the real device's first hardware id.
  std::vector<char16_t> id(real_id.size());
  uint64_t information = 0;
  ASSERT_EQ(Request(service_.get(), control, IOCTL_USBHUB_GET_DEV_ID, nullptr, 0, id.data(),
                    static_cast<uint32_t>(id.size() * 2), &information),
            status::kSuccess);
  EXPECT_EQ(std::u16string(id.begin(), id.end()), real_id);
  EXPECT_EQ(information, real_id.size() * 2);
  EXPECT_EQ(Request(service_.get(), control, IOCTL_USBHUB_GET_DEV_ID, nullptr, 0, id.data(),
                    static_cast<uint32_t>(id.size() * 2 - 1)),
            status::kBufferTooSmall);

  // A property change restarts the same PDO: the stub again.
  ASSERT_TRUE(kernel().pnp().RestartDevice(stub));
  kernel().pnp().Flush();
  ExpectBoundTo(stub, u"qustub");
  ExpectStubIds(stub, u"0100");
  EXPECT_EQ(Request(service_.get(), control, IOCTL_USBHUB_DEVICE_PRESENT, nullptr, 0), status::kSuccess);

  // Unshared: at the next restart the device is its own again, and its
  // driver runs the same script with the same results.
  ASSERT_EQ(ShareRequest(service_.get(), control, IOCTL_USBHUB_REMOVE_DEV, share), status::kSuccess);
  EXPECT_EQ(ShareRequest(service_.get(), control, IOCTL_USBHUB_DEVICE_RESTART, share), status::kSuccess);
  DeviceObject* back = AfterCycle({1});
  ExpectBoundTo(back, u"ksimfn");
  EXPECT_EQ(kernel().pnp().Find(back)->hardware_ids.at(0), real_id);
  EXPECT_THAT(RunScript(back, kScript), ElementsAreArray(expected));
  EXPECT_EQ(service_->Close(control), status::kSuccess);
}

TEST_F(SharedPortTest, AnUnsharedStubReturnsToItsDriverAtAPropertyChange) {
  DeviceObject* pdo = PlugDongle({2}, u"SHARED02");
  ASSERT_NE(pdo, nullptr);
  const USB_DEV_SHARE share = Share(HubName(HubPdoOf(pdo)), 2);
  Handle control = nullptr;
  ASSERT_EQ(OpenControl(service_.get(), &control), status::kSuccess);
  ASSERT_EQ(ShareRequest(service_.get(), control, IOCTL_USBHUB_ADD_DEV, share), status::kSuccess);
  ASSERT_EQ(ShareRequest(service_.get(), control, IOCTL_USBHUB_DEVICE_RESTART, share), status::kSuccess);
  DeviceObject* stub = AfterCycle({2});
  ExpectBoundTo(stub, u"qustub");
  ASSERT_EQ(ShareRequest(service_.get(), control, IOCTL_USBHUB_REMOVE_DEV, share), status::kSuccess);
  ASSERT_TRUE(kernel().pnp().RestartDevice(stub));
  kernel().pnp().Flush();
  ExpectBoundTo(stub, u"ksimfn");
  EXPECT_EQ(kernel().pnp().Find(stub)->device_id, u"USB\\VID_FEE0&PID_0001");
  EXPECT_EQ(RunScript(stub, kScript).size(), 7u);
  EXPECT_EQ(service_->Close(control), status::kSuccess);
}

}  // namespace
}  // namespace kesmet::testing
