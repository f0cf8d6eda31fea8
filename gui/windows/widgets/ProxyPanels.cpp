/*
 * Builds the two white panels of the proxy page, one for server and type, one for the login. The
 * base class runs the creation sequence and keeps position and size, while the derived panels
 * supply the steps that fill, place and create their children. Layout reads the stored size and
 * the measured children, so it also works before a window exists, provided InitChildren has run.
 * Values enter as UTF-8 through SetValues and are read back from the controls, which hold the only
 * copy. A click on a type button clears the others and posts a change message to the parent.
 */
#include "gui/windows/widgets/ProxyPanels.h"

#include <algorithm>

#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/i18n/StringIds.h"
#include "platform/text/Unicode.h"

using platform::ui::LPARAM;
using platform::ui::LRESULT;
using platform::ui::Rect;
using platform::ui::WPARAM;
namespace msg = platform::ui::msg;

namespace {
constexpr platform::ui::ColorRef kWhite = 0xFFFFFF;
constexpr platform::ui::ColorRef kBlack = 0x000000;
constexpr platform::ui::ColorRef kGreyText = 0xACACB6;
// These indexes, kTypes, the caption and id arrays below and radios_ share one order; changing it
// in one place means changing it in each.
constexpr int kHttp = 0, kSocks4 = 1, kSocks5 = 2;
constexpr const char* kTypes[] = {"http", "socks4", "socks5"};

// Text and font have to be set before layout, which reads the label's size to place its
// neighbours.
void InitLabel(CStaticText& label, int text_id) {
  label.SetText(TranslateId(text_id));
  label.SetFont(ScaleY(14), false, false);
  label.SetTextColor(kBlack);
  label.SetBackgroundColor(kWhite);
}

// The y that centres an element of `height` on the label.
int CentredOn(const CStaticText& label, int height) { return label.GetPosition().y - (height - label.GetSize().cy) / 2; }

// Takes the position from the edit itself, so LayoutChildren must have run before; the size comes
// from the caller.
void CreateEdit(CBEdit& edit, platform::ui::Wnd* panel, int id, CSize size, bool password, int hint_id) {
  edit.Create(Rect::FromOriginSize(edit.GetPosition(), size), panel, id, password, false, false, true);
  edit.SetCueBanner(TranslateId(hint_id), true);
  edit.SetNotifyFocusChange(true);
}
}  // namespace

bool CWhitePanel::Create(const Rect& rect, platform::ui::Wnd* parent) {
  // Stored before the window is created, because the creation message arrives during Wnd::Create
  // and its layout already reads size_.
  position_ = rect.TopLeft();
  size_ = rect.GetSize();
  namespace style = platform::ui::style;
  // The native panel takes Tab through its children itself.
  return Wnd::Create(parent, rect, style::kChild | style::kVisible, ClassText(), 0);
}

void CWhitePanel::SetRect(const Rect& rect) {
  position_ = rect.TopLeft();
  size_ = rect.GetSize();
  // Without a window only the stored geometry changes, and the children are still placed by it.
  if (Exists()) SetWindowPos(nullptr, rect.left, rect.top, rect.Width(), rect.Height(), platform::ui::swp::kNoZOrder);
  LayoutChildren();
}

LRESULT CWhitePanel::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  if (message != msg::kCreate) return Wnd::WindowProc(message, w, l);
  const LRESULT result = Wnd::WindowProc(message, w, l);
  if (result == -1) return result;
  // Layout needs the sizes set by InitChildren, and CreateChildren needs the positions set by
  // layout.
  InitChildren();
  LayoutChildren();
  CreateChildren();
  // The second pass is needed because CreateChildren hands the host edit its initial width of 150
  // again; this stretches it back to the space between label and port.
  LayoutChildren();
  return result;
}

void CWhitePanel::OnPaint(platform::ui::Canvas& canvas) { canvas.FillRect(GetClientRect(), kWhite); }

void CMWProxySettings::InitChildren() {
  InitLabel(server_label_, IDSP_LABEL_PROXY_SERVER);
  InitLabel(type_label_, IDSP_LABEL_PROXY_TYPE);
  host_.SetSize(ScaledSize(150, 23));
  port_.SetSize(ScaledSize(75, 23));
  static constexpr int kCaptions[] = {IDSP_RADIO_PROXY_HTTP, IDSP_RADIO_PROXY_SOCKS4, IDSP_RADIO_PROXY_SOCKS5};
  for (int i = 0; i < 3; ++i) {
    radios_[i].SetText(TranslateId(kCaptions[i]));
    radios_[i].SetFont(ScaleY(12), false, false);
    radios_[i].SetTextColor(kBlack);
    radios_[i].SetBackgroundColor(kWhite);
    radios_[i].SetImages(radios_[i].DefaultImages());
    // Comes after caption, font and images, since LayoutChildren uses each button's width to place
    // the next.
    radios_[i].RecalcLayout();
  }
}

void CMWProxySettings::LayoutChildren() {
  const int width = size_.cx;
  server_label_.SetPosition({ScaleX(20), ScaleY(25)});
  const CSize port = port_.GetSize();
  // Worked from the right edge: with a width of 400 and a port edit of 75, x is 400 - 75 - 20 =
  // 305.
  const CPoint port_at{width - port.cx - ScaleX(20), CentredOn(server_label_, port.cy)};
  port_.SetPosition(port_at);
  const int host_x = server_label_.GetRight() + ScaleX(20);
  // The host takes the space that is left. With a label 150 wide it runs from 20 + 150 + 20 = 190
  // to 305 - 10 = 295, so it is 105 wide.
  host_.SetRect({host_x, port_at.y, port_at.x - ScaleX(10), port_at.y + ScaleY(23)});
  type_label_.SetPosition({ScaleX(20), server_label_.GetBottom() + ScaleY(25)});
  // The buttons start in line with the host edit, each 20 after the end of the one before.
  int x = host_x;
  for (CCustomRadioButton& radio : radios_) {
    radio.SetPosition({x, CentredOn(type_label_, radio.GetSize().cy)});
    x += radio.GetSize().cx + ScaleX(20);
  }
}

void CMWProxySettings::CreateChildren() {
  server_label_.Create(server_label_.GetPosition(), this);
  CreateEdit(host_, this, kHostId, ScaledSize(150, 23), false, IDSP_HINT_PROXY_SERVER);
  CreateEdit(port_, this, kPortId, ScaledSize(75, 23), false, IDSP_HINT_PROXY_PORT);
  type_label_.Create(type_label_.GetPosition(), this);
  static constexpr int kIds[] = {kHttpId, kSocks4Id, kSocks5Id};
  for (int i = 0; i < 3; ++i) radios_[i].CreateWithDefaultImages(this, kIds[i]);
  // A type set before creation does not survive this, as GetProxyType returns the first checked
  // button and HTTP is the first.
  radios_[kHttp].SetChecked(true);
}

LRESULT CMWProxySettings::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  if (message == msg::kCommand && platform::ui::CommandCode(w) == platform::ui::notify::kButtonClicked) {
    const unsigned id = platform::ui::CommandId(w);
    if (id == kHttpId || id == kSocks4Id || id == kSocks5Id) {
      for (int i = 0; i < 3; ++i) {
        // Only the other buttons are cleared here; the clicked one keeps the state it has.
        if (static_cast<unsigned>(radios_[i].GetDlgCtrlID()) != id) radios_[i].SetChecked(false);
      }
      if (GetParent()) GetParent()->PostMessage(UWM_PROXY_CHANGED, 0, 0);
      return 0;
    }
  }
  return CWhitePanel::WindowProc(message, w, l);
}

void CMWProxySettings::SetEnable(bool enable) {
  server_label_.SetTextColor(enable ? kBlack : kGreyText);
  type_label_.SetTextColor(enable ? kBlack : kGreyText);
  host_.SetEnable(enable);
  port_.SetEnable(enable);
  for (CCustomRadioButton& radio : radios_) radio.EnableWindow(enable);
}

std::string CMWProxySettings::GetProxyType() {
  for (int i = 0; i < 3; ++i) {
    if (radios_[i].IsChecked()) return kTypes[i];
  }
  // Reached while no button is checked, as on a panel that has been initialised but not created.
  return "none";
}

void CMWProxySettings::SetValues(const std::string& type, const std::string& host, const std::string& port) {
  host_.SetText(platform::text::Utf8ToUtf16(host));
  port_.SetText(platform::text::Utf8ToUtf16(port));
  const auto known = std::find(std::begin(kTypes), std::end(kTypes), type);
  // Host and port are already replaced at this point. "none" is not in kTypes, so passing back
  // that result of GetProxyType also leaves the buttons alone.
  if (known == std::end(kTypes)) return;
  for (int i = 0; i < 3; ++i) radios_[i].SetChecked(kTypes[i] == type);
}

void CMWProxyAuth::InitChildren() {
  InitLabel(user_label_, IDSP_LABEL_USERNAME);
  InitLabel(password_label_, IDSP_LABEL_PASSWORD);
  // Provisional sizes; LayoutChildren replaces them once the panel's width is known.
  user_.SetSize(ScaledSize(200, 23));
  password_.SetSize(ScaledSize(200, 23));
}

void CMWProxyAuth::LayoutChildren() {
  user_label_.SetPosition({ScaleX(20), ScaleY(25)});
  password_label_.SetPosition({ScaleX(20), user_label_.GetBottom() + ScaleY(25)});
  const int labels = std::max(user_label_.GetSize().cx, password_label_.GetSize().cx);
  // Both edits get the width left by the wider label, so their left edges line up. At 400 with
  // labels of 150 that is 400 - 150 - 40 - 20 = 190, and x below is 400 - 190 - 20 = 190.
  const CSize edit{size_.cx - labels - 2 * ScaleX(20) - ScaleX(20), ScaleY(23)};
  const int x = size_.cx - edit.cx - ScaleX(20);
  user_.SetSize(edit);
  password_.SetSize(edit);
  user_.SetPosition({x, CentredOn(user_label_, edit.cy)});
  password_.SetPosition({x, CentredOn(password_label_, edit.cy)});
}

void CMWProxyAuth::CreateChildren() {
  user_label_.Create(user_label_.GetPosition(), this);
  password_label_.Create(password_label_.GetPosition(), this);
  // Passes on the sizes computed by layout, not the provisional ones.
  CreateEdit(user_, this, kUserId, user_.GetSize(), false, IDSP_HINT_USERNAME);
  CreateEdit(password_, this, kPasswordId, password_.GetSize(), true, IDSP_HINT_PASSWORD);
}

// The two parts switch separately, so the user name can stay editable while the password is
// greyed.
void CMWProxyAuth::SetEnable(bool user_part, bool password_part) {
  user_label_.SetTextColor(user_part ? kBlack : kGreyText);
  password_label_.SetTextColor(password_part ? kBlack : kGreyText);
  user_.SetEnable(user_part);
  password_.SetEnable(password_part);
}

void CMWProxyAuth::SetValues(const std::string& user, const std::string& password) {
  user_.SetText(platform::text::Utf8ToUtf16(user));
  password_.SetText(platform::text::Utf8ToUtf16(password));
}
