#pragma once

#include <cstdint>
#include <string>

#include "gui/windows/usb_tree/DeviceInfo.h"
#include "platform/ui/canvas/Color.h"

// What the rows show, as functions of their records: the device status
// line, the node header's status, connection prefixes, USB class captions
// and icons. No window needed.
namespace tarvo::gui {

struct DeviceStatusLine {
  int string_id = -1;      // of the status text; -1: none
  std::u16string prefix;   // "[R] " or "[U] " of the first connection
  platform::ui::ColorRef color = 0;
  bool active = false;     // the status icon shows

  std::u16string Text() const;
};

// The status line of a device row.
DeviceStatusLine DeviceStatusOf(const IBaseDeviceInfo& device);

// "[R] " for a relayed connection, else "[U] " for UDP, else empty.
std::u16string ConnectionPrefix(const IBaseDeviceInfo::ConnectionInfo& connection);

// The header row's status ("(3 devices)", "(offline)", ...); the count is
// the invite count when not -1, else the device count.
std::u16string HeaderStatusText(const CSpecialInfoHeader& header, int invite_count = -1);

// The translated caption of a USB class (empty for classes without one).
std::u16string UsbClassCaption(uint8_t usb_class, uint8_t sub_class, uint8_t protocol);
// The device-class icon: the large image id, or the small one (16 less).
unsigned DeviceClassImage(uint8_t usb_class, uint8_t sub_class, uint8_t protocol, bool small);

}  // namespace tarvo::gui
