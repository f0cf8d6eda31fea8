/*
 * Checks the USB id functions with tables that pass the suffix mode explicitly, so no machine
 * setting is read and the cases can share one process. Ids are first made from their parts, then
 * parsed, then made and parsed in a round trip, and last rebuilt without their serial. The
 * expected texts spell out the id format, so a change to it shows up here.
 */
#include "tolmusb/deviceid/UsbDeviceId.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::USB {
namespace {

constexpr IdSuffixMode kSerial = IdSuffixMode::kSerial;
constexpr IdSuffixMode kElse = IdSuffixMode::kSerialElseLocation;
constexpr IdSuffixMode kBoth = IdSuffixMode::kSerialAndLocation;

// The first six rows give one device to the three modes, with a serial and then without. The modes
// kElse and kBoth differ only where a serial stands beside the location; without a serial both
// write "&SN_/USBPORT/1:3". In the last row the cut applies to the location alone, so the suffix
// is the slash and 255 letters, 256 characters in all.
TEST(UsbDeviceId, MakesTheIdOfEachSuffixMode) {
  struct Case {
    IdSuffixMode mode;
    uint16_t vendor_id, product_id, revision;
    std::string serial, location, expected;
  } kCases[] = {
      {kSerial, 0x0529, 0x0001, 0x0325, "3A1F", "USBPORT/1:3", "USB/VID_0529&PID_0001&REV_0325&SN_3A1F"},
      {kElse, 0x0529, 0x0001, 0x0325, "3A1F", "USBPORT/1:3", "USB/VID_0529&PID_0001&REV_0325&SN_3A1F"},
      {kBoth, 0x0529, 0x0001, 0x0325, "3A1F", "USBPORT/1:3",
       "USB/VID_0529&PID_0001&REV_0325&SN_3A1F/USBPORT/1:3"},
      {kSerial, 0x0529, 0x0001, 0x0325, "", "USBPORT/1:3", "USB/VID_0529&PID_0001&REV_0325"},
      {kElse, 0x0529, 0x0001, 0x0325, "", "USBPORT/1:3", "USB/VID_0529&PID_0001&REV_0325&SN_/USBPORT/1:3"},
      {kBoth, 0x0529, 0x0001, 0x0325, "", "USBPORT/1:3", "USB/VID_0529&PID_0001&REV_0325&SN_/USBPORT/1:3"},
      // Lower-case digits, zero-padded, and no "&SN_" when nothing follows it.
      {kSerial, 0x0A5C, 0x21E8, 0x0112, "", "", "USB/VID_0a5c&PID_21e8&REV_0112"},
      {kElse, 0x0A5C, 0x21E8, 0x0112, "", "", "USB/VID_0a5c&PID_21e8&REV_0112"},
      {kBoth, 0xFFFF, 0x0000, 0x0001, "", "", "USB/VID_ffff&PID_0000&REV_0001"},
      {kBoth, 0x0001, 0x0002, 0x0003, "S1", "", "USB/VID_0001&PID_0002&REV_0003&SN_S1"},
      {kSerial, 1, 2, 3, std::string(300, 's'), "", "USB/VID_0001&PID_0002&REV_0003&SN_" + std::string(255, 's')},
      {kBoth, 1, 2, 3, "", std::string(300, 'l'), "USB/VID_0001&PID_0002&REV_0003&SN_/" + std::string(255, 'l')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(MakeDeviceId(c.mode, c.vendor_id, c.product_id, c.revision, c.serial, c.location), c.expected);
  }
}

// The rows cover three outcomes: a full id, a malformed one whose missing numbers stay as they
// were, and another kind. In "USB/VID_0001&PID_zz" the scan reads 1 and stops at the z, which is
// no hex digit, so only the vendor id is assigned. The serial and port of such an id are still
// emptied.
TEST(UsbDeviceId, ParsesNumbersSerialAndPort) {
  struct Case {
    std::string id;
    bool expected;
    uint16_t vendor_id, product_id, revision;
    std::string serial, port;
  } kCases[] = {
      {"USB/VID_0529&PID_0001&REV_0325&SN_3A1F", true, 0x0529, 0x0001, 0x0325, "3A1F", ""},
      {"USB/VID_0001&PID_0002&REV_0003&SN_S1/USBPORT/2:4:1", true, 1, 2, 3, "S1", "USBPORT/2:4:1"},
      {"USB/VID_0001&PID_0002&REV_0003&SN_/USBPORT/2:4", true, 1, 2, 3, "", "USBPORT/2:4"},
      {"USB/VID_0a5c&PID_21E8&REV_0112", true, 0x0a5c, 0x21e8, 0x0112, "", ""},
      // A serial with a blank: only its first word, and no port behind it.
      {"USB/VID_0001&PID_0002&REV_0003&SN_AB CD/USBPORT/1:1", true, 1, 2, 3, "AB", ""},
      {"USB/VID_0001&PID_0002&REV_0003&SN_" + std::string(300, 'x'), true, 1, 2, 3, std::string(255, 'x'), ""},
      // Malformed: the numbers the scan reaches are assigned, the rest keep theirs.
      {"USB/VID_0001&PID_zz", true, 1, 0xEEEE, 0xEEEE, "", ""},
      {"USB/", true, 0xEEEE, 0xEEEE, 0xEEEE, "", ""},
      // Other kinds: false and nothing assigned.
      {"COM/COM3", false, 0xEEEE, 0xEEEE, 0xEEEE, "before", "before"},
      {"usb/VID_0001&PID_0002&REV_0003", false, 0xEEEE, 0xEEEE, 0xEEEE, "before", "before"},
      {"", false, 0xEEEE, 0xEEEE, 0xEEEE, "before", "before"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    // Marker values set anew for each row: a row that expects 0xEEEE or "before" shows that the
    // output was left alone.
    uint16_t vendor_id = 0xEEEE, product_id = 0xEEEE, revision = 0xEEEE;
    std::string serial = "before", port = "before";
    EXPECT_EQ(ParseDeviceId(c.id, vendor_id, product_id, revision, serial, port), c.expected);
    EXPECT_EQ(vendor_id, c.vendor_id);
    EXPECT_EQ(product_id, c.product_id);
    EXPECT_EQ(revision, c.revision);
    EXPECT_EQ(serial, c.serial);
    EXPECT_EQ(port, c.port);
  }
}

// The location comes back only in kBoth: this device has a serial, so the other two modes write no
// location and the port is parsed as empty.
TEST(UsbDeviceId, ParsingAMadeIdGivesItsPartsBack) {
  for (IdSuffixMode mode : {kSerial, kElse, kBoth}) {
    SCOPED_TRACE(static_cast<int>(mode));
    uint16_t vendor_id = 0, product_id = 0, revision = 0;
    std::string serial, port;
    ASSERT_TRUE(ParseDeviceId(MakeDeviceId(mode, 0x064F, 0x2AF9, 0x0100, "S1", "USBPORT/2:4:1"), vendor_id,
                              product_id, revision, serial, port));
    EXPECT_EQ(vendor_id, 0x064F);
    EXPECT_EQ(product_id, 0x2AF9);
    EXPECT_EQ(revision, 0x0100);
    EXPECT_EQ(serial, "S1");
    EXPECT_EQ(port, mode == kBoth ? "USBPORT/2:4:1" : "");
  }
}

// The mode decides the result even when the id was written in another one: an id with a location
// loses it under kSerial and keeps it under kElse and kBoth. "USB/VID_0001&PID_0002" yields two
// numbers, fewer than the three needed, and is returned as it is.
TEST(UsbDeviceId, WithoutSerialKeepsOnlyWhatTheModeWritesBesideTheSerial) {
  struct Case {
    IdSuffixMode mode;
    std::string id, expected;
  } kCases[] = {
      {kSerial, "USB/VID_0529&PID_0001&REV_0325&SN_3A1F", "USB/VID_0529&PID_0001&REV_0325"},
      {kSerial, "USB/VID_0529&PID_0001&REV_0325", "USB/VID_0529&PID_0001&REV_0325"},
      {kSerial, "USB/VID_0001&PID_0002&REV_0003&SN_S1/USBPORT/2:4", "USB/VID_0001&PID_0002&REV_0003"},
      {kElse, "USB/VID_0001&PID_0002&REV_0003&SN_S1/USBPORT/2:4", "USB/VID_0001&PID_0002&REV_0003&SN_/USBPORT/2:4"},
      {kBoth, "USB/VID_0001&PID_0002&REV_0003&SN_S1/USBPORT/2:4", "USB/VID_0001&PID_0002&REV_0003&SN_/USBPORT/2:4"},
      {kBoth, "USB/VID_0001&PID_0002&REV_0003&SN_S1", "USB/VID_0001&PID_0002&REV_0003"},
      // Upper-case digits come back in the canonical lower case.
      {kSerial, "USB/VID_0A5C&PID_21E8&REV_0112&SN_X", "USB/VID_0a5c&PID_21e8&REV_0112"},
      {kSerial, "COM/COM3", "COM/COM3"},
      {kBoth, "", ""},
      // Ids that do not spell all three numbers are keys of their own.
      {kSerial, "USB/garbage", "USB/garbage"},
      {kSerial, "USB/VID_0001&PID_0002", "USB/VID_0001&PID_0002"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(DeviceIdWithoutSerial(c.mode, c.id), c.expected);
  }
}

}  // namespace
}  // namespace tarvo::USB
