/*
 * Builds the activity page and handles its two buttons. Creating the window runs OnCreate, which
 * makes the buttons, the list and its scroll window and ties them together in nested layouts;
 * after that SetSize only has to resize the outer layout. Button presses arrive as commands in
 * WindowProc: clear is just passed to the container, while done first changes the entries and
 * rebuilds the list. Refresh and the edit mode use the list unchecked, so the window must have
 * been created before them.
 */
#include "gui/windows/view/ActivityPage.h"

#include "gui/windows/Fonts.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/list/IListController.h"
#include "gui/windows/usb_tree/DeviceInfo.h"
#include "gui/windows/view/IMultipageContainer.h"

namespace ui = platform::ui;

namespace {
constexpr char kActivityListKey[] = "CListActivity";
constexpr int kButtonMargin = 4;
}  // namespace

CActivityPage::CActivityPage(IPagesHost& host) : host_(host) {}

// Left to the members' own destruction, scroll_ would go before list_, because it is declared
// after it. The resets reverse that.
CActivityPage::~CActivityPage() {
  // The rows live in the scroll window, the layouts point at the items.
  layout_.reset();
  header_.reset();
  footer_.reset();
  list_.reset();
  scroll_.reset();
}

bool CActivityPage::CreatePage(ui::Wnd* parent) {
  // The rectangle is empty because the real size comes through SetSize.
  return Create(parent, {0, 0, 0, 0}, ui::style::kChild, u"ActivityPage", 0);
}

bool CActivityPage::OnCreate() {
  title_.SetFont(CFontCache::Instance().GetFont(ScaleY(17), false, false), false);
  title_.SetTextColor(0);
  // A fixed English title: the page has no translation of its own.
  title_.SetText(u"Activity");

  // A false from here makes WindowProc answer the create message with -1, which reports the
  // creation as failed.
  if (!done_.Create({0, 0}, {0, 0}, this, kDoneId)) return false;
  header_ = std::make_unique<CHLayout>();
  // The leading spacer balances the button, so the title stays in the
  // middle of the page.
  header_->AddFixedSpacer({done_.GetMinSize().cx + kButtonMargin, kHeaderHeight});
  // The two stretching spacers share the spare width equally. With a button 60 wide, 64 is kept on
  // the left and 60 + 4 on the right.
  header_->AddSpacer({1, 0}, {1, 0})->SetStretchX(1);
  header_->AddItem(&title_, false)->SetAlignV(1)->SetAlignH(1);
  header_->AddSpacer({1, 0}, {1, 0})->SetStretchX(1);
  header_->AddItem(&done_, false)->SetAlignV(1)->SetAlignH(2);
  header_->AddFixedSpacer({kButtonMargin, 0});

  if (!clear_.Create({0, 0}, {0, 0}, this, kClearId)) return false;
  footer_ = std::make_unique<CHLayout>();
  // Has no width; it only keeps the row at the footer's height.
  footer_->AddFixedSpacer({0, kFooterHeight});
  footer_->AddItem(&clear_, false)->SetAlignV(1)->SetAlignH(1)->SetStretchX(1);

  list_ = std::make_unique<tarvo::gui::CListActivity>(kBackground);
  scroll_ = std::make_unique<tarvo::gui::CListScrollWindow>();
  if (!scroll_->Create(this)) return false;
  scroll_->SetList(list_.get());
  list_->Attach(&host_.Lists(), kActivityListKey);

  top_line_.SetColor(kLineColor);
  bottom_line_.SetColor(kLineColor);
  layout_ = std::make_unique<CVLayout>();
  layout_->AddItem(header_.get(), false)->SetStretchX(1);
  layout_->AddItem(&top_line_, false)->SetStretchX(1);
  // The only item that stretches downwards, so the list takes the height left by header, lines and
  // footer.
  layout_->AddItem(scroll_.get(), false)->SetStretchX(1)->SetStretchY(1);
  layout_->AddItem(&bottom_line_, false)->SetStretchX(1);
  layout_->AddItem(footer_.get(), false)->SetStretchX(1);
  // SetSize may have come before the layout existed and then only kept the size, so it is applied
  // now.
  layout_->SetSize(size_);
  return true;
}

void CActivityPage::Show() {
  ShowWindow(true);
  // Fetches the mode the container holds for this page, so one chosen while the page was hidden
  // takes effect now.
  if (container) SetPageMode(container->GetPageMode(kActivityPage));
}

void CActivityPage::Hide() { ShowWindow(false); }

void CActivityPage::Refresh() { list_->CreateListFromActivity(); }

void CActivityPage::SetPageMode(int mode) {
  mode_ = mode;
  if (mode == kModeEditSelected) list_->EditSelected();
}

void CActivityPage::SetSize(ui::Size size) {
  if (Exists() && GetClientRect().GetSize() != size) {
    SetWindowPos(nullptr, 0, 0, size.cx, size.cy,
                 ui::swp::kNoMove | ui::swp::kNoZOrder | ui::swp::kNoCopyBits | ui::swp::kNoOwnerZOrder);
  }
  size_ = size;
  if (layout_) layout_->SetSize(size);
  Invalidate();
}

void CActivityPage::OnDone() {
  for (const tarvo::gui::DeviceInfoPtr& entry : list_->GetInfos()) {
    // Entries of another kind convert to null and are passed over. The rebuild waits until the
    // loop ends, as it would change the list being walked.
    if (const auto activity = tarvo::gui::ToSpecialInfoActivity(entry)) activity->done = 1;
  }
  Refresh();
  if (container) container->SendPageEvent(kActivityPage, kDoneId, nullptr);
}

void CActivityPage::OnPaint(ui::Canvas& canvas) {
  canvas.FillRect(GetClientRect(), kBackground);
  if (header_) {
    canvas.FillRect(ui::Rect::FromOriginSize(header_->GetPosition(), header_->GetSize()), kHeaderColor);
  }
  // Title and lines are drawn by the page itself, after the fills that would otherwise cover them.
  title_.Draw(canvas);
  top_line_.Draw(canvas);
  bottom_line_.Draw(canvas);
}

ui::LRESULT CActivityPage::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  switch (message) {
    case ui::msg::kCreate:
      if (Wnd::WindowProc(message, w, l) == -1) return -1;
      return OnCreate() ? 0 : -1;
    case ui::msg::kSetFocus:
      if (scroll_) scroll_->SetFocus();
      return 0;
    case ui::msg::kMouseWheel:
      // Moves the focus to the list but, unlike the focus message, still lets the base class
      // handle the wheel.
      if (scroll_) scroll_->SetFocus();
      break;
    case ui::msg::kCommand:
      if (ui::CommandId(w) == kClearId) {
        if (container) container->SendPageEvent(kActivityPage, kClearId, nullptr);
        return 0;
      }
      if (ui::CommandId(w) == kDoneId) {
        OnDone();
        return 0;
      }
      break;
    default:
      break;
  }
  return Wnd::WindowProc(message, w, l);
}
