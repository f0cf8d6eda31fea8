#include "gui/windows/dialogs/CustomErrorDialog.h"

#include <algorithm>

#include "gui/windows/Scaling.h"
#include "gui/windows/utils/Launch.h"
#include "platform/text/Unicode.h"

namespace tarvo::gui {
namespace {

namespace ui = platform::ui;

constexpr ui::ColorRef kErrorTitleColor = 0x272727;
constexpr int kMeasureLimit = 10000;

int Side() { return ScaleX(45); }
int MessageHeight() { return ScaleY(55); }
int ButtonHeight() { return ScaleY(30); }

}  // namespace

std::vector<int> GetButtonXPositions(int client_width, int width, int count) {
  const int w = width;
  const int total = client_width;
  auto clamp = [](int gap) { return std::clamp(gap, ScaleX(10), ScaleX(50)); };
  switch (count) {
    case 1: return {(total - w) / 2};
    case 2: {
      const int gap = clamp((total - 2 * w) / 3);
      return {(total - gap) / 2 - w, (total + gap) / 2};
    }
    case 3: {
      const int gap = clamp((total - 3 * w) / 4);
      return {(total - w) / 2 - gap - w, (total - w) / 2, (total + w) / 2 + gap};
    }
    default: return {};
  }
}

CCustomErrorDialog::CCustomErrorDialog() : open_url_([](const std::u16string& url) { ::OpenUrl(url); }) {}

int CCustomErrorDialog::Run(ui::Wnd* owner) {
  return DoModal(owner, ui::Rect::FromOriginSize({200, 200}, ScaledSize(480, 210)), u"Error");
}

void CCustomErrorDialog::OpenUrl(const std::u16string& url) {
  if (open_url_) open_url_(url);
}

ui::LRESULT CCustomErrorDialog::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  switch (message) {
    case ui::msg::kCreate: {
      const ui::LRESULT result = Dialog::WindowProc(message, w, l);
      SetClientSize(*this, ScaledSize(480, 210));
      CreateChildren();
      return result;
    }
    case ui::msg::kCommand:
      if (ui::CommandId(w) == ui::id::kOk) {
        OnButton1();
        return 0;
      }
      if (ui::CommandId(w) == ui::id::kCancel) {
        EndDialog(ui::id::kCancel);
        return 0;
      }
      break;
    case ui::msg::kKeyDown:
      // Enter is the dialog's command 1, Escape its Cancel.
      if (w == 0x0D) {
        OnButton1();
        return 0;
      }
      if (w == 0x1B) {
        EndDialog(ui::id::kCancel);
        return 0;
      }
      break;
    default:
      break;
  }
  return Dialog::WindowProc(message, w, l);
}

bool CCustomErrorDialog::OnEraseBackground(ui::Canvas& canvas) {
  canvas.FillRect(GetClientRect(), background_);
  return true;
}

void CCustomErrorDialog::OnPaint(ui::Canvas& canvas) {
  canvas.FillRect(GetClientRect(), background_);
  message_.Draw(canvas);
}

void CCustomErrorDialog::CreateChildren() {
  client_size_ = GetClientRect().GetSize();
  background_ = 0xF1F1F1;
  title_.SetText(u"<Put your title here>");
  title_.SetFont(ScaleY(18), false, false);
  title_.SetBackgroundColor(background_);
  title_.SetTextColor(kErrorTitleColor);
  title_.Create(GetTitlePosition(), this);
  title_.SetPosition(GetTitlePosition());
  message_.SetText(u"<put your text here>")->SetTextColor(kErrorTitleColor);
  message_font_.Create(ScaleY(12), false, false);
  message_.SetFont(message_font_);
  message_.SetPosition(GetMessagePosition());
  message_.SetSize({client_size_.cx - 2 * Side(), MessageHeight()});
}

CPoint CCustomErrorDialog::GetTitlePosition() const {
  return {(client_size_.cx - title_.GetSize().cx) / 2, ScaleY(30)};
}

int CCustomErrorDialog::GetButtonsTop(int button_height) const {
  return client_size_.cy - ScaleY(35) - button_height;
}

CSize CCustomErrorDialog::GetMessageSize() {
  if (message_size_.cx < 0 || message_size_.cy < 0) {
    const CSize box{client_size_.cx - 2 * Side(), GetButtonsTop(ButtonHeight()) - title_.GetBottom() - ScaleY(10)};
    // The text's own height, also when it needs more than the box.
    message_size_ = message_.CalcTextSize(message_.GetText(), box.cx, std::max(box.cy, kMeasureLimit));
  }
  return message_size_;
}

CPoint CCustomErrorDialog::GetMessagePosition() {
  const int title_bottom = title_.GetBottom();
  const int height = GetMessageSize().cy;
  return {Side(), title_bottom + (GetButtonsTop(ButtonHeight()) - title_bottom - height) / 2 - ScaleY(5)};
}

void CCustomErrorDialog::ResizeClient(CSize client) {
  if (client != client_size_) {
    SetClientSize(*this, client);
    // The toolkit stretches the only child of a resized top-level window
    // over its client area: the title, before the buttons exist, gets its
    // own size back.
    title_.SetText(title_.GetText());
  }
  client_size_ = client;
  const int height = message_size_.cy < 1 ? MessageHeight() : message_size_.cy;
  message_.SetSize({client.cx - 2 * Side(), height});
}

void CCustomErrorDialog::SetTitle(const std::u16string& text) {
  title_.SetText(text);
  const int needed = title_.GetSize().cx + 2 * Side();
  if (client_size_.cx < needed) ResizeClient({needed, client_size_.cy});
  title_.SetPosition(GetTitlePosition());
}

void CCustomErrorDialog::SetMessage(const std::u16string& text) {
  message_.SetText(text);
  message_size_ = {-1, -1};
  const CSize size = GetMessageSize();
  // A long message makes the dialog taller by exactly the excess.
  if (size.cy > MessageHeight()) ResizeClient({client_size_.cx, size.cy + client_size_.cy - MessageHeight()});
  message_.SetPosition(GetMessagePosition());
  Invalidate();
}

void CCustomErrorDialog::CreateButtons(const std::vector<ErrorDialogButton>& buttons) {
  if (buttons.empty()) return;
  std::vector<std::u16string> captions;
  for (const ErrorDialogButton& button : buttons) captions.push_back(button.caption);
  const int width = CalcButtonsWidth(captions, GetODButtonFontHeight(), ScaleX(100));
  const std::vector<int> lefts = GetButtonXPositions(client_size_.cx, width, static_cast<int>(buttons.size()));
  const int top = GetButtonsTop(ButtonHeight());
  for (size_t i = 0; i < buttons.size() && i < lefts.size(); ++i) {
    std::shared_ptr<CODButton> button;
    if (buttons[i].primary) {
      button = std::make_shared<CBlueButton>();
    } else {
      button = std::make_shared<CGrayButton>();
    }
    button->Create(buttons[i].caption, ui::Rect::FromOriginSize({lefts[i], top}, {width, ButtonHeight()}), this,
                   buttons[i].command_id);
    buttons_.push_back(std::move(button));
  }
}

void CCustomErrorDialog::LayoutButtons() {
  if (buttons_.empty()) return;
  const CSize size = buttons_.front()->GetSize();
  const std::vector<int> lefts = GetButtonXPositions(client_size_.cx, size.cx, static_cast<int>(buttons_.size()));
  const int top = GetButtonsTop(size.cy);
  for (size_t i = 0; i < buttons_.size() && i < lefts.size(); ++i) buttons_[i]->SetPosition({lefts[i], top});
}

void CCustomErrorDialog::LayoutChildren() {
  title_.SetPosition(GetTitlePosition());
  LayoutButtons();
  message_.SetPosition(GetMessagePosition());
}

}  // namespace tarvo::gui
