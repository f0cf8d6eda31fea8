/*
 * Shows an icon, a title, a text and a login button in one centred column, and reports a click on
 * the button as a page event without parameters. Showing and hiding the page also switches the
 * container's menu panel, which is looked up through a callback each time and not stored.
 */
#include "gui/windows/login/LoginStubPage.h"

#include "common/Core/Logging.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/view/ErrorPages.h"
#include "gui/windows/login/PageEventOut.h"

namespace ui = platform::ui;

CLoginVelmoraStubPage::CLoginVelmoraStubPage(std::function<CMenuPanel*()> menu_panel)
    : menu_panel_(std::move(menu_panel)) {
  // Gives the layout a width to centre in before the page is sized from outside.
  size_ = ScaledSize(360, 480);
}

bool CLoginVelmoraStubPage::CreatePage(ui::Wnd* parent) {
  TARVO_LOGGER(logger);
  logger.Debug("Velmora login stub: create page");
  return CreatePageWindow(parent, u"LoginVelmoraStubPage");
}

// Does nothing when the callback is empty or returns null, so a container without a panel needs no
// special case.
void CLoginVelmoraStubPage::SetMenuPanelVisible(bool visible) {
  if (CMenuPanel* panel = menu_panel_ ? menu_panel_() : nullptr) panel->SetVisible(visible);
}

void CLoginVelmoraStubPage::Show() {
  CBasePage::Show();
  SetMenuPanelVisible(true);
}

// Mirrors Show: the panel goes before the page, as it came after it.
void CLoginVelmoraStubPage::Hide() {
  SetMenuPanelVisible(false);
  CBasePage::Hide();
}

void CLoginVelmoraStubPage::CreateChildren() {
  SetBackgroundColor(kBackground);
  icon_.SetImageById(kIcon);
  icon_.SetBackgroundColor(kBackground);
  icon_.Create({0, 0}, this);
  title_.SetText(TranslateId(IDSP_LOGIN_STUB_TITLE));
  title_.SetFont(ScaleY(17), false, false);
  title_.SetTextColor(kTextColor);
  title_.SetBackgroundColor(kBackground);
  title_.Create({0, 0}, this);
  text_.SetText(TranslateId(IDSP_LOGIN_STUB_TEXT));
  text_.SetFont(ScaleY(13), false, false);
  text_.SetBackgroundColor(kBackground);
  text_.SetTextColor(kTextColor);
  text_.SetSize(ScaledSize(250, 60));
  text_.SetFormat(true, true, false);
  text_.Create({0, 0}, this);
  // Has to precede LayoutChildren, because the button is placed under the text's final bottom
  // edge.
  text_.FitToText();
  const std::u16string caption = TranslateId(IDSP_BTN_LOGIN);
  const CSize button = CalcButtonSize(caption, ScaledSize(116, 32));
  button_.Create(caption, {0, 0, button.cx, button.cy}, this, kLoginId);
  LayoutChildren();
}

// Runs from top to bottom, each control using the one above. An icon 100 wide in a page of 360
// starts at x = 130.
void CLoginVelmoraStubPage::LayoutChildren() {
  const int w = size_.cx;
  icon_.SetPosition({(w - icon_.GetSize().cx) / 2, ScaleY(108)});
  title_.SetPosition({(w - title_.GetSize().cx) / 2, icon_.GetBottom() + ScaleY(20)});
  text_.SetPosition({(w - text_.GetSize().cx) / 2, title_.GetBottom() + ScaleY(8)});
  button_.SetPosition({(w - button_.GetSize().cx) / 2, text_.GetBottom() + ScaleY(20)});
}

ui::LRESULT CLoginVelmoraStubPage::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  if (message == ui::msg::kCommand && ui::CommandId(w) == kLoginId &&
      ui::CommandCode(w) == ui::notify::kButtonClicked) {
    // kLoginId is both the button's id and the event's code.
    SendEventOfPage(*this, kPageId, kLoginId, nullptr);
    return 0;
  }
  return CBasePage::WindowProc(message, w, l);
}
