/*
 * Fills in two error dialogs on top of a shared base: each CreateChildren runs the base version
 * first, then sets caption, title and message, adds the two buttons and lays everything out last.
 * The first button of both opens a web page built from the site address, unless the banned-login
 * dialog was given its own contacts URL.
 */
#include "gui/windows/dialogs/CustomErrorDialog.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "platform/text/Unicode.h"

namespace tarvo::gui {
namespace {

std::vector<ErrorDialogButton> LinkAndOk(int link_caption) {
  return {{TranslateId(link_caption), false, platform::ui::id::kOk},
          {TranslateId(IDSD_BTN_OK), false, platform::ui::id::kCancel}};
}

}  // namespace

void CNoDriverErrorDialog::CreateChildren() {
  CCustomErrorDialog::CreateChildren();
  SetCaption(TranslateId(IDSD_ERROR_CAPTION));
  SetTitle(TranslateId(IDSD_NO_DRIVER_TITLE));
  int text_id = 0;
  if (remote) {
    text_id = usb ? IDSD_NO_DRIVER_USB_REMOTE : IDSD_NO_DRIVER_SERIAL_REMOTE;
  } else {
    text_id = usb ? IDSD_NO_DRIVER_USB_LOCAL : IDSD_NO_DRIVER_SERIAL_LOCAL;
  }
  std::u16string text = TranslateId(text_id);
  std::u16string name;
  if (!node_name.empty()) {
    name = TranslateId(IDSD_REMOTE_NODE_NAME);
    ReplacePlaceholder(name, u"{name}", node_name);
  }
  // Both templates use {name}: the node phrase is completed first, then put into the message. With
  // no node name the phrase stays empty and the marker simply disappears.
  ReplacePlaceholder(text, u"{name}", name);
  SetMessage(text);
  CreateButtons(LinkAndOk(IDSD_BTN_HELP));
  LayoutChildren();
}

void CNoDriverErrorDialog::OnButton1() { OpenUrl(platform::text::Utf8ToUtf16(site + "/wiki/user-guides/")); }

void CLoginBannedErrorDialog::CreateChildren() {
  CCustomErrorDialog::CreateChildren();
  SetCaption(TranslateId(IDSD_ERROR_CAPTION));
  SetTitle(TranslateId(IDSD_LOGIN_FAILED_TITLE));
  SetMessage(TranslateId(IDSD_LOGIN_FAILED_TEXT));
  CreateButtons(LinkAndOk(IDSD_BTN_CONTACT_US));
  LayoutChildren();
}

void CLoginBannedErrorDialog::OnButton1() {
  OpenUrl(contacts_url.empty() ? platform::text::Utf8ToUtf16(site + "/contacts/") : contacts_url);
}

}  // namespace tarvo::gui
