#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gui/windows/usb_tree/DeviceInfo.h"
#include "platform/ui/canvas/Color.h"

// What the invitations row of one device shows, worked out from the model
// without a window: its lines (invitations first, then the other online
// computers of the own account, numbered together), the empty line, the
// e-mail line and the action buttons; the line menu's entries; and the
// checks an address passes before an invitation is sent.
namespace tarvo::gui {

class CModel;

struct InviteLine {
  std::u16string name;
  unsigned image = 0;
  bool bold = true;
  platform::ui::ColorRef name_color = 0;
  std::u16string status;  // empty: no status label
  platform::ui::ColorRef status_color = 0;
  bool line_button = false;
  // An invitation's id, or else the computer's node id.
  std::string invite_id;
  std::u16string node_id;
  std::string email;  // UTF-8, of an invitation
  bool deleted = false;
};

// Bar buttons by command id.
enum InvitesCommand : int {
  kHideInvites = 1,
  kSendInvite = 2,
  kStartSharing = 4,
  kStopSharing = 5,
  kDisconnect = 6,
  kRemoveFromList = 7,
  kConnect = 8,
  kDecline = 9,
  kLineButtonFirst = 1000,
  kMenuDisconnectFirst = 10000,
  kMenuResendFirst = 11000,
  kMenuRemoveFirst = 12000,
};

struct InvitesContent {
  bool found = false;
  bool local = false;
  std::u16string summary;  // local devices: "%d invited, %d online"
  std::vector<InviteLine> lines;
  size_t invite_lines = 0;
  bool has_empty_line = false;
  InviteLine empty_line;
  bool email_line = false;      // local devices
  bool email_enabled = false;   // sharing allowed
  std::vector<int> buttons;     // in order
};

// `edit_text` is the address in the row's edit as far as it still matters.
InvitesContent BuildInvitesContent(const CModel& model, const std::u16string& device_id);

struct LineMenu {
  bool disconnect = false;
  bool resend = false;
  bool remove = false;
};
LineMenu MenuForLine(const IBaseDeviceInfo& device, const InviteLine& line);

// 0 when an invitation to `address` may be sent; else the string id of the
// refusal (a wrong address, the own account, an address already invited or
// listed). `listed` holds the addresses already there (UTF-8).
int CheckInviteAddress(const std::string& address, const std::u16string& account_email,
                       const std::vector<std::string>& listed);

}  // namespace tarvo::gui
