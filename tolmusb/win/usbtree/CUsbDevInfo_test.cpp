#include "tolmusb/win/usbtree/CUsbDevInfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Core/Tools.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/InProcessLink.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/kernel/usb/FunctionDriver.h"
#include "platform/kernel/usb/Models.h"
#include "platform/kernel/usb/UsbBus.h"
#include "platform/win32/KernelLink.h"
#include "testing/LogCapture.h"
#include "tolmusb/deviceid/UsbDeviceId.h"
#include "tolmusb/win/devices/WinDevice.h"

namespace {

namespace usbsim = ksim::usbsim;
using tarvo::Core::Tools::Utf16StringToUtf8;
using velmora::test::LogCapture;

constexpr char kUsbClass[] = "{36FC9E60-C465-11CF-8056-444553540000}";

// A device that answers only the standard requests.
std::shared_ptr<usbsim::DeviceModel> Plain(uint16_t vendor_id, uint16_t product_id, uint16_t revision,
                                           std::u16string product, std::u16string serial, uint8_t device_class,
                                           uint8_t interface_class, uint8_t sub_class, uint8_t protocol) {
  usbsim::DeviceDescription d;
  d.vendor_id = vendor_id;
  d.product_id = product_id;
  d.bcd_device = revision;
  d.product = std::move(product);
  d.serial = std::move(serial);
  d.device_class = device_class;
  d.interface_class = interface_class;
  d.interface_sub_class = sub_class;
  d.interface_protocol = protocol;
  return std::make_shared<usbsim::ScriptedModel>(d, std::vector<usbsim::ScriptedModel::Row>{});
}

// The simulated USB stack loaded into the test's kernel; the test process
// is the service, reaching the kernel as a user process.
class UsbTreeTest : public ksim::testing::KernelFixture {
 protected:
  ksim::Kernel::Options KernelOptions() override {
    ksim::Kernel::Options options;
    options.clock = ksim::Clock::Kind::kReal;
    return options;
  }

  void SetUp() override {
    KernelFixture::SetUp();
    usb_ = LoadDriver("ksimusb", &usbsim::UsbDriverEntry);
    ksim::Image* fn = LoadDriver("ksimfn", &usbsim::FunctionDriverEntry);
    ASSERT_TRUE(usb_ && fn);
    usbsim::RegisterUsbDriver(&kernel(), usb_->driver());
    kernel().pnp().RegisterDriver(u"USB\\Class_FF", fn->driver());
    platform::win32::InstallKernelLink(std::make_shared<ksim::InProcessLink>(NewUserProcess("service")));
    LogCapture::Get().Clear();
  }

  void TearDown() override {
    platform::win32::InstallKernelLink(nullptr);
    KernelFixture::TearDown();
  }

  // A controller with `ports` root-hub ports, taken up by PnP.
  usbsim::Controller* AddController(int ports, usbsim::RootHubKey root_hub_key = usbsim::RootHubKey::kWithDriver) {
    usbsim::Controller* controller = usbsim::AddController(usb_->driver(), ports, true, root_hub_key);
    kernel().pnp().Flush();
    return controller;
  }

  // `model` with `fault` injected.
  static std::shared_ptr<usbsim::DeviceModel> Faulty(std::shared_ptr<usbsim::DeviceModel> model,
                                                     usbsim::Fault fault) {
    model->Inject(fault);
    return model;
  }

  bool Plug(usbsim::Controller* controller, std::vector<int> location, std::shared_ptr<usbsim::DeviceModel> model) {
    const bool plugged = usbsim::Plug(controller, location, std::move(model));
    kernel().pnp().Flush();
    return plugged;
  }

  // One line per node, depth first: indent, location, kind and text.
  static void Flatten(const CUsbDevInfo& node, int depth, std::vector<std::string>& lines) {
    for (const auto& child : node.children()) {
      lines.push_back(std::string(2 * depth, ' ') + Utf16StringToUtf8(child->location()) +
                      (child->is_hub() ? " hub " : " port ") + std::to_string(child->port()) + " " +
                      Utf16StringToUtf8(child->text()));
      Flatten(*child, depth + 1, lines);
    }
  }

  ksim::Image* usb_ = nullptr;
};

TEST_F(UsbTreeTest, WalksControllersHubsAndPortsDownToTheDevices) {
  // The first controller has a host controller interface and the DOS name
  // HCD0; the second only HCD1.
  usbsim::Controller* first = usbsim::AddController(usb_->driver(), 4, true);
  usbsim::Controller* second = usbsim::AddController(usb_->driver(), 2, false);
  kernel().pnp().Flush();
  ASSERT_TRUE(Plug(first, {2}, std::make_shared<usbsim::InterruptInModel>()));
  ASSERT_TRUE(Plug(first, {4}, std::make_shared<usbsim::HubModel>(4)));
  ASSERT_TRUE(Plug(first, {4, 2}, std::make_shared<usbsim::LoopbackModel>(u"")));
  ASSERT_TRUE(Plug(second, {1}, Plain(0x0529, 0x0001, 0x0325, u"Key", u"3A1F", 0, 8, 6, 0x50)));

  CUsbDevInfo tree;
  tarvo::DeviceMap devices;
  tree.Enumerate(devices);

  std::vector<std::string> lines;
  Flatten(tree, 0, lines);
  const std::vector<std::string> expected = {
      "USBPORT/1 hub 0 ",
      "  USBPORT/1:1 port 1 Port1: Free",
      "  USBPORT/1:2 port 2 Interrupt device",
      "  USBPORT/1:3 port 3 Port3: Free",
      "  USBPORT/1:4 hub 4 Hub",
      "    USBPORT/1:4:1 port 1 Port1: Free",
      "    USBPORT/1:4:2 port 2 Loopback dongle",
      "    USBPORT/1:4:3 port 3 Port3: Free",
      "    USBPORT/1:4:4 port 4 Port4: Free",
      "USBPORT/2 hub 0 ",
      "  USBPORT/2:1 port 1 Key",
      "  USBPORT/2:2 port 2 Port2: Free",
  };
  EXPECT_EQ(lines, expected);

  // Hubs carry their symbolic names and USB-class driver keys; ports name
  // their hub by its driver key.
  ASSERT_EQ(tree.children().size(), 2u);
  const CUsbDevInfo& root1 = *tree.children()[0];
  EXPECT_NE(Utf16StringToUtf8(root1.name()).find("ROOT_HUB20"), std::string::npos);
  EXPECT_NE(Utf16StringToUtf8(root1.driver_key()).find(kUsbClass), std::string::npos);
  const CUsbDevInfo& external = *root1.children()[3];
  EXPECT_EQ(external.children()[1]->name(), external.driver_key());
  EXPECT_FALSE(external.children()[1]->driver_key().empty());  // the function driver's node
  EXPECT_TRUE(root1.children()[1]->driver_key().empty());      // no driver for the HID device
  EXPECT_EQ(CUsbDevInfo::GetHubNameByDriverKey(external.driver_key()), external.name());

  struct Row {
    std::string location;
    uint8_t klass, sub_class, protocol;
    std::string display, mode0, mode1, mode2;
    bool hid, dongle;
  } kRows[] = {
      {"USBPORT/1:2", 3, 0, 0, "Interrupt device", "USB/VID_fee0&PID_0002&REV_0100",
       "USB/VID_fee0&PID_0002&REV_0100&SN_/USBPORT/1:2", "USB/VID_fee0&PID_0002&REV_0100&SN_/USBPORT/1:2", true,
       false},
      {"USBPORT/1:4:2", 0xFF, 0, 0, "Loopback dongle", "USB/VID_fee0&PID_0001&REV_0100",
       "USB/VID_fee0&PID_0001&REV_0100&SN_/USBPORT/1:4:2", "USB/VID_fee0&PID_0001&REV_0100&SN_/USBPORT/1:4:2",
       false, false},
      {"USBPORT/2:1", 8, 6, 0x50, "Key", "USB/VID_0529&PID_0001&REV_0325&SN_3A1F",
       "USB/VID_0529&PID_0001&REV_0325&SN_3A1F", "USB/VID_0529&PID_0001&REV_0325&SN_3A1F/USBPORT/2:1", false, true},
  };
  ASSERT_EQ(devices.size(), std::size(kRows));
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.location);
    ASSERT_TRUE(devices.count(row.location));
    auto device = std::dynamic_pointer_cast<tarvo::USB::WinDevice>(devices[row.location]);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetLocation(), row.location);
    EXPECT_EQ(device->GetClass(), row.klass);
    EXPECT_EQ(device->GetSubClass(), row.sub_class);
    EXPECT_EQ(device->GetProtocol(), row.protocol);
    EXPECT_EQ(device->GetDisplayName(), row.display);
    EXPECT_EQ(device->IsHid(), row.hid);
    EXPECT_EQ(device->IsKnownDongle(), row.dongle);
    const std::string ids[] = {row.mode0, row.mode1, row.mode2};
    for (int mode = 0; mode < 3; ++mode) {
      EXPECT_EQ(tarvo::USB::MakeDeviceId(static_cast<tarvo::USB::IdSuffixMode>(mode), device->GetVendorId(),
                                         device->GetProductId(), device->GetRevision(), device->GetSerial(),
                                         device->GetLocation()),
                ids[mode]);
    }
  }
  EXPECT_EQ(devices["USBPORT/1:4:2"]->GetId(), kRows[1].mode0);  // the process's mode: 0
  auto dongle = std::dynamic_pointer_cast<tarvo::USB::WinDevice>(devices["USBPORT/1:4:2"]);
  EXPECT_EQ(dongle->GetHubDriverKey(), external.driver_key());
  EXPECT_EQ(dongle->GetPortNumber(), 2);

  bool connected = false;
  EXPECT_EQ(CUsbDevInfo::GetPortDeviceName(external.driver_key(), 2, 1, connected),
            external.children()[1]->driver_key());
  EXPECT_TRUE(connected);
  EXPECT_EQ(CUsbDevInfo::GetPortDeviceName(external.driver_key(), 2, 2, connected), u"USB\\VID_fee0&PID_1");
  EXPECT_EQ(CUsbDevInfo::GetPortDeviceName(external.driver_key(), 3, 1, connected), u"");
  EXPECT_FALSE(connected);

  // Unplugged, the device leaves the next enumeration.
  usbsim::Unplug(first, std::vector<int>{4, 2});
  kernel().pnp().Flush();
  tree.Enumerate(devices);
  EXPECT_EQ(devices.size(), 2u);
  EXPECT_FALSE(devices.count("USBPORT/1:4:2"));
}

TEST_F(UsbTreeTest, MalformedAnswersLeaveTheirFieldOutWithAReason) {
  usbsim::Controller* controller = AddController(3);
  ASSERT_TRUE(Plug(controller, {1},
                   Faulty(Plain(0x064F, 0x7001, 0x0100, u"Product", u"SERIAL1", 0, 8, 6, 0x50),
                          usbsim::Fault::kBadStrings)));
  ASSERT_TRUE(Plug(controller, {2},
                   Faulty(Plain(0x0000, 0x7002, 0x0100, u"Other", u"SERIAL2", 0xFF, 0xFF, 0, 0),
                          usbsim::Fault::kShortHubAnswers)));
  ASSERT_TRUE(Plug(controller, {3}, Plain(0x064F, 0x7003, 0x0200, u"Fine", u"SERIAL3", 0, 3, 1, 2)));

  CUsbDevInfo tree;
  tarvo::DeviceMap devices;
  tree.Enumerate(devices);
  ASSERT_EQ(devices.size(), 3u);
  auto bad = std::dynamic_pointer_cast<tarvo::USB::Device>(devices["USBPORT/1:1"]);
  auto shorted = std::dynamic_pointer_cast<tarvo::USB::Device>(devices["USBPORT/1:2"]);
  auto fine = std::dynamic_pointer_cast<tarvo::USB::Device>(devices["USBPORT/1:3"]);
  ASSERT_TRUE(bad && shorted && fine);
  // No product string: the vendor's name; no serial.
  EXPECT_EQ(bad->GetDisplayName(), "WIBU-Systems AG");
  EXPECT_EQ(bad->GetSerial(), "");
  EXPECT_EQ(bad->GetClass(), 8);
  // Nothing to name it by and its driver key cut short: an unknown device.
  EXPECT_EQ(shorted->GetProductText(), "Unknown device");
  EXPECT_EQ(shorted->GetSerial(), "");
  EXPECT_TRUE(tree.children()[0]->children()[1]->driver_key().empty());
  // The well-formed neighbour keeps everything, its class from its interface.
  EXPECT_EQ(fine->GetDisplayName(), "Fine");
  EXPECT_EQ(fine->GetSerial(), "SERIAL3");
  EXPECT_TRUE(fine->IsHid());
  EXPECT_EQ(fine->GetSubClass(), 1);
  EXPECT_EQ(fine->GetProtocol(), 2);

  EXPECT_TRUE(LogCapture::Get().Contains("", "port 1 answered a malformed product string"));
  EXPECT_TRUE(LogCapture::Get().Contains("", "port 1 answered a malformed serial string"));
  EXPECT_TRUE(LogCapture::Get().Contains("", "port 2 answered its driver key short"));
  EXPECT_TRUE(LogCapture::Get().Contains("", "port 2 answered a malformed serial string"));
}

// A root hub whose "Enum" key has no "Driver" value is found through the
// hub interface whose parent is its controller: the controller stays, with
// its devices.
TEST_F(UsbTreeTest, RootHubWithoutDriverValueIsFoundThroughItsController) {
  usbsim::Controller* controller = AddController(2, usbsim::RootHubKey::kWithoutDriver);
  ASSERT_TRUE(Plug(controller, {2}, Plain(0x064F, 0x7101, 0x0100, u"Lone key", u"L1", 0, 8, 6, 0x50)));

  CUsbDevInfo tree;
  tarvo::DeviceMap devices;
  tree.Enumerate(devices);
  ASSERT_EQ(tree.children().size(), 1u);
  const CUsbDevInfo& root = *tree.children()[0];
  EXPECT_NE(Utf16StringToUtf8(root.driver_key()).find(kUsbClass), std::string::npos);
  EXPECT_EQ(CUsbDevInfo::GetHubNameByDriverKey(root.driver_key()), root.name());
  ASSERT_EQ(devices.count("USBPORT/1:2"), 1u);
  auto lone = std::dynamic_pointer_cast<tarvo::USB::Device>(devices["USBPORT/1:2"]);
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->GetSerial(), "L1");
}

// What names a port: the product string, else one read before for the same
// vendor and product, else the device's description unless it is the
// virtual hub's ("Quillon"); a hub that knows only the older connection
// request still lists its device.
TEST_F(UsbTreeTest, PortTextsFromStringsCacheAndDescriptions) {
  usbsim::Controller* controller = AddController(7);
  struct Case {
    const char* location;
    uint16_t vendor_id, product_id;
    std::u16string product;
    std::optional<usbsim::Fault> fault;
    std::string text;
    std::string serial;  // given as it stands; unreadable with the bad strings
  } cases[] = {
      // No string and no vendor name: the description, left out for the
      // virtual hub's own devices.
      {"USBPORT/1:1", 0x0000, 0x7201, u"Quillon USB Device", usbsim::Fault::kBadStrings, "", ""},
      {"USBPORT/1:2", 0x0000, 0x7202, u"Bench dongle", usbsim::Fault::kBadStrings, "Bench dongle", ""},
      {"USBPORT/1:3", 0x064F, 0x7203, u"First of its kind", std::nullopt, "First of its kind", "S3"},
      // Its own string is unreadable: the text read on port 3 for the same
      // vendor and product, not the vendor's name.
      {"USBPORT/1:4", 0x064F, 0x7203, u"Second of its kind", usbsim::Fault::kBadStrings, "First of its kind", ""},
      {"USBPORT/1:5", 0x064F, 0x7205, u"Behind an older hub", usbsim::Fault::kOlderHub, "Behind an older hub", "S5"},
      // Strings whole as their length says, but of an odd length or not of
      // the string type: left out, the vendor's name instead.
      {"USBPORT/1:6", 0x064F, 0x7206, u"Odd string", usbsim::Fault::kOddStrings, "WIBU-Systems AG", ""},
      {"USBPORT/1:7", 0x064F, 0x7207, u"Untyped string", usbsim::Fault::kUntypedStrings, "WIBU-Systems AG", ""},
  };
  int port = 0;
  for (const Case& test : cases) {
    auto model = Plain(test.vendor_id, test.product_id, 0x0100, test.product,
                       u"S" + tarvo::Core::Tools::Utf8StringToUtf16(std::to_string(port + 1)), 0, 0xFF, 0, 0);
    ASSERT_TRUE(Plug(controller, {++port}, test.fault ? Faulty(model, *test.fault) : model));
  }

  CUsbDevInfo tree;
  tarvo::DeviceMap devices;
  tree.Enumerate(devices);
  ASSERT_EQ(tree.children().size(), 1u);
  const auto& ports = tree.children()[0]->children();
  ASSERT_EQ(ports.size(), std::size(cases));
  for (size_t index = 0; index < std::size(cases); ++index) {
    const Case& test = cases[index];
    SCOPED_TRACE(test.location);
    EXPECT_EQ(Utf16StringToUtf8(ports[index]->text()), test.text);
    EXPECT_FALSE(ports[index]->driver_key().empty());
    auto device = std::dynamic_pointer_cast<tarvo::USB::Device>(devices[test.location]);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetProductText(), test.text);
    EXPECT_EQ(device->GetSerial(), test.serial);
    EXPECT_EQ(device->GetVendorId(), test.vendor_id);
  }
}

// A port whose connection information never comes: the request is
// cancelled after its wait, in the walk and when the device's name on the
// port is asked for; the neighbour is listed.
TEST_F(UsbTreeTest, APortThatNeverAnswersIsCancelledAndLeftOut) {
  usbsim::Controller* controller = AddController(2);
  ASSERT_TRUE(Plug(controller, {1},
                   Faulty(Plain(0x064F, 0x7301, 0x0100, u"Silent", u"H1", 0, 0xFF, 0, 0), usbsim::Fault::kHungHub)));
  ASSERT_TRUE(Plug(controller, {2}, Plain(0x064F, 0x7302, 0x0100, u"Talkative", u"H2", 0, 0xFF, 0, 0)));

  CUsbDevInfo tree;
  tarvo::DeviceMap devices;
  tree.Enumerate(devices);
  EXPECT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.count("USBPORT/1:2"), 1u);
  EXPECT_TRUE(LogCapture::Get().Contains("", "canceling DeviceIoControl."));
  EXPECT_TRUE(LogCapture::Get().Contains("", "DeviceIoControl canceled ("));

  ASSERT_EQ(tree.children().size(), 1u);
  const std::u16string hub_key = tree.children()[0]->driver_key();
  bool connected = true;
  EXPECT_EQ(CUsbDevInfo::GetPortDeviceName(hub_key, 1, 1, connected), u"");
  EXPECT_FALSE(connected);
  EXPECT_FALSE(CUsbDevInfo::GetPortDeviceName(hub_key, 2, 1, connected).empty());
  EXPECT_TRUE(connected);
}

}  // namespace
