#pragma once

#include <cstdint>
#include <string>

// USB device ids: the text that names a shared USB device everywhere in the
// system (device lists, the user's per-device settings, connection
// parameters). "USB/VID_xxxx&PID_xxxx&REV_xxxx", then "&SN_" and a suffix
// whose form the machine setting "id_usb_suffix" chooses once per process.
// Every function here is pure but for that one process-wide mode, and may be
// called from any thread.
namespace tarvo::USB {

enum class IdSuffixMode : int {
  kSerial = 0,              // the serial; no suffix without one
  kSerialElseLocation = 1,  // the serial, else "/" + the location
  kSerialAndLocation = 2,   // the serial, then "/" + the location when there is one
};

// Reads "id_usb_suffix" (0 when absent; values other than 1 and 2 mean 0) the
// first time it runs in the process; later calls change nothing, so a new
// setting takes effect at the next start.
void LoadIdSuffixMode();
// The process's mode, read first if it was not yet.
IdSuffixMode CurrentIdSuffixMode();

// The id of a device in the process's mode. The serial and the location are
// each cut to their first 255 bytes.
std::string MakeDeviceId(uint16_t vendor_id, uint16_t product_id, uint16_t revision, const std::string& serial,
                         const std::string& location);
std::string MakeDeviceId(IdSuffixMode mode, uint16_t vendor_id, uint16_t product_id, uint16_t revision,
                         const std::string& serial, const std::string& location);

// False, with every output untouched, when `id` does not start with "USB/".
// Otherwise true: the numbers the id spells are assigned (numbers a malformed
// id does not reach keep their values); `serial` gets the suffix up to the
// first white space (at most 255 characters) and `port` the location part
// ("USBPORT..."), which is cut from the serial; both are emptied when absent.
bool ParseDeviceId(const std::string& id, uint16_t& vendor_id, uint16_t& product_id, uint16_t& revision,
                   std::string& serial, std::string& port);

// The id made again without its serial, keeping a location part where the
// mode writes one: the key under which per-device entries survive a device
// that reports another serial. Ids that are not USB ids, and USB ids that do
// not spell all three numbers, come back unchanged.
std::string DeviceIdWithoutSerial(const std::string& id);
std::string DeviceIdWithoutSerial(IdSuffixMode mode, const std::string& id);

}  // namespace tarvo::USB
