/*
 * Builds the e-mail and password form over a gradient, checks both entries and sends the result on
 * as page events. The gradient is the shared backdrop: the page paints it, and the labels, icon,
 * links and throbber get a pointer to it. SetFieldError is the common path for marking a field and
 * keeps the login button in step with both fields. SetPageMode locks or frees the controls around
 * a login attempt, and WindowProc routes clicks and notification links to the same handlers that
 * direct calls use.
 */
#include "gui/windows/login/LoginEmailPage.h"

#include "gui/windows/Fonts.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/utils/InputChecks.h"
#include "gui/windows/login/PageEventOut.h"

namespace ui = platform::ui;

namespace {

constexpr ui::ColorRef kLabelColor = 0xFFFFFF;
// Unscaled width of the fields and the button. Creation and layout both scale it, and must go on
// using the same value for the labels, fields and button to share a left edge.
constexpr int kFieldWidth = 280;

}  // namespace

CLoginEmailPage::CLoginEmailPage() : gradient_(this) {}

bool CLoginEmailPage::CreatePage(ui::Wnd* parent) { return CreatePageWindow(parent, u"LoginEmailPage"); }

ui::Point CLoginEmailPage::GetIconPos() { return {(size_.cx - icon_.GetSize().cx) / 2, ScaleY(80)}; }

// Reads the icon's bottom edge, so the icon has to be placed before this is called.
ui::Point CLoginEmailPage::GetTitlePos() {
  return {(size_.cx - title_.GetSize().cx) / 2, icon_.GetBottom() + ScaleY(8)};
}

// Sets up the icon and title itself instead of calling the base version, because both need the
// gradient as background before they are created. The final LayoutChildren works from the sizes of
// all children, so it must stay last; the {0, 0} positions are only placeholders until then.
void CLoginEmailPage::CreateChildren() {
  gradient_.SetColors(0xE65A54, 0xDF1C75, 0xF1B921, 0xEA7F40);
  gradient_.SetSize(size_);
  icon_.SetImageById(kIcon);
  icon_.SetParentBackground(&gradient_);
  icon_.Create(GetIconPos(), this);
  title_.SetText(TranslateId(IDSP_VLM_LOGIN_TITLE));
  title_.SetFont(ScaleY(17), false, false);
  title_.SetTextColor(0xFFF1E7);
  title_.SetParentBackground(&gradient_);
  title_.Create(GetTitlePos(), this);

  for (auto [label, text] : {std::pair{&login_label_, IDSP_VLM_LOGIN_LABEL_LOGIN},
                             std::pair{&password_label_, IDSP_VLM_LOGIN_LABEL_PASWD}}) {
    label->SetText(TranslateId(text));
    label->SetFont(ScaleY(15), false, false);
    label->SetTextColor(kLabelColor);
    label->SetParentBackground(&gradient_);
  }
  login_label_.Create({0, 0}, this);
  const ui::Size field = ScaledSize(kFieldWidth, 32);
  for (auto [edit, id, password, hint] : {std::tuple{&email_, kEmailId, false, IDSP_VLM_LOGIN_HINT_EMAIL},
                                          std::tuple{&password_, kPasswordId, true, IDSP_VLM_LOGIN_HINT_PASWD}}) {
    // Created between the two fields so that children come in reading order: label, e-mail, label,
    // password.
    if (edit == &password_) password_label_.Create({0, 0}, this);
    edit->Create({0, 0, field.cx, field.cy}, this, id, password, false, false, true);
    edit->SetTextColor(0);
    edit->SetCueBanner(TranslateId(hint), false);
    edit->SetNotifyFocusChange(true);
  }
  login_button_.Create(TranslateId(IDSP_BTN_LOGIN), {0, 0, field.cx, field.cy}, this, kLoginId);
  // Hidden before creation, so it does not show until SetPageMode(kBusy).
  busy_.SetVisible(false);
  busy_.SetParentBackground(&gradient_);
  busy_.Create({0, 0}, this, true);
  // Two spaces in the same font size as the text and the link, so that the pair reads as one
  // sentence.
  gap_ = CFontCache::Instance().GetFont(ScaleY(13), false, false)->GetTextExtent(u"  ").cx;
  no_account_.SetText(TranslateId(IDSP_VLM_LOGIN_NO_ACC));
  no_account_.SetFont(ScaleY(13), false, false);
  no_account_.SetTextColor(0xF7D19D);
  no_account_.SetParentBackground(&gradient_);
  no_account_.Create({0, 0}, this);
  create_account_.SetUnderline(true);
  create_account_.SetFontHeight(ScaleY(13));
  create_account_.SetParentBackground(&gradient_);
  create_account_.Create(TranslateId(IDSP_VLM_LOGIN_CREATE_ACC), {0, 0}, this, kCreateAccountId);
  create_account_.SetTextColors(kLabelColor, kLabelColor, kLabelColor, kLabelColor);
  LayoutChildren();
}

// Stacks the controls from top to bottom. Each position is taken from the bottom of the control
// above, so the calls must keep this order, starting with the base call for icon and title. At
// 100% scaling and a width of 360, the column starts at (360 - 280) / 2 = 40.
void CLoginEmailPage::LayoutChildren() {
  CPageWithIconTitle::LayoutChildren();
  const int w = size_.cx;
  const int column = (w - ScaleX(kFieldWidth)) / 2;
  login_label_.SetPosition({column, title_.GetBottom() + ScaleY(60)});
  email_.SetPosition({(w - email_.GetSize().cx) / 2, login_label_.GetBottom() + ScaleY(8)});
  password_label_.SetPosition({column, email_.GetBottom() + ScaleY(16)});
  password_.SetPosition({(w - password_.GetSize().cx) / 2, password_label_.GetBottom() + ScaleY(8)});
  login_button_.SetPosition({column, password_.GetBottom() + ScaleY(36)});
  const ui::Size button = login_button_.GetSize();
  busy_.SetPosition({login_button_.GetPosition().x + button.cx + ScaleX(12),
                     login_button_.GetPosition().y + (button.cy - busy_.GetSize().cy) / 2});
  // Text, gap and link are centred as one block. With widths 100, 8 and 92 in a page of 360, the
  // text starts at 80 and the link at 188.
  const int text_width = no_account_.GetSize().cx;
  no_account_.SetPosition(
      {(w - text_width - gap_ - create_account_.GetSize().cx) / 2, login_button_.GetBottom() + ScaleY(25)});
  create_account_.SetPosition({no_account_.GetRight() + gap_, no_account_.GetPosition().y});
}

// The gradient is resized first, so that anything the base call lays out or paints finds it in the
// new size.
void CLoginEmailPage::SetSize(ui::Size size) {
  gradient_.SetSize(size);
  CPageWithIconTitle::SetSize(size);
}

// The backdrop covers the whole client area, so it has to go down before the content.
void CLoginEmailPage::OnPaint(ui::Canvas& canvas) {
  const ui::Rect client = GetClientRect();
  canvas.Copy(gradient_.GetDC(), client, {0, 0});
  DrawContent(canvas);
}

// Drops error marks and an error notification, so the page does not come back with complaints
// about an earlier attempt. Notifications of other kinds stay.
void CLoginEmailPage::Hide() {
  CPageWithIconTitle::Hide();
  SetFieldError(email_, false);
  SetFieldError(password_, false);
  if (IsNotificationShown(CNotification::kError)) notification_->SetVisible(false);
}

// Goes to the first field still to be filled: the e-mail if it is empty, otherwise the password.
void CLoginEmailPage::SetInitialFocus() {
  (email_.GetText().empty() ? email_ : password_).FocusEdit(2);
}

// A map without "email" yields an empty text, which replaces what the field held.
void CLoginEmailPage::LoadParams(const tarvo::CVariantsMap& params) {
  email_.SetTextIfChanged(params.GetString("email", u""));
}

void CLoginEmailPage::SaveParams(tarvo::CVariantsMap& params) { params.SetString("email", email_.GetText()); }

// Any value for "password" only empties that field; the value itself is ignored. GetParam in turn
// answers for "email" alone, so the password leaves the page only with the login event.
void CLoginEmailPage::SetParam(const std::string& key, const tarvo::CVariantsMap::Value& value) {
  if (key == "email") email_.SetText(tarvo::VariantCStringOr(value, u""));
  if (key == "password") password_.SetText(u"");
}

bool CLoginEmailPage::GetParam(const std::string& key, tarvo::CVariantsMap::Value& value) {
  if (key != "email") return false;
  value = email_.GetText();
  return true;
}

// Links the command name to a message for this window, which WindowProc turns into
// kProxySettingsEvent.
std::vector<ui::AppCommand> CLoginEmailPage::NotificationCommands() {
  return {{Handle(), UWM_CLICK_PROXY_SETTINGS, 1, u"UWM_CLICK_PROXY_SETTINGS"}};
}

// The base call comes first because `notification_` is used without a null check right after it.
void CLoginEmailPage::ShowError(const std::u16string& text) {
  CPageWithIconTitle::ShowError(text);
  notification_->ShowCloseButton(false);
}

// Values outside the three modes are remembered for GetPageMode but change no control.
void CLoginEmailPage::SetPageMode(int mode) {
  mode_ = mode;
  if (mode != kIdle && mode != kBusy && mode != kWrongPassword) return;
  const bool idle = mode != kBusy;
  email_.SetEnable(idle);
  password_.SetEnable(idle);
  login_button_.SetEnable(idle);
  create_account_.SetEnable(idle);
  busy_.SetVisible(!idle);
  // Must follow the enabling above: it disables the login button again until the password error is
  // reset, and it can focus the field only once that is enabled.
  if (mode == kWrongPassword) SetFieldError(password_, true);
}

// Derives the button's state from both fields, not just the one passed in. Clearing the password
// error while the e-mail is still marked therefore leaves the button disabled.
void CLoginEmailPage::SetFieldError(CBEditVlm& field, bool on) {
  field.ShowError(on);
  if (on) field.FocusEdit(0);
  login_button_.SetEnable(!email_.IsErrorShown() && !password_.IsErrorShown());
}

void CLoginEmailPage::OnEditErrorReset(int control_id) {
  if (control_id == kEmailId) SetFieldError(email_, false);
  if (control_id == kPasswordId) SetFieldError(password_, false);
}

void CLoginEmailPage::OnLogin() {
  // Enter reaches this method without going through the button, so this test is what stops a
  // second login while busy or while an error is shown.
  if (!login_button_.IsEnable()) return;
  const std::string password = password_.GetTextUtf8(false);
  const int code = CheckPassword(password);
  // The password is marked before the e-mail on purpose of focus: each mark takes the focus, so
  // with both wrong the cursor ends up in the e-mail field, the upper one.
  SetFieldError(password_, code != kPasswordAcceptable);
  const std::string email = email_.GetTextUtf8(true);
  SetFieldError(email_, !IsValidEmail(email));
  HideNotification(CNotification::kError);
  if (email_.IsErrorShown() || password_.IsErrorShown()) {
    const std::u16string message = PasswordErrorText(code);
    // The text comes from the password check alone; when it is empty, the field marks are the only
    // sign of the error.
    if (!message.empty()) ShowError(message);
    return;
  }
  tarvo::CVariantsMap params;
  params.SetBool("login_dialog", true);
  params.SetStdString("email", email);
  params.SetStdString("password", password);
  SendEvent(kLoginId, &params);
}

void CLoginEmailPage::OnCreateAccount() {
  tarvo::CVariantsMap params;
  params.SetBool("login_dialog", true);
  const std::string email = email_.GetTextUtf8(true);
  // An address that fails the check is left out, and the event then carries only "login_dialog".
  if (IsValidEmail(email)) params.SetStdString("email", email);
  SendEvent(kCreateAccountId, &params);
}

void CLoginEmailPage::SendEvent(int code, const tarvo::CVariantsMap* params) {
  SendEventOfPage(*this, kPageId, code, params);
}

ui::LRESULT CLoginEmailPage::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  // Focus given to the page itself is passed on to a field, so the user can type at once.
  if (message == ui::msg::kSetFocus) {
    SetInitialFocus();
    return CPageWithIconTitle::WindowProc(message, w, l);
  }
  if (message == ui::msg::kCommand && ui::CommandCode(w) == ui::notify::kButtonClicked) {
    if (ui::CommandId(w) == kLoginId) {
      OnLogin();
      return 0;
    }
    if (ui::CommandId(w) == kCreateAccountId) {
      OnCreateAccount();
      return 0;
    }
  }
  // Nothing placed by this class depends on the notification's height, so there is nothing to
  // move.
  if (message == UWM_NOTIFICATION_CHANGED) return 0;
  if (message == UWM_CLICK_PROXY_SETTINGS) {
    SendEvent(kProxySettingsEvent, nullptr);
    return 0;
  }
  if (message == UWM_CLICK_SIGN_UP) {
    OnCreateAccount();
    return 0;
  }
  return CPageWithIconTitle::WindowProc(message, w, l);
}
