// A shared port's device behind the stub: it comes back bound to the stub
// driver after a port cycle and after a property change, with the stub's
// ids; unshared, it goes back to its own driver, which works as before.

#include "drivers/kesmet/testing/KesmetFixture.h"
#include "platform/kernel/Security.h"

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
  // A PnP query sent to the top of `pdo`'s stack: its status and answer.
  NtStatus Query(DeviceObject* pdo, uint8_t minor, void* argument, uint64_t* information) {
    DeviceObject* top = io::GetAttachedDeviceReference(pdo);
    Event done;
    ke::InitializeEvent(&done, EventType::kNotification, false);
    IoStatusBlock iosb{};
    Irp* irp = io::BuildSynchronousFsdRequest(MajorFunction::kPnp, top, nullptr, 0, nullptr, &done, &iosb);
    irp->io_status.status = status::kNotSupported;
    IoStackLocation* next = io::GetNextIrpStackLocation(irp);
    next->minor_function = minor;
    next->parameters.others.argument1 = argument;
    if (io::CallDriver(top, irp) == status::kPending) {
      ke::WaitForSingleObject(&done, WaitReason::kExecutive, ProcessorMode::kKernel, false, nullptr);
    }
    ob::DereferenceObject(top);
    *information = iosb.information;
    return iosb.status;
  }

  // Shares root port `port` and cycles it: the stub's PDO.
  DeviceObject* StubOn(int port, Handle* control) {
    DeviceObject* pdo = PlugDongle({port}, u"STUB000" + std::u16string(1, u'0' + port));
    const USB_DEV_SHARE share = Share(HubName(HubPdoOf(pdo)), port);
    EXPECT_EQ(OpenControl(service_.get(), control), status::kSuccess);
    EXPECT_EQ(ShareRequest(service_.get(), *control, IOCTL_USBHUB_ADD_DEV, share), status::kSuccess);
    EXPECT_EQ(ShareRequest(service_.get(), *control, IOCTL_USBHUB_DEVICE_RESTART, share), status::kSuccess);
    return AfterCycle({port});
  }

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

TEST_F(SharedPortTest, HideDeviceDecidesWhetherTheStubIsShownAndRemovable) {
  Handle control = nullptr;
  DeviceObject* stub = StubOn(3, &control);
  ASSERT_NE(stub, nullptr);
  constexpr uint32_t kRemovable = 1u << 4;
  constexpr uint32_t kNoDisplayInUi = 1u << 17;
  constexpr uint64_t kDontDisplayInUi = 0x2;
  const std::u16string parameters =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kesmet\\Parameters";
  struct Case {
    const char* what;
    int32_t hide;  // -1: no value
    uint32_t flags;
    uint64_t state;
  };
  const Case cases[] = {
      {"no value", -1, kRemovable, 0},
      {"HideDevice 0", 0, 0, 0},
      {"HideDevice 1", 1, kNoDisplayInUi, kDontDisplayInUi},
  };
  for (const Case& c : cases) {
    if (c.hide >= 0) {
      Handle key = nullptr;
      ASSERT_TRUE(NtSuccess(device_keys::CreateKey(parameters, &key)));
      zw::Close(key);
      ASSERT_TRUE(NtSuccess(rtl::WriteRegistryValue(RtlRegistry::kAbsolute, parameters.c_str(), u"HideDevice",
                                                    RegType::kDword, &c.hide, sizeof(c.hide))));
    }
    DeviceCapabilities capabilities{};
    capabilities.size = sizeof(capabilities);
    capabilities.version = 1;
    uint64_t information = 0;
    ASSERT_EQ(Query(stub, PnpMinor::kQueryCapabilities, &capabilities, &information), status::kSuccess);
    EXPECT_EQ(capabilities.flags & (kRemovable | kNoDisplayInUi), c.flags) << c.what;
    EXPECT_EQ(capabilities.ui_number, 100u) << c.what;
    EXPECT_EQ(capabilities.address, 0xFFFFFFFFu) << c.what;
    Query(stub, PnpMinor::kQueryPnpDeviceState, nullptr, &information);
    EXPECT_EQ(information & kDontDisplayInUi, c.state) << c.what;
  }
  EXPECT_EQ(service_->Close(control), status::kSuccess);
}

// On systems before 6.0 the stub writes the entries that let the stub
// driver install silently; later systems get none (the other tests).
class OldSystemSharedPortTest : public SharedPortTest {
 protected:
  Kernel::Options KernelOptions() override { return OptionsOfVersion(5, 1); }
};

TEST_F(OldSystemSharedPortTest, TheStubWritesItsInstallEntries) {
  Handle control = nullptr;
  DeviceObject* stub = StubOn(1, &control);
  ASSERT_NE(stub, nullptr);
  ExpectBoundTo(stub, u"qustub");
  const std::u16string machine = u"\\Registry\\Machine\\System\\CurrentControlSet\\";
  EXPECT_EQ(ReadRegistryText(machine + u"Control\\Class\\{BA60D326-EE12-4957-B702-7F5EDBE9ECE5}\\0100",
                     u"DriverVersion"),
            u"3.0.383");
  EXPECT_EQ(ReadRegistryText(machine + u"Enum\\UsbQStub\\Devices\\0100", u"FriendlyName"), u"Nembris Usb Stub");
  EXPECT_EQ(service_->Close(control), status::kSuccess);
}

}  // namespace
}  // namespace kesmet::testing
