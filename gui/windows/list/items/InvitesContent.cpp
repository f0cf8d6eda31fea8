/*
 * Works out what a device's invitations row shows and offers, as plain data without any window.
 * BuildInvitesContent looks the device up in the model's node tree and fills the lines, the email
 * field's state and the buttons, depending on whether the device is local and whether it belongs
 * to the own account. MenuForLine later takes one of those lines and finds its menu commands,
 * telling the kinds of line apart by invite_id. CheckInviteAddress tests a new address before it
 * is invited.
 */
#include "gui/windows/list/items/InvitesContent.h"

#include <initializer_list>

#include "common/Core/Tools.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/list/items/RowTexts.h"
#include "gui/windows/model/Model.h"
#include "gui/windows/utils/InputChecks.h"

namespace tarvo::gui {

namespace {
constexpr unsigned kPersonIdle = 1124;
constexpr unsigned kPersonRejected = 1125;
constexpr unsigned kPersonConnected = 1126;
constexpr unsigned kPersonNone = 1127;
constexpr platform::ui::ColorRef kDeletedGrey = 0xABABAB;
constexpr platform::ui::ColorRef kStatusGrey = 0x938E8E;
constexpr platform::ui::ColorRef kOwnStatusGrey = 0x9C9C9C;

std::u16string Wide(const std::string& text) { return Core::Tools::Utf8StringToUtf16(text); }

// Each "%d" of a translated text in turn gets the next number; the text is
// never used as a format, so a translation cannot make it read more.
std::u16string FillNumbers(const std::u16string& text, std::initializer_list<int> numbers) {
  std::u16string filled;
  auto next = numbers.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    // "%d of %d" with 2 and 3 becomes "2 of 3". A "%d" beyond the last number stays as text, and
    // numbers left over are dropped.
    if (text[i] == u'%' && i + 1 < text.size() && text[i + 1] == u'd' && next != numbers.end()) {
      filled += Wide(std::to_string(*next++));
      ++i;
    } else {
      filled += text[i];
    }
  }
  return filled;
}

bool IsActiveFor(const IBaseDeviceInfo& device) {
  for (const auto& [id, connection] : device.connections) {
    if (connection.IsActive()) return true;
  }
  return false;
}
}  // namespace

InvitesContent BuildInvitesContent(const CModel& model, const std::u16string& device_id) {
  InvitesContent content;
  const auto tree = model.GetNodeTree();
  const auto device = tree ? ToBaseDeviceInfo(tree->GetDevice(device_id)) : nullptr;
  // Without a tree or device the content goes back with found still unset. Past this line tree is
  // known to be non-null, which the code below relies on.
  if (!device) return content;
  content.found = true;
  content.local = device->isLocal;
  if (device->isLocal) {
    // The first "%d" gets the invitations and the second the connections, so a translation has to
    // keep that order.
    content.summary = FillNumbers(TranslateId(IDS_ACCESS_SUMMARY),
                                  {static_cast<int>(device->invites.size()), static_cast<int>(device->connections.size())});
  }
  std::u16string owner;
  if (!device->isOwnAccount) {
    if (const auto node = tree->GetSubtree(device->nodeId)) owner = node->email;
  }

  // A remote device of the own account gets no invitation lines; it shows the single line made
  // further down.
  if (device->isLocal || !device->isOwnAccount) {
    for (const auto& [invite_id, invite] : device->invites) {
      const auto& [email, status] = invite;
      InviteLine line;
      line.invite_id = invite_id;
      line.email = email;
      line.deleted = status == "deleted";
      // On an own device the line stands for the invited person, on someone else's for the owner,
      // whose email stays empty if the node is not in the tree. The same name is then matched
      // against the connections' clientEmail.
      const std::u16string name = device->isOwnAccount ? Wide(email) : owner;
      int connected = 0;
      const IBaseDeviceInfo::ConnectionInfo* last = nullptr;
      for (const auto& [id, connection] : device->connections) {
        if (connection.clientEmail == name) {
          ++connected;
          last = &connection;
        }
      }
      // A connection outranks deletion for the image, but the status below tests deletion first. A
      // deleted invitation with one connection thus shows the connected image beside the rejected
      // text.
      line.image = connected > 0 ? kPersonConnected : line.deleted ? kPersonRejected : kPersonIdle;
      line.name = device->isLocal ? name : name + u" (owner)";
      line.name_color = line.deleted ? kDeletedGrey : 0;
      if (device->isLocal) {
        line.status_color = line.deleted ? kDeletedGrey : kStatusGrey;
        if (line.deleted) {
          line.status = TranslateId(IDS_STATUS_REJECTED);
        } else if (connected == 1) {
          // Exactly one match means last is set, so it can be dereferenced here.
          line.status = ConnectionPrefix(*last) + TranslateId(IDS_STATUS_CONNECTED);
        } else if (connected > 1) {
          line.status = FillNumbers(u"%d nodes connected", {connected});
        } else {
          line.status = TranslateId(IDS_STATUS_PENDING);
        }
        line.line_button = true;
      }
      content.lines.push_back(line);
    }
  }
  // Invitations come first in lines, so this count is also the index where the lines of own nodes
  // begin.
  content.invite_lines = content.lines.size();

  if (device->isLocal) {
    for (const std::u16string& id : tree->GetSortedNodeIds()) {
      const auto node = tree->GetSubtree(id);
      // Only nodes of the own account that are online get a line, whether or not they use the
      // device.
      if (!node || !model.IsOwnAccountNode(id) || !node->IsOnline()) continue;
      InviteLine line;
      line.node_id = id;
      const IBaseDeviceInfo::ConnectionInfo* used = nullptr;
      for (const auto& [connection_id, connection] : device->connections) {
        // If a node holds several connections, the last one in the map's order supplies the
        // status.
        if (connection.clientNodeId == id) used = &connection;
      }
      line.image = used ? kPersonConnected : kPersonIdle;
      line.name = u"You from '" + node->GetName() + u"'";
      if (used) {
        line.status = ConnectionPrefix(*used) + TranslateId(IDS_STATUS_CONNECTED);
        line.status_color = kOwnStatusGrey;
      }
      line.line_button = true;
      content.lines.push_back(line);
    }
  }

  // Someone else's device without invitations gets no substitute line. An own remote device shows
  // its node's name in bold, a local one the plain note.
  if (device->isOwnAccount && content.lines.empty()) {
    content.has_empty_line = true;
    content.empty_line.image = device->isLocal ? kPersonNone : kPersonIdle;
    content.empty_line.name = device->isLocal ? u"No connections yet" : model.GetNodeName(device->nodeId, true);
    content.empty_line.bold = !device->isLocal;
  }

  content.email_line = device->isLocal;
  // The field is there for each local device but accepts input only while the device is shared.
  content.email_enabled = device->isLocal && device->access;

  const bool active = IsActiveFor(*device);
  if (device->isLocal) {
    if (device->access) {
      content.buttons = {kStopSharing};
    } else {
      content.buttons = {kStartSharing, kRemoveFromList};
    }
  } else if (device->isOwnAccount || active) {
    content.buttons = {active ? kDisconnect : kConnect};
  } else if (IsInviteAccepted(device.get())) {
    content.buttons = {kConnect, kDecline};
  }
  return content;
}

// A line with an invite_id is matched by the connection's email, converted to UTF-8 because the
// line stores it so; a line without one is matched by node_id. One match is enough for
// disconnecting. Lines of own nodes can be neither resent nor removed, and resending needs a
// deleted invitation.
LineMenu MenuForLine(const IBaseDeviceInfo& device, const InviteLine& line) {
  LineMenu menu;
  const bool invitation = !line.invite_id.empty();
  for (const auto& [id, connection] : device.connections) {
    if (invitation ? Core::Tools::Utf16StringToUtf8(connection.clientEmail) == line.email
                   : connection.clientNodeId == line.node_id) {
      menu.disconnect = true;
    }
  }
  menu.resend = invitation && line.deleted;
  menu.remove = invitation;
  return menu;
}

// Returns the string id of the first error found, or 0 if the address can be invited. The format
// is tested first, then the own account, then the addresses already listed.
int CheckInviteAddress(const std::string& address, const std::u16string& account_email,
                       const std::vector<std::string>& listed) {
  if (!IsValidEmail(address)) return IDS_ERR_WRONG_EMAIL;
  if (Wide(address) == account_email) return IDS_ERR_INVITE_TO_MYSELF;
  for (const std::string& existing : listed) {
    if (existing == address) return IDS_INVITE_DUPLICATE_SENT;
  }
  return 0;
}

}  // namespace tarvo::gui
