/*
 * Draws the shared message layout and lets each derived page supply its image, strings and extra
 * controls. SetContent only stores what CreateChildren later reads, so it has to run first: two
 * pages call it in their constructor, the one with the busy check at the start of its own
 * CreateChildren. Layout runs again after the derived page has added its controls. Clicks arrive
 * as command messages; the contact link is handled in the base class and other ids go to
 * OnCommand.
 */
#include "gui/windows/view/ErrorPages.h"

#include "common/Core/Config/Config.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/utils/Launch.h"
#include "platform/text/Unicode.h"

namespace ui = platform::ui;

namespace {

constexpr unsigned kErrorImage = 1156;

// The maker's web addresses: settings of the machine.
std::u16string WebAddress(const char* setting, const char* fallback) {
  // Read at each call, so a click uses the setting's value at that moment.
  return platform::text::Utf8ToUtf16(tarvo::Core::Config::GetUtf8(setting, fallback));
}

}  // namespace

// Only the width grows with the caption; the height is the minimum's as given.
CSize CalcButtonSize(const std::u16string& caption, CSize minimum) {
  return {CalcButtonWidth(caption, GetODButtonFontHeight(), minimum.cx), minimum.cy};
}

CBaseErrorPage::CBaseErrorPage(std::function<std::u16string()> contacts_url)
    : contacts_url_(std::move(contacts_url)) {
  SetBackgroundColor(kBackground);
}

void CBaseErrorPage::Show() {
  ShowWindow(true);
  SetMenuPanelVisible(true);
}

void CBaseErrorPage::Hide() {
  SetMenuPanelVisible(false);
  ShowWindow(false);
}

bool CBaseErrorPage::CreatePage(ui::Wnd* parent) { return CreatePageWindow(parent, u"BaseErrorPage"); }

void CBaseErrorPage::SetContent(unsigned image, std::u16string title, std::u16string text) {
  image_ = image;
  title_.SetText(std::move(title));
  text_.SetText(std::move(text));
}

void CBaseErrorPage::CreateChildren() {
  icon_.SetImageById(image_);
  icon_.SetBackgroundColor(GetBackgroundColor());
  icon_.Create({0, 0}, this);
  title_.SetFont(ScaleY(17), false, false);
  title_.SetBackgroundColor(GetBackgroundColor());
  title_.SetTextColor(kTextColor);
  title_.Create({0, 0}, this);
  text_font_.Create(ScaleY(13), false, false);
  text_.SetFont(text_font_);
  text_.SetAlignment(1);
  text_.SetSize(ScaledSize(248, 200));
  text_.SetTextColor(kTextColor);
  link_.SetBackgroundColor(GetBackgroundColor());
  link_.Create(TranslateId(IDSP_LINK_CONTACT_SUPPORT), {0, 0}, this, kContactSupportId);
  // This first pass gives the text its position, which CreateMoreChildren may read to place
  // controls below it; the second pass then places those controls too.
  LayoutChildren();
  CreateMoreChildren();
  LayoutChildren();
  Invalidate();
}

void CBaseErrorPage::LayoutChildren() {
  // Only the link depends on the window's height. At 100 % in a 360 wide window the 248 wide text
  // box starts at x = (360 - 248) / 2 = 56.
  const int w = size_.cx;
  icon_.SetPosition({(w - icon_.GetSize().cx) / 2, ScaleY(120)});
  title_.SetPosition({(w - title_.GetSize().cx) / 2, icon_.GetBottom() + ScaleY(24)});
  text_.SetPosition({(w - text_.GetSize().cx) / 2, title_.GetBottom() + ScaleY(8)});
  const CSize link = link_.GetSize();
  link_.SetPosition({(w - link.cx) / 2, size_.cy - ScaleY(30) - link.cy});
}

void CBaseErrorPage::DrawContent(ui::Canvas& canvas) { text_.Draw(canvas); }

ui::LRESULT CBaseErrorPage::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  if (message == ui::msg::kCommand && ui::CommandId(w) == kContactSupportId) {
    // Both a missing callback and an empty answer lead to the configured address.
    const std::u16string address = contacts_url_ ? contacts_url_() : std::u16string();
    OpenUrl(!address.empty() ? address : WebAddress("support_url", "https://www.velmora.net/contacts/"));
    return 0;
  }
  if (message == ui::msg::kCommand) OnCommand(ui::CommandId(w));
  return CBasePage::WindowProc(message, w, l);
}

CNoServicePage::CNoServicePage(std::function<bool()> is_service_busy, std::function<std::u16string()> contacts_url)
    : CBaseErrorPage(std::move(contacts_url)), is_service_busy_(std::move(is_service_busy)) {}

void CNoServicePage::CreateChildren() {
  // Must precede the base call, which copies the image id into the icon. The callback is called
  // untested, so it must be set.
  SetContent(kErrorImage, TranslateId(IDSP_NO_SERVICE_TITLE),
             TranslateId(is_service_busy_() ? IDSP_SERVICE_BUSY_TEXT : IDSP_NO_SERVICE_TEXT));
  CBaseErrorPage::CreateChildren();
}

COfflinePage::COfflinePage(std::function<std::u16string()> contacts_url) : CBaseErrorPage(std::move(contacts_url)) {
  SetContent(kErrorImage, TranslateId(IDSP_OFFLINE_TITLE), TranslateId(IDSP_OFFLINE_TEXT));
}

CRequiredSoftwareUpgradePage::CRequiredSoftwareUpgradePage(std::function<std::u16string()> contacts_url)
    : CBaseErrorPage(std::move(contacts_url)) {
  SetContent(kErrorImage, TranslateId(IDSP_SOFTWARE_OUTDATED), TranslateId(IDSP_PLEASE_DOWNLOAD));
}

void CRequiredSoftwareUpgradePage::CreateMoreChildren() {
  // Below the text as far as it reaches, not below its box.
  const CSize needed = Text().CalcTextSize(Text().GetText(), Text().GetSize().cx, Text().GetSize().cy);
  // At 100 %, text starting at y = 250 and 34 high puts the button at 250 + 34 + 40 = 324,
  // although the text box itself reaches down to 450.
  button_y_ = Text().GetPosition().y + needed.cy + ScaleY(40);
  const std::u16string caption = TranslateId(IDSP_BTN_DOWNLOAD);
  const CSize size = CalcButtonSize(caption, ScaledSize(120, 30));
  // The x of 0 is provisional; the layout pass that follows centres the button.
  button_.Create(caption, {0, button_y_, size.cx, button_y_ + size.cy}, this, kDownloadId);
}

void CRequiredSoftwareUpgradePage::LayoutChildren() {
  CBaseErrorPage::LayoutChildren();
  // The first layout pass runs before the button is made.
  if (!button_.Exists()) return;
  const int width = button_.GetWindowRect().Width();
  // The flags make the null window and the zero size ignored, so only the position changes.
  button_.SetWindowPos(nullptr, (size_.cx - width) / 2, button_y_, 0, 0, ui::swp::kNoSize | ui::swp::kNoZOrder);
}

void CRequiredSoftwareUpgradePage::OnCommand(unsigned id) {
  if (id == kDownloadId) OpenUrl(WebAddress("download_url", "https://www.velmora.net/download/"));
}
