// Which hubs kesmet filters, the child filters above their devices and the
// port each child is found on.

#include "drivers/kesmet/testing/KesmetFixture.h"
#include "platform/kernel/testing/RootBus.h"

namespace kesmet::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class HubFilterTest : public KesmetTest {};

TEST_F(HubFilterTest, RootAndExternalHubsAreFilteredAndTheirChildrenFoundByPort) {
  DeviceObject* first = PlugDongle({1}, u"TWIN0001");
  DeviceObject* second = PlugDongle({2}, u"TWIN0002");
  DeviceObject* hub = PlugHub({3}, 4);
  DeviceObject* behind = PlugDongle({3, 1}, u"TWIN0003");
  ASSERT_TRUE(first && second && hub && behind);

  DeviceObject* root_hub = HubPdoOf(first);
  // Hub filters: above the root hub and the external hub, not above the
  // controller (in the same setup class) and not above the devices.
  EXPECT_NE(DeviceOf(root_hub, kesmet_), nullptr);
  EXPECT_NE(DeviceOf(hub, kesmet_), nullptr);
  EXPECT_EQ(DeviceOf(HubPdoOf(root_hub), kesmet_), nullptr);
  std::vector<std::string> log = kernel().pnp().Log();
  EXPECT_THAT(log, Contains(HasSubstr("AddDevice class upper filter kesmet")));
  // Child filters sit directly on each device's PDO, below the function driver.
  for (DeviceObject* pdo : {first, second, hub, behind}) {
    ASSERT_NE(pdo->attached_device, nullptr);
    EXPECT_EQ(pdo->attached_device->driver_object, kesmet_->driver());
  }
  EXPECT_NE(DeviceOf(first, fn_), nullptr);

  // The three identical dongles are told apart by hub and port: ports 1 and
  // 2 of the root hub (the second match skips the port the first holds) and
  // port 1 of the external hub.
  Handle control = nullptr;
  ASSERT_EQ(OpenControl(service_.get(), &control), status::kSuccess);
  struct Case {
    DeviceObject* hub_pdo;
    uint32_t port;
    NtStatus present;
  };
  const Case cases[] = {
      {root_hub, 1, status::kSuccess},
      {root_hub, 2, status::kSuccess},
      {hub, 1, status::kSuccess},
      {hub, 2, status::kInvalidParameter},  // nothing on that port
  };
  for (const Case& c : cases) {
    Handle handle = nullptr;
    ASSERT_EQ(OpenControl(service_.get(), &handle), status::kSuccess);
    USB_DEV_SHARE answer{};
    ASSERT_EQ(ShareRequest(service_.get(), handle, IOCTL_USBHUB_ADD_DEV,
                           Share(HubName(c.hub_pdo), c.port), &answer),
              status::kSuccess);
    EXPECT_EQ(answer.Shared, 1u);
    EXPECT_EQ(Request(service_.get(), handle, IOCTL_USBHUB_DEVICE_PRESENT, nullptr, 0), c.present)
        << "port " << c.port;
    EXPECT_EQ(service_->Close(handle), status::kSuccess);
  }
  EXPECT_EQ(service_->Close(control), status::kSuccess);
}

TEST_F(HubFilterTest, UniqueNumbersStartAt100AndAFreedNumberIsTakenAgain) {
  DeviceObject* first = PlugDongle({1}, u"NUM00001");
  DeviceObject* second = PlugDongle({2}, u"NUM00002");
  ASSERT_TRUE(first && second);
  // Sharing by port and restarting shows each child's number as the stub's
  // instance id.
  auto stub_instance = [&](int port) -> std::u16string {
    Handle handle = nullptr;
    EXPECT_EQ(OpenControl(service_.get(), &handle), status::kSuccess);
    std::u16string hub_name = HubName(HubPdoOf(usbsim::PortPdo(controller_, port)));
    EXPECT_EQ(ShareRequest(service_.get(), handle, IOCTL_USBHUB_ADD_DEV, Share(hub_name, port)),
              status::kSuccess);
    EXPECT_EQ(ShareRequest(service_.get(), handle, IOCTL_USBHUB_DEVICE_RESTART, Share(hub_name, port)),
              status::kSuccess);
    DeviceObject* pdo = AfterCycle({port});
    const PnpManager::DevNode* node = pdo ? kernel().pnp().Find(pdo) : nullptr;
    std::u16string instance = node ? node->instance_id : u"(none)";
    EXPECT_EQ(ShareRequest(service_.get(), handle, IOCTL_USBHUB_REMOVE_DEV, Share(hub_name, port)),
              status::kSuccess);
    EXPECT_EQ(service_->Close(handle), status::kSuccess);
    return instance;
  };
  // The cycle deletes the first child (100 returns) before the new one draws.
  EXPECT_EQ(stub_instance(1), u"0100");
  EXPECT_EQ(stub_instance(2), u"0101");
}

// A disabled device's child filter stays on its device object for the
// next enumeration; when its hub goes, it lets go of it with the hub.
TEST_F(HubFilterTest, ChildrenThatStayedThroughTheirRemovalGoWithTheirHub) {
  auto devices = [this] {
    int count = 0;
    for (DeviceObject* d = kesmet_->driver()->device_object; d; d = d->next_device) ++count;
    return count;
  };
  const int before = devices();
  ASSERT_NE(PlugHub({1}, 4), nullptr);
  DeviceObject* dongle = PlugDongle({1, 1}, u"HUBGONE1");
  ASSERT_NE(dongle, nullptr);
  ASSERT_NE(DeviceOf(dongle, kesmet_), nullptr);
  EXPECT_EQ(devices(), before + 3) << "the external hub's child and hub filters, the dongle's child";
  ASSERT_EQ(kernel().pnp().ChangeNode(kernel().pnp().InstancePathOf(dongle), PnpManager::NodeAction::kDisable),
            PnpManager::NodeChange::kDone);
  kernel().pnp().Flush();
  EXPECT_NE(DeviceOf(dongle, kesmet_), nullptr) << "the child stays for the next enumeration";
  usbsim::Unplug(controller_, {1});
  kernel().pnp().Flush();
  EXPECT_EQ(devices(), before);
}

TEST_F(HubFilterTest, APortShareWithoutPortNamesTheDeviceByItsIdentityOnAnyHub) {
  DeviceObject* hub = PlugHub({1}, 2);
  // A serial number of 8 characters: its first 4 end the identity.
  DeviceObject* dongle = PlugDongle({1, 2}, u"SERIAL12");
  ASSERT_TRUE(hub && dongle);
  struct Case {
    const char16_t* identity;
    NtStatus present;
  };
  const Case cases[] = {
      {u"usb\\vid_fee0&pid_0001&rev_0100\\SERI", status::kSuccess},
      {u"USB\\VID_FEE0&PID_0001&REV_0100\\SERIAL12", status::kInvalidParameter},
      {u"USB\\VID_FEE0&PID_0001&REV_0100", status::kInvalidParameter},
  };
  for (const Case& c : cases) {
    Handle handle = nullptr;
    ASSERT_EQ(OpenControl(service_.get(), &handle), status::kSuccess);
    ASSERT_EQ(ShareRequest(service_.get(), handle, IOCTL_USBHUB_ADD_DEV, Share(c.identity, 0)),
              status::kSuccess);
    EXPECT_EQ(Request(service_.get(), handle, IOCTL_USBHUB_DEVICE_PRESENT, nullptr, 0), c.present)
        << ToUtf8(c.identity);
    EXPECT_EQ(service_->Close(handle), status::kSuccess);
  }
}

// A bus of root devices whose PDOs belong to a driver of the given name.
class DeclinedHubTest : public KesmetTest {
 protected:
  DeviceObject* RootHubOf(const std::string& service) {
    Image* image = LoadDriver(service, &ksim::testing::RootBus::Entry);
    buses_.push_back(std::make_unique<ksim::testing::RootBus>(&kernel(), image));
    DeviceObject* pdo = buses_.back()->Add(std::u16string(u"VHUB") + next_name_++, u"USB\\ROOT_HUB20");
    kernel().pnp().Flush();
    return pdo;
  }
  std::vector<std::unique_ptr<ksim::testing::RootBus>> buses_;
  char16_t next_name_ = u'A';
};

TEST_F(DeclinedHubTest, TheVirtualHubsRootHubGetsNoFilterAnotherDriversDoes) {
  DeviceObject* virtual_hub = RootHubOf("nodrak");
  DeviceObject* other_hub = RootHubOf("otherhcd");
  ASSERT_TRUE(virtual_hub && other_hub);
  EXPECT_EQ(DeviceOf(virtual_hub, kesmet_), nullptr);
  EXPECT_NE(DeviceOf(other_hub, kesmet_), nullptr);
}

}  // namespace
}  // namespace kesmet::testing
