#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/ScopedMachineRoot.h"
#include "tolmusb/win/devices/BaseDevice.h"
#include "tolmusb/win/devices/UsbVendorNames.h"
#include "tolmusb/win/devices/WinDevice.h"

namespace tarvo {
namespace {

// A machine without "id_usb_suffix": ids in the default mode (serial only).
class DevicesTest : public ::testing::Test {
 protected:
  std::shared_ptr<USB::WinDevice> Usb(uint16_t vendor_id, uint16_t product_id, uint16_t revision,
                                      const std::string& serial = "", uint8_t device_class = 0,
                                      const std::string& vendor_name = "", const std::string& product = "",
                                      const std::string& location = "USBPORT/1:3") {
    auto device = std::make_shared<USB::WinDevice>(u"{36FC9E60-C465-11CF-8056-444553540000}\\0001", 3);
    device->SetProperties(vendor_id, product_id, revision, serial, device_class, 1, 2, vendor_name, product,
                          location);
    return device;
  }

  velmora::test::ScopedMachineRoot machine_;
};

TEST_F(DevicesTest, UsbRecordsNameThemselvesByTheirDescriptors) {
  auto dongle = Usb(0x0529, 0x0001, 0x0325, "3A1F", 0, "", "HASP");
  EXPECT_EQ(dongle->GetId(), "USB/VID_0529&PID_0001&REV_0325&SN_3A1F");
  EXPECT_EQ(dongle->GetLocation(), "USBPORT/1:3");
  EXPECT_EQ(dongle->GetHubDriverKey(), u"{36FC9E60-C465-11CF-8056-444553540000}\\0001");
  EXPECT_EQ(dongle->GetPortNumber(), 3);
  EXPECT_EQ(Usb(0x0A5C, 0x21E8, 0x0112)->GetId(), "USB/VID_0a5c&PID_21e8&REV_0112");

  EXPECT_TRUE(Usb(1, 2, 3, "", 3)->IsHid());
  EXPECT_FALSE(Usb(1, 2, 3, "", 8)->IsHid());

  // SetId takes numbers and serial; the location stays where the device is.
  auto device = Usb(1, 2, 3, "old");
  device->SetId("USB/VID_0a5c&PID_21e8&REV_0112&SN_S1/USBPORT/2:4:1");
  EXPECT_EQ(device->GetVendorId(), 0x0A5C);
  EXPECT_EQ(device->GetProductId(), 0x21E8);
  EXPECT_EQ(device->GetRevision(), 0x0112);
  EXPECT_EQ(device->GetSerial(), "S1");
  EXPECT_EQ(device->GetLocation(), "USBPORT/1:3");
  device->SetId("COM/COM3");  // another kind: nothing changes
  EXPECT_EQ(device->GetVendorId(), 0x0A5C);
  EXPECT_EQ(device->GetSerial(), "S1");
}

TEST_F(DevicesTest, DisplayNameFallsBackFromProductToVendor) {
  struct Case {
    uint16_t vendor_id;
    std::string vendor_name, product, expected;
  } kCases[] = {
      {0x064F, "Given vendor", "Product", "Product"},
      {0x064F, "Given vendor", "", "Given vendor"},
      {0x064F, "", "", "WIBU-Systems AG"},
      {0x101D, "", "", ""},  // a dongle vendor missing from the table
      {0, "", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Usb(c.vendor_id, 1, 1, "", 0, c.vendor_name, c.product)->GetDisplayName(), c.expected);
  }
}

TEST_F(DevicesTest, VendorTableCoversTheListFromEndToEnd) {
  EXPECT_EQ(USB::GetVendorName(0x0002), "Ingram");
  EXPECT_EQ(USB::GetVendorName(0x0529), "Aladdin Knowledge Systems");
  EXPECT_EQ(USB::GetVendorName(0x064F), "WIBU-Systems AG");
  EXPECT_EQ(USB::GetVendorName(0xFFEE), "FNK Tech");
  EXPECT_EQ(USB::GetVendorName(0), "");
  EXPECT_EQ(USB::GetVendorName(0x101D), "");
}

TEST_F(DevicesTest, KnownDonglesMatchVendorProductAndRevision) {
  struct Case {
    uint16_t vendor_id, product_id, revision;
    bool expected;
  } kCases[] = {
      {0x0529, 0x0001, 0x0325, true},  {0x0529, 0x0001, 0x0434, true},  {0x0529, 0x0620, 0x0012, true},
      {0x0529, 0x0620, 0x0019, true},  {0x064F, 0x2AF9, 0x0100, true},  {0x101D, 0x0003, 0x0100, true},
      {0x0529, 0x0001, 0x0326, false}, {0x0529, 0x0620, 0x0325, false}, {0, 0, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.vendor_id << ":" << c.product_id << ":" << c.revision);
    EXPECT_EQ(Usb(c.vendor_id, c.product_id, c.revision)->IsKnownDongle(), c.expected);
  }
}

TEST_F(DevicesTest, SerialPortsAreNamedByTheirPort) {
  COM::Device port;
  port.SetProperties("COM3", "COM3", "Communications Port (COM3)", "", "", "", true);
  EXPECT_EQ(port.GetId(), "COM/COM3");
  EXPECT_EQ(port.GetLocation(), "COM3");
  EXPECT_EQ(port.GetFriendlyName(), "Communications Port (COM3)");
  EXPECT_TRUE(port.IsAlsoVirtual());
  EXPECT_FALSE(port.IsHid());
  EXPECT_FALSE(port.IsKnownDongle());
  port.SetId("COM/COM9");
  EXPECT_EQ(port.GetId(), "COM/COM3");
}

class Claimer : public BaseDevice::Owner {
 public:
  void OnDeviceAttached(bool&) override {}
  void OnDeviceDetached(std::function<void()>) override {}
};

TEST_F(DevicesTest, OwnerIsClaimedAndCleared) {
  auto device = Usb(1, 2, 3);
  EXPECT_EQ(device->GetOwner(), nullptr);
  auto claimer = std::make_shared<Claimer>();
  device->SetOwner(claimer);
  EXPECT_EQ(device->GetOwner(), claimer);
  device->ClearOwner();
  EXPECT_EQ(device->GetOwner(), nullptr);
}

}  // namespace
}  // namespace tarvo
