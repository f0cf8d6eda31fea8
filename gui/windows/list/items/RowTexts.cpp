/*
 * Turns device, header and USB class data into the texts, colours and icon numbers of the rows.
 * DeviceStatusOf picks a string id by a fixed precedence, and the text is translated only when
 * DeviceStatusLine::Text is called. The functions keep no state, so a caller asks again after a
 * record changes.
 */
#include "gui/windows/list/items/RowTexts.h"

#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"

namespace tarvo::gui {

namespace {
// ColorRef holds red in the lowest byte: 0x0000FF is pure red, and 0xF1B921 is red 0x21, green
// 0xB9, blue 0xF1.
constexpr platform::ui::ColorRef kSharingBlue = 0xF1B921;
constexpr platform::ui::ColorRef kGrey = 0x938E8E;
constexpr platform::ui::ColorRef kRed = 0x0000FF;
constexpr platform::ui::ColorRef kConnectedPurple = 0xDF1D75;

// One active connection is enough, wherever it stands in the container; with no connections the
// result is false.
bool IsConnected(const IBaseDeviceInfo& device) {
  for (const auto& [id, connection] : device.connections) {
    if (connection.IsActive()) return true;
  }
  return false;
}
}  // namespace

std::u16string DeviceStatusLine::Text() const { return string_id < 0 ? prefix : prefix + TranslateId(string_id); }

std::u16string ConnectionPrefix(const IBaseDeviceInfo::ConnectionInfo& connection) {
  if (!connection.redirectorId.empty()) return u"[R] ";
  if (connection.isUdp) return u"[U] ";
  return {};
}

DeviceStatusLine DeviceStatusOf(const IBaseDeviceInfo& device) {
  DeviceStatusLine line;
  const bool available = device.access != 0;
  const bool connected = IsConnected(device);
  // A local device is settled by its access value alone; its connections do not affect the line.
  if (device.isLocal) {
    line.active = available;
    line.string_id = available ? IDSP_DEV_LOCAL_STATUS_SHARING : IDSP_DEV_LOCAL_STATUS_WAITING;
    line.color = available ? kSharingBlue : kGrey;
    return line;
  }
  line.active = connected;
  // This is tested before the connections, so the busy text wins over any connection status, while
  // the active flag set above stays as it is.
  if (available && !device.multiconnect) {
    line.string_id = IDSP_DEV_REMOTE_STATUS_BUSY;
    line.color = kRed;
    return line;
  }
  line.color = connected ? kConnectedPurple : kGrey;
  // The text follows the first connection, but the colour and the active flag follow all of them:
  // a first one that is "connecting" beside a second, active one gives the connecting text in
  // purple.
  if (!device.connections.empty()) {
    const auto& first = device.connections.begin()->second;
    const std::string& status = first.status;
    const int id = status == "sharing"         ? IDSP_DEV_REMOTE_CONN_STATUS_WAITING_DEV
                   : status == "reconnecting"  ? IDSP_DEV_CONN_STATUS_RECONNECTING
                   : status == "connecting"    ? IDSP_DEV_REMOTE_CONN_STATUS_CONNECTING
                   : status == "disconnecting" ? IDSP_DEV_CONN_STATUS_DISCONNECTING
                   : status == "aborted"       ? IDSP_DEV_CONN_STATUS_DISCONNECTED
                   : connected                 ? IDSP_DEV_STATUS_CONNECTED
                                               : -1;
    if (id >= 0) {
      line.prefix = ConnectionPrefix(first);
      line.string_id = id;
      return line;
    }
  }
  line.string_id = IDSP_DEV_REMOTE_STATUS_AVAILABLE;
  return line;
}

std::u16string HeaderStatusText(const CSpecialInfoHeader& header, int invite_count) {
  // Only -1 means that no invite count was given; 0 is a real count and is not replaced by the
  // device count.
  const int count = invite_count != -1 ? invite_count : header.deviceCount;
  std::u16string status;
  // An e-mail on the header selects the invite wording even for a count of 0, whereas the device
  // wording needs at least one device; otherwise the text tells online from offline.
  if (!header.email.empty()) {
    status = TranslatePluralId(count, IDSP_NODE_STATUS_INVITES_1, IDSP_NODE_STATUS_INVITES_2);
  } else if (count > 0) {
    status = TranslatePluralId(count, IDSP_NODE_STATUS_DEVICES_1, IDSP_NODE_STATUS_DEVICES_2);
  } else {
    const bool online = header.isLocal == 1 || header.nodeState != 0;
    status = TranslateId(online ? IDSP_NODE_STATUS_NO_DEVICES : IDSP_NODE_STATUS_OFFLINE);
  }
  ReplacePlaceholderInt(status, u"{num}", count);
  return FormatPlaceholder(TranslateId(IDSP_HEADER_STATUS_TEMPLATE), "{status}", status);
}

// The subclass is left unnamed because no caption depends on it; the protocol matters only for
// class 0x03, where 1 is a keyboard and 2 a mouse.
std::u16string UsbClassCaption(uint8_t usb_class, uint8_t, uint8_t protocol) {
  int id = -1;
  switch (usb_class) {
    case 0x01: id = IDS_USBCLASS_0x01_AUDIO; break;
    case 0x02: id = IDS_USBCLASS_0x02_COMMUNICATIONS; break;
    case 0x03:
      id = protocol == 1 ? IDS_USBCLASS_0x03_HID_KEYBOARD : protocol == 2 ? IDS_USBCLASS_0x03_HID_MOUSE : IDS_USBCLASS_0x03_HID;
      break;
    case 0x05: id = IDS_USBCLASS_0x05_PHYSICAL; break;
    case 0x06: id = IDS_USBCLASS_0x06_IMAGING; break;
    case 0x07: id = IDS_USBCLASS_0x07_PRINTER; break;
    case 0x08: id = IDS_USBCLASS_0x08_MASSSTORAGE; break;
    case 0x09: id = IDS_USBCLASS_0x09_HUB; break;
    case 0x0A: id = IDS_USBCLASS_0x0A_COMMUNICATIONS; break;
    case 0x0B: id = IDS_USBCLASS_0x0B_SMARTCARD; break;
    case 0x0D: id = IDS_USBCALSS_0x0D_SECURITY; break;
    case 0x0E: id = IDS_USBCLASS_0x0E_VIDEO; break;
    case 0x0F: id = IDS_USBCLASS_0x0F_HEALTHCARE; break;
    case 0x10: id = IDS_USBCLASS_0x10_AUDIOVIDEO; break;
    case 0xDC: id = IDS_USBCLASS_0xDC_DIAGNOSTIC; break;
    case 0xE0: id = IDS_USBCLASS_0xE0_WIRELESS; break;
    default: break;
  }
  return id < 0 ? std::u16string() : TranslateId(id);
}

// Classes without a match keep the general icon 1020, and so do 0xE0 and 0xEF when their subclass
// and protocol fit no condition.
unsigned DeviceClassImage(uint8_t usb_class, uint8_t sub_class, uint8_t protocol, bool small) {
  unsigned image = 1020;
  switch (usb_class) {
    case 0x01: image = 1021; break;
    case 0x02:
    case 0x0A: image = 1022; break;
    case 0x03: image = 1023; break;
    case 0x05: image = 1024; break;
    case 0x06: image = 1025; break;
    case 0x07: image = 1026; break;
    case 0x08: image = 1027; break;
    case 0x0B: image = 1028; break;
    case 0x0D: image = 1029; break;
    case 0x0E: image = 1030; break;
    case 0x0F: image = 1031; break;
    case 0x10: image = 1032; break;
    case 0xDC: image = 1033; break;
    case 0xE0:
      if (sub_class == 1 && (protocol == 1 || protocol == 4)) image = 1034;
      if ((sub_class == 1 && protocol == 2) || (sub_class == 2 && protocol >= 1 && protocol <= 3)) image = 1035;
      break;
    case 0xEF:
      if (sub_class == 4 && protocol >= 1 && protocol <= 7) image = 1035;
      break;
    default: break;
  }
  // The large icons fill 1020 to 1035 and the small ones 1004 to 1019, so 1027 becomes 1011. A
  // large id of 1036 would map its small icon onto 1020, the large general one.
  return small ? image - 16 : image;
}

}  // namespace tarvo::gui
