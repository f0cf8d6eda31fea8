/*
 * Takes an access token, cleans and checks it, and sends it to the page flow. Text changes and
 * Enter both go through GetCleanToken and end in Submit; a bad character marks the field instead.
 * The layout centres the content by its own height, which it measures itself, keeps in
 * `content_height_` and exchanges with other pages as the "height" parameter. The help text is
 * HTML whose link comes back as a window message, as do notification links and the back controls.
 */
#include "gui/windows/login/LoginTokenPage.h"

#include <algorithm>

#include "common/Core/Config/Config.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/images/ImageCache.h"
#include "gui/windows/utils/Launch.h"
#include "gui/windows/login/PageEventOut.h"
#include "gui/windows/widgets/ControlItem.h"
#include "platform/text/Unicode.h"

namespace ui = platform::ui;

namespace {

constexpr int kColumnWidth = 300;
constexpr char16_t kUrlOpen[] = u"{url}";
constexpr char16_t kUrlClose[] = u"{/url}";

// Searching resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: it would match at every position and the loop would
// not end.
std::u16string ReplaceAll(std::u16string text, std::u16string_view from, std::u16string_view to) {
  for (size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Plain range checks keep the result independent of the locale. Every byte of a non-ASCII
// character in UTF-8 falls outside the ranges, so such characters are refused.
bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::u16string TokenHelpMarkup(const std::u16string& text) {
  const size_t open = text.find(kUrlOpen);
  const size_t close = text.find(kUrlClose);
  if (open == std::u16string::npos || close == std::u16string::npos || open > close) return text;
  // The name after "APP:" must match the one CreateChildren registers with SetAppCommands. "See
  // {url}the guide{/url}" becomes "See " and an underlined link around "the guide".
  return ReplaceAll(ReplaceAll(text, kUrlOpen, u"<u><a href=\"APP:UWM_CLICK_LEARN_MORE\">"), kUrlClose, u"</a></u>");
}

CLoginTokenPage::CLoginTokenPage(std::function<void()> open_user_guide)
    : open_user_guide_(std::move(open_user_guide)) {}

bool CLoginTokenPage::CreatePage(ui::Wnd* parent) {
  return CreatePageWindow(parent, u"LoginTokenPage");
}

void CLoginTokenPage::CreateChildren() {
  CPageWithIconTitle::CreateChildren();
  title_.SetText(TranslateId(IDSP_LOGIN_TOKEN_TITLE));
  font_.Create(ScaleY(12), false, false);

  const std::u16string help = TranslateId(IDSP_LOGIN_TOKEN_HELP_HTML);
  CMultilineText measure;
  measure.SetFont(font_);
  // The markers are replaced by blanks for measuring, so that their own letters do not add to the
  // height.
  const std::u16string plain = ReplaceAll(ReplaceAll(help, kUrlOpen, u" "), kUrlClose, u" ");
  const int height = measure.CalcTextSize(plain, ScaleX(kColumnWidth), 10000).cy + 4;
  const int line = font_.GetTextExtent(u"Ay").cy;
  // Rounds the measured height up to whole lines, at least two. With lines of 15 and a text of 30,
  // the height is 34, which gives 34 / 15 + 1 = 3 lines and a control 47 high. A font height of 0
  // would divide by zero, hence the fixed 2.
  int lines = line > 0 ? height / line + 1 : 2;
  if (lines == 1) lines = 2;
  help_size_ = {ScaleX(kColumnWidth), lines * line + 2};
  help_.SetAppCommands({{Handle(), UWM_CLICK_LEARN_MORE, 0, u"UWM_CLICK_LEARN_MORE"}});
  help_.SetFont(font_.Spec());
  help_.SetBackgroundColor(GetBackgroundColor());
  help_.SetTextColor(0x353535);
  help_.Create(this, ui::Rect::FromOriginSize(GetHelpTextPos(), help_size_), ui::style::kChild | ui::style::kVisible,
               u"", kHelpTextId);
  help_.SetHtml(TokenHelpMarkup(help));

  const ui::Size field = ScaledSize(kColumnWidth, 23);
  token_.Create({0, 0, field.cx, field.cy}, this, kTokenId, false, true, false, true);
  token_.SetCueBanner(TranslateId(IDSP_HINT_TOKEN_BOX), false);
  token_.SetNotifyFocusChange(true);
  token_.SetNotifyTextChange(true);

  busy_.SetVisible(false);
  busy_.SetBackgroundColor(GetBackgroundColor());
  busy_.Create({0, 0}, this, true);

  trouble_.SetText(TranslateId(IDSP_LOGIN_TOKEN_TROUBLE));
  trouble_.SetFont(font_);
  trouble_.SetTextColor(0x777777);
  // Sized here because this text gets no window of its own; DrawContent paints it and the layout
  // needs its bottom edge.
  CSize trouble = trouble_.CalcTextSize(trouble_.GetText(), ScaleX(kColumnWidth), ScaleY(10000));
  trouble.cy += 4;
  trouble_.SetSize(trouble);

  if (back_button_.Create(this, kBackButtonId)) {
    back_button_.SetBackgroundColor(GetBackgroundColor());
    CImageCache& images = GetImageCache();
    const auto normal = images.GetImage(1096);
    back_button_.SetNormalImage(normal, false);
    back_button_.SetHoverImage(images.GetImage(1098), false);
    back_button_.SetPressedImage(images.GetImage(1097), false);
    // Uses the normal image again; only the last argument differs.
    back_button_.SetDisabledImage(images.GetImage(1096), true);
    // An image that could not be had leaves the button's size as it was.
    if (normal) back_button_.SetSize(normal->GetSize());
  }
  back_link_.SetUnderline(true);
  back_link_.SetFontHeight(ScaleY(12));
  back_link_.SetBackgroundColor(GetBackgroundColor());
  back_link_.Create(TranslateId(IDSP_LINK_TOKEN_BACK), {0, 0}, this, kBackLinkId);
  LayoutChildren();
}

// Centres the content vertically but never above 40 scaled pixels. With 400 of content, a page 600
// high gives y = 100 and one 450 high gives 40, not 25. Before the first layout the height is
// unknown and 40 is used.
ui::Point CLoginTokenPage::GetIconPos() {
  int y = ScaleY(40);
  if (content_height_ > 0) y = std::max(ScaleY(40), (size_.cy - content_height_) / 2);
  return {(size_.cx - icon_.GetSize().cx) / 2, y};
}

ui::Point CLoginTokenPage::GetTitlePos() {
  return {(size_.cx - title_.GetSize().cx) / 2, icon_.GetBottom() + ScaleY(20)};
}

ui::Point CLoginTokenPage::GetHelpTextPos() {
  return {(size_.cx - ScaleX(kColumnWidth)) / 2, title_.GetBottom() + ScaleY(25)};
}

// Places everything from top to bottom, then records the height from the icon's top to the back
// link's bottom. That height feeds GetIconPos in the next pass, so the first layout after creation
// starts from the fixed top margin.
void CLoginTokenPage::LayoutChildren() {
  CPageWithIconTitle::LayoutChildren();
  const int w = size_.cx;
  const ui::Point help = GetHelpTextPos();
  MoveControl(help_, help);
  // Measured from the top of the help text, so the help's own height does not shift the field.
  token_.SetPosition({(w - token_.GetSize().cx) / 2, help.y + ScaleY(85)});
  busy_.SetPosition({token_.GetPosition().x + token_.GetSize().cx + ScaleX(10),
                     token_.GetPosition().y + (token_.GetSize().cy - busy_.GetSize().cy) / 2});
  trouble_.SetPosition({(w - ScaleX(kColumnWidth)) / 2, token_.GetBottom() + ScaleY(38)});
  UpdateBackButtonPos();
  const int icon_y = icon_.GetPosition().y;
  const CSize link = back_link_.GetSize();
  int gap = ScaleY(50);
  // Stretches the gap so the link ends where the recorded height ends. With the icon at 40, a
  // height of 400, a link 16 high and the text above ending at 330, the gap is 94 and the link's
  // bottom is 440.
  if (content_height_ > 0) gap = std::max(gap, icon_y + content_height_ - link.cy - trouble_.GetBottom());
  back_link_.SetPosition({(w - link.cx) / 2, trouble_.GetBottom() + gap});
  content_height_ = back_link_.GetBottom() - icon_y;
  // The minimum comes from LoadParams. One more pass is enough: with the height raised first, the
  // gap above grows until the content reaches it, so this test fails the second time.
  if (content_height_ < min_content_height_) {
    content_height_ = min_content_height_;
    LayoutChildren();
    return;
  }
  // The trouble text is painted by the page, so moving it takes a repaint.
  if (Exists()) Invalidate();
}

// Moves the button down by the notification's height while one is shown: 40 pixels of notification
// put it at 60 instead of 20 at 100% scaling. It must run whenever a notification appears, changes
// or goes.
void CLoginTokenPage::UpdateBackButtonPos() {
  int y = ScaleY(20);
  if (notification_ && notification_->IsShown()) y += notification_->GetBottom() - notification_->GetPosition().y;
  back_button_.SetPosition({ScaleX(20), y});
}

void CLoginTokenPage::DrawContent(ui::Canvas& canvas) {
  CPageWithIconTitle::DrawContent(canvas);
  trouble_.Draw(canvas);
}

void CLoginTokenPage::Hide() {
  CPageWithIconTitle::Hide();
  SetTokenError(false);
  if (IsNotificationShown(CNotification::kError)) notification_->SetVisible(false);
}

void CLoginTokenPage::SetInitialFocus() {
  if (token_.GetText().empty()) token_.FocusEdit(2);
}

// Without "height" the minimum is 0, which sets no limit. Parameters may arrive before the window
// exists; CreateChildren then does the layout.
void CLoginTokenPage::LoadParams(const tarvo::CVariantsMap& params) {
  min_content_height_ = params.GetInt("height", 0);
  if (Exists()) LayoutChildren();
}

void CLoginTokenPage::SaveParams(tarvo::CVariantsMap& params) { params.SetInt("height", content_height_); }

std::vector<ui::AppCommand> CLoginTokenPage::NotificationCommands() {
  return {{Handle(), UWM_CLICK_PROXY_SETTINGS, 1, u"UWM_CLICK_PROXY_SETTINGS"}};
}

void CLoginTokenPage::ShowInfo(const std::u16string& text) {
  CPageWithIconTitle::ShowInfo(text);
  UpdateBackButtonPos();
}

void CLoginTokenPage::ShowError(const std::u16string& text) {
  CPageWithIconTitle::ShowError(text);
  UpdateBackButtonPos();
}

// Only idle and busy switch the controls. A refused token just marks the field, so the enabled
// state stays as the previous mode left it.
void CLoginTokenPage::SetPageMode(int mode) {
  mode_ = mode;
  if (mode == kIdle || mode == kBusy) {
    const bool idle = mode == kIdle;
    back_button_.SetEnable(idle);
    back_link_.SetEnable(idle);
    token_.SetEnable(idle);
    busy_.SetVisible(!idle);
    if (idle) token_.FocusEdit(0);
  }
  if (mode == kTokenRefused) SetTokenError(true);
}

// An empty field passes, since there is no character to refuse; callers that need a token test for
// that themselves.
bool CLoginTokenPage::GetCleanToken(std::string& token) const {
  token.clear();
  for (char c : token_.GetTextUtf8(true)) {
    if (c != ' ' && c != '\t') token.push_back(c);
  }
  return std::all_of(token.begin(), token.end(), IsAsciiAlnum);
}

void CLoginTokenPage::SetTokenError(bool on) {
  token_.ShowError(on);
  if (on) token_.FocusEdit(0);
}

void CLoginTokenPage::OnEditErrorReset(int control_id) {
  if (control_id == kTokenId) SetTokenError(false);
}

void CLoginTokenPage::OnTokenTextChanged(int control_id) {
  if (control_id != kTokenId) return;
  std::string token;
  // "ab-1" is marked at once, while "ab cd" cleans to four valid characters and simply waits for
  // more input or Enter.
  if (!GetCleanToken(token)) {
    SetTokenError(true);
  } else if (token.size() == 32 || token.size() == 40) {
    Submit(token);
  }
}

void CLoginTokenPage::OnEnter() {
  // A marked field has to be edited before Enter does anything, so the same bad token is not sent
  // twice.
  if (token_.IsErrorShown()) return;
  std::string token;
  if (!GetCleanToken(token) || token.empty()) {
    SetTokenError(true);
    return;
  }
  Submit(token);
}

void CLoginTokenPage::Submit(const std::string& token) {
  tarvo::CVariantsMap params;
  params.SetString("key", platform::text::Utf8ToUtf16(token));
  SendEvent(kSubmitEvent, &params);
}

void CLoginTokenPage::OnBack() {
  // Busy mode disables both controls, so going back is ignored during a sign-in, even by a direct
  // call.
  if (back_button_.IsEnable() && back_link_.IsEnable()) SendEvent(kBackEvent, nullptr);
}

void CLoginTokenPage::SendEvent(int code, const tarvo::CVariantsMap* params) {
  SendEventOfPage(*this, kPageId, code, params);
}

ui::LRESULT CLoginTokenPage::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  if (message == ui::msg::kCommand && ui::CommandCode(w) == ui::notify::kButtonClicked &&
      (ui::CommandId(w) == kBackButtonId || ui::CommandId(w) == kBackLinkId)) {
    OnBack();
    return 0;
  }
  // Covers changes that do not pass through ShowInfo or ShowError, which reposition the button
  // themselves.
  if (message == UWM_NOTIFICATION_CHANGED) {
    UpdateBackButtonPos();
    return 0;
  }
  if (message == UWM_CLICK_PROXY_SETTINGS) {
    SendEvent(kProxySettingsEvent, nullptr);
    return 0;
  }
  if (message == UWM_EDITBOX_CHANGE_TEXT) {
    // `w` carries the id of the edit control, which OnTokenTextChanged compares with kTokenId.
    OnTokenTextChanged(static_cast<int>(w));
    return 0;
  }
  if (message == UWM_CLICK_LEARN_MORE) {
    if (open_user_guide_) {
      open_user_guide_();
    } else {
      OpenUrl(platform::text::Utf8ToUtf16(tarvo::Core::Config::GetUtf8("product_site", "https://www.velmora.net")) +
              u"/wiki/user-guides/");
    }
    return 0;
  }
  return CPageWithIconTitle::WindowProc(message, w, l);
}
