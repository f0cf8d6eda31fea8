/*
 * Writes USB device ids and takes them apart again, so that the text alone carries the numbers,
 * the serial and the location. ScanDeviceId does the reading for both ParseDeviceId and
 * DeviceIdWithoutSerial, and the latter feeds the parts back into MakeDeviceId. The overloads
 * without a mode argument take the process-wide one from CurrentIdSuffixMode; the others depend on
 * their arguments alone.
 */
#include "tolmusb/deviceid/UsbDeviceId.h"

#include <cstdio>

namespace tarvo::USB {
namespace {

constexpr char kPrefix[] = "USB/";
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
constexpr size_t kMaxPartLength = 255;
constexpr char kPortMarker[] = "/USBPORT";

std::string SuffixOf(IdSuffixMode mode, const std::string& serial, const std::string& location) {
  const std::string cut_serial = serial.substr(0, kMaxPartLength);
  const std::string cut_location = location.substr(0, kMaxPartLength);
  switch (mode) {
    case IdSuffixMode::kSerial:
      return cut_serial;
    case IdSuffixMode::kSerialElseLocation:
      // The leading slash stands where a serial would end, so the scan finds "/USBPORT" and leaves
      // the serial empty.
      if (!cut_serial.empty() || cut_location.empty()) return cut_serial;
      return "/" + cut_location;
    case IdSuffixMode::kSerialAndLocation:
      return cut_location.empty() ? cut_serial : cut_serial + "/" + cut_location;
  }
  return cut_serial;
}

// The numbers the scan reached (0 to 3) go to the outputs; -1 for an id of
// another kind.
int ScanDeviceId(const std::string& id, uint16_t& vendor_id, uint16_t& product_id, uint16_t& revision,
                 std::string& serial, std::string& port) {
  if (id.compare(0, kPrefixLength, kPrefix) != 0) return -1;
  // Seeded from the outputs, so a number the scan does not reach is written back unchanged.
  unsigned short numbers[3] = {vendor_id, product_id, revision};
  char scanned_serial[kMaxPartLength + 1] = "";
  const int fields = std::sscanf(id.c_str() + kPrefixLength, "VID_%4hx&PID_%4hx&REV_%4hx&SN_%255s", &numbers[0],
                                 &numbers[1], &numbers[2], scanned_serial);
  // sscanf gives EOF (-1) for a bare "USB/" and 4 when a serial was read too; both are brought
  // into 0 to 3.
  const int numbers_reached = fields < 0 ? 0 : (fields > 3 ? 3 : fields);
  vendor_id = numbers[0];
  product_id = numbers[1];
  revision = numbers[2];
  serial = scanned_serial;
  port.clear();
  // The scan takes the location as part of the serial: "S1/USBPORT/2:4" has the marker at 2, so
  // the port starts at 3 and the serial shrinks to "S1".
  if (const std::string::size_type marker = serial.find(kPortMarker); marker != std::string::npos) {
    port = serial.substr(marker + 1);
    serial.resize(marker);
  }
  return numbers_reached;
}

}  // namespace

std::string MakeDeviceId(IdSuffixMode mode, uint16_t vendor_id, uint16_t product_id, uint16_t revision,
                         const std::string& serial, const std::string& location) {
  // Room for 26 characters and the terminator; a 16-bit value never needs more than four hex
  // digits.
  char numbers[sizeof("VID_ffff&PID_ffff&REV_ffff")];
  std::snprintf(numbers, sizeof(numbers), "VID_%04x&PID_%04x&REV_%04x", static_cast<unsigned>(vendor_id),
                static_cast<unsigned>(product_id), static_cast<unsigned>(revision));
  std::string id = std::string(kPrefix) + numbers;
  const std::string suffix = SuffixOf(mode, serial, location);
  if (!suffix.empty()) id += "&SN_" + suffix;
  return id;
}

std::string MakeDeviceId(uint16_t vendor_id, uint16_t product_id, uint16_t revision, const std::string& serial,
                         const std::string& location) {
  return MakeDeviceId(CurrentIdSuffixMode(), vendor_id, product_id, revision, serial, location);
}

bool ParseDeviceId(const std::string& id, uint16_t& vendor_id, uint16_t& product_id, uint16_t& revision,
                   std::string& serial, std::string& port) {
  return ScanDeviceId(id, vendor_id, product_id, revision, serial, port) >= 0;
}

std::string DeviceIdWithoutSerial(IdSuffixMode mode, const std::string& id) {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint16_t revision = 0;
  std::string serial;
  std::string port;
  // Rebuilding a malformed id from the numbers it lacks would give several
  // different ids one key, and their entries would overwrite each other.
  if (ScanDeviceId(id, vendor_id, product_id, revision, serial, port) < 3) return id;
  return MakeDeviceId(mode, vendor_id, product_id, revision, std::string(), port);
}

std::string DeviceIdWithoutSerial(const std::string& id) {
  // Ids of another kind leave here before the mode is asked for, so they never cause a read of the
  // setting.
  if (id.compare(0, kPrefixLength, kPrefix) != 0) return id;
  return DeviceIdWithoutSerial(CurrentIdSuffixMode(), id);
}

}  // namespace tarvo::USB
