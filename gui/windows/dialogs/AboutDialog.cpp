#include "gui/windows/dialogs/AboutDialog.h"

#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/utils/ModuleVersion.h"
#include "platform/ui/window/Edit.h"

namespace tarvo::gui {
namespace {

namespace ui = platform::ui;

constexpr ui::ColorRef kBackground = 0xF1F1F1;
constexpr ui::ColorRef kTitleColor = 0x272727;
constexpr ui::ColorRef kTextColor = 0x646464;
constexpr unsigned kKeyC = 0x43;
constexpr unsigned kKeyEscape = 0x1B;

}  // namespace

std::u16string WithCopyrightSign(std::u16string text) {
  for (const std::u16string mark : {u"(c)", u"(C)"}) {
    for (size_t at = text.find(mark); at != std::u16string::npos; at = text.find(mark, at + 1)) {
      text.erase(at, mark.size());
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), u'\u00A9');
    }
  }
  return text;
}

CAboutDialog::~CAboutDialog() { DestroyWindow(); }

int CAboutDialog::Run(ui::Wnd* owner) {
  return DoModal(owner, ui::Rect::FromOriginSize({200, 120}, ScaledSize(362, 472)), u"About");
}

ui::LRESULT CAboutDialog::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  if (message == UWM_TA_SERVER_VERSION_INFO) {
    OnServerVersionInfo();
    return 0;
  }
  switch (message) {
    case ui::msg::kCreate: {
      const ui::LRESULT result = Dialog::WindowProc(message, w, l);
      SetWindowText(TranslateId(IDSD_ABOUT_TITLE));
      CreateChildren();
      return result;
    }
    case ui::msg::kCommand:
      if (ui::CommandId(w) == kCopyInfoCommand) {
        OnCopyInfo();
        return 0;
      }
      break;
    case ui::msg::kKeyDown:
      // The window layer passes no modifier state: C alone copies.
      if (w == kKeyC) {
        OnCopyInfo();
        return 0;
      }
      break;
    default:
      break;
  }
  return Dialog::WindowProc(message, w, l);
}

// Escape closes the box from whichever of its windows has the focus, as a
// dialog's Cancel does.
bool CAboutDialog::PreTranslateKeyDown(ui::Wnd*, ui::WPARAM key) {
  if (key != kKeyEscape) return false;
  EndDialog(ui::id::kCancel);
  return true;
}

void CAboutDialog::Centre(CStaticText& text, int top) {
  text.SetPosition({(GetClientRect().Width() - text.GetSize().cx) / 2, top});
}

void CAboutDialog::CreateChildren() {
  SetClientSize(*this, ScaledSize(362, 472));
  const int width = GetClientRect().Width();
  int y = ScaleY(40);
  logo_.SetBackgroundColor(kBackground);
  logo_.Create({0, y}, this);
  logo_.SetImageById(1000);
  logo_.SetPosition({(width - logo_.GetSize().cx) / 2, y});
  y = logo_.GetBottom() + ScaleY(16);
  auto line = [&](CStaticText& text, const std::u16string& value, int height, ui::ColorRef color) {
    text.SetText(value);
    text.SetFont(height, false, false);
    text.SetBackgroundColor(kBackground);
    text.SetTextColor(color);
    text.Create({0, y}, this);
    Centre(text, y);
  };
  line(title_, TranslateId(IDSD_ABOUT_TITLE), ScaleY(24), kTitleColor);
  y = title_.GetBottom() + ScaleY(16);
  line(version_, GetVersionText(), ScaleY(13), kTextColor);
  y = version_.GetBottom();
  line(server_version_, GetServerVersionText(true), ScaleY(13), kTextColor);
  notice_font_.Create(ScaleY(13), false, false);
  notice_.SetText(WithCopyrightSign(TranslateId(IDS_COPYRIGHT_TEXT)))->SetTextColor(kTextColor);
  notice_.SetFont(notice_font_);
  notice_.SetAlignment(1);
  const CSize size = notice_.CalcTextSize(notice_.GetText(), width, ScaleY(1000));
  notice_.SetSize(size);
  notice_.SetPosition({(width - size.cx) / 2, GetClientRect().Height() - size.cy - ScaleY(24)});
}

std::u16string CAboutDialog::GetVersionText() const {
  const std::u16string version = module_version_.empty() ? GetModuleVersionString(nullptr) : module_version_;
  if (version.empty()) return {};
  std::u16string text = TranslateId(IDSD_ABOUT_VERSION);
  ReplacePlaceholder(text, u"{version}", version);
  return text;
}

std::u16string CAboutDialog::GetServerVersionText(bool request) {
  if (!delegate_) return {};
  const std::u16string version = delegate_->GetServerVersion();
  if (version.empty()) {
    if (request) {
      // The answer may come after the box closed: the handle then names
      // no window and the post goes nowhere.
      delegate_->RequestServerVersion(
          [handle = Handle()] { ui::Wnd::Post(handle, UWM_TA_SERVER_VERSION_INFO, 0, 0); });
    }
    return {};
  }
  std::u16string text = TranslateId(IDSD_ABOUT_SERVER_VER);
  ReplacePlaceholder(text, u"{version}", version);
  return text;
}

void CAboutDialog::OnServerVersionInfo() {
  const std::u16string text = GetServerVersionText(false);
  if (text.empty()) return;
  server_version_.SetText(text);
  Centre(server_version_, server_version_.GetPosition().y);
  server_version_.Invalidate();
}

std::u16string CAboutDialog::InfoText() const {
  std::u16string text = TranslateId(IDSD_ABOUT_TITLE) + u"\r\n" + version_.GetText() + u"\r\n";
  if (!server_version_.GetText().empty()) text += server_version_.GetText() + u"\r\n";
  return text + notice_.GetText() + u"\r\n";
}

void CAboutDialog::OnCopyInfo() { ui::SetClipboardText(InfoText()); }

bool CAboutDialog::OnEraseBackground(ui::Canvas& canvas) {
  canvas.FillRect(GetClientRect(), kBackground);
  return true;
}

void CAboutDialog::OnPaint(ui::Canvas& canvas) {
  canvas.FillRect(GetClientRect(), kBackground);
  notice_.Draw(canvas);
}

}  // namespace tarvo::gui
