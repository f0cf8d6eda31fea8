/*
 * Keeps a vertical stack of message strips in a child window and turns mouse and command messages
 * into opened links and removed banners. A reload merges the source's list into banners_, while
 * ShowInfo and ShowError put in a single own message, marked by an empty id and kept at the end.
 * These changes finish in LayOut, which places the banners, sizes and shows or hides the window
 * and posts a notice to the parent. Drawing and hit tests read the positions set there, and a
 * banner's command id ties its close button's click back to it.
 */
#include "gui/windows/widgets/BannersPanel.h"

#include <algorithm>

#include "common/Core/Logging.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/widgets/ControlItem.h"
#include "platform/ui/canvas/TextLayout.h"
#include "platform/ui/desktop/OpenableUrl.h"

using platform::ui::Canvas;
using platform::ui::ColorRef;
using platform::ui::LPARAM;
using platform::ui::LRESULT;
using platform::ui::Rect;
using platform::ui::WPARAM;
namespace msg = platform::ui::msg;

namespace {
// Commands 1 to 1000 reaching the panel are taken as close clicks. 0 stays free to mean that no id
// was available, and an element's initial 1001 lies just outside the range.
constexpr int kMaxCommandId = 1000;

// Only web pages: a banner's link comes from the server.
bool IsWebAddress(const std::u16string& link) {
  auto starts = [&](std::u16string_view scheme) {
    if (link.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      char16_t c = link[i];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return (starts(u"http://") || starts(u"https://")) && platform::ui::IsOpenableUrl(link);
}
}  // namespace

CBannerElement::CBannerElement(int line_height) : size_{0, ScaleY(30)}, line_height_(line_height) {}

void CBannerElement::Create(int width, platform::ui::Wnd* panel, int command_id, int scheme) {
  position_ = {0, 0};
  size_ = {width, ScaleY(30)};
  command_id_ = command_id;
  // The button starts hidden; UpdateHover shows it while the cursor is over this banner.
  close_.SetVisible(false);
  close_.Create(scheme, CODImageHoverButton::kTopLine,
                Rect::FromOriginSize({width - ScaleX(30), 0}, ScaledSize(30, 30)), panel, command_id);
  LayOutText();
}

// ShowOwn and ReloadBanners know an own message by its empty id. SetContent picks the final
// colours from the severity, so an error must pass 0 and information 1 to match the colours set
// before Create.
void CBannerElement::CreateOwn(Kind kind, int width, std::u16string text, platform::ui::Wnd* panel,
                               int command_id) {
  id_.clear();
  const bool error = kind == Kind::kError;
  SetColors(error ? 0x8787FF : 0xFDDDBB, error ? 0xFFFFFF : 0x353535, error ? 0x8787FF : 0xE3C6A7, error ? 0 : 2);
  Create(width, panel, command_id, error ? 0 : 2);
  SetContent({"", std::move(text), u"", error ? 0 : 1});
}

void CBannerElement::CreateFromModel(int width, platform::ui::Wnd* panel, int command_id, const SBanner& content) {
  SetColors(0xCCFA9A, 0x353535, 0xADD483, 1);
  Create(width, panel, command_id, 1);
  SetContent(content);
}

void CBannerElement::SetColors(ColorRef background, ColorRef text, ColorRef border, int scheme) {
  background_ = background;
  text_color_ = text;
  border_ = border;
  close_.SetScheme(scheme);
}

// Also runs on a banner already in the list: a reload can change text, link and colours while the
// command id and close button stay. The tooltip holds the full text because Draw may cut it short.
void CBannerElement::SetContent(const SBanner& content) {
  id_ = content.id;
  text_ = content.text;
  link_ = content.link;
  tooltip_ = text_;
  if (!link_.empty()) tooltip_ += u"\nLink: " + link_;
  if (content.severity == 0) {
    SetColors(0x8787FF, 0xFFFFFF, 0x8787FF, 0);
  } else if (content.severity == 1) {
    SetColors(0xFDDDBB, 0x353535, 0xE3C6A7, 2);
  } else {
    SetColors(0xCCFA9A, 0x353535, 0xADD483, 1);
  }
}

int CBannerElement::SetTop(int y) {
  position_.y = y;
  const CSize button = close_.GetSize();
  close_.SetPosition({position_.x + size_.cx - button.cx, y + (size_.cy - button.cy) / 2});
  LayOutText();
  return y + size_.cy;
}

void CBannerElement::SetWidth(int width) {
  size_ = {width, ScaleY(30)};
  SetTop(position_.y);
}

// Needs the close button's size, so it runs after the button is created. Unscaled, with width 400
// and a 30 wide button, the text starts at 20 and gets 400 - 20 - 10 - 30 = 340, ending 10 pixels
// before the button.
void CBannerElement::LayOutText() {
  const int top = position_.y + (size_.cy - line_height_) / 2;
  const int left = position_.x + ScaleX(20);
  const int width = size_.cx - left - ScaleX(10) - close_.GetSize().cx;
  text_rect_ = Rect::FromOriginSize({left, top}, {width, line_height_});
}

bool CBannerElement::HitTest(CPoint point) const {
  return Rect::FromOriginSize(position_, size_).Contains(point);
}

void CBannerElement::Draw(Canvas& canvas, const platform::ui::FontSpec& font) {
  const Rect rect = Rect::FromOriginSize(position_, size_);
  canvas.FillRect(rect, background_);
  // A border equal to the background, as in the error look, is not drawn. Otherwise the line is
  // `pen` thick and starts pen - 1 below the top: row 0 for pen 1, rows 1 and 2 for pen 2.
  if (border_ != background_) {
    const int pen = ScaleY(1);
    canvas.FillRect({rect.left, rect.top + pen - 1, rect.right, rect.top + 2 * pen - 1}, border_);
  }
  canvas.SetFont(font);
  canvas.SetTextColor(text_color_);
  Rect text = text_rect_;
  namespace draw_text = platform::ui::draw_text;
  canvas.DrawText(text_, text, draw_text::kSingleLine | draw_text::kEndEllipsis | draw_text::kWordEllipsis);
}

CBannersPanel::CBannersPanel(IBannerSource* source, platform::ui::Shell& shell) : source_(source), shell_(shell) {}

CBannersPanel::~CBannersPanel() { banners_.clear(); }

bool CBannersPanel::Create(CPoint position, int width, platform::ui::Wnd* parent) {
  // Stored before the window is made, because the create message already loads banners using
  // width_.
  position_ = position;
  width_ = width;
  namespace style = platform::ui::style;
  return Wnd::Create(parent, Rect::FromOriginSize(position_, {width_, height_}),
                     style::kChild | (shown_ ? style::kVisible : 0), u"CBannersPanel", 0);
}

int CBannersPanel::LineHeight() const {
  return CFontCache::Instance().GetFont(ScaleY(12), false, false)->GetTextExtent(u" ").cy;
}

// Steps on from the last id given and wraps from 1000 to 1, so the first id is 2 and 1000 tries
// visit each id once. The null test is needed because ReloadBanners calls this while its sentinel
// is in the list.
int CBannersPanel::NewCommandId() {
  for (int tries = 0; tries < kMaxCommandId; ++tries) {
    counter_ = counter_ >= kMaxCommandId ? 1 : counter_ + 1;
    const bool taken = std::any_of(banners_.begin(), banners_.end(),
                                   [&](const auto& banner) { return banner && banner->CommandId() == counter_; });
    if (!taken) return counter_;
  }
  return 0;  // every id is in use: refused rather than handed out twice
}

void CBannersPanel::ShowInfo(std::u16string text) { ShowOwn(CBannerElement::Kind::kInformation, std::move(text), "ShowInfo"); }
void CBannersPanel::ShowError(std::u16string text) { ShowOwn(CBannerElement::Kind::kError, std::move(text), "ShowError"); }

void CBannersPanel::ShowOwn(CBannerElement::Kind kind, std::u16string text, const char* name) {
  // An own message is last whenever there is one, so looking at the back is enough to replace it.
  if (!banners_.empty() && banners_.back()->Id().empty()) banners_.pop_back();
  const int id = NewCommandId();
  TARVO_LOGGER(log);
  log.Debug("CBannersPanel::%s: %d", name, id);
  // No LayOut is needed: id 0 means that 1000 banners are held, which cannot be so if an own one
  // was just removed, so the list is unchanged.
  if (id == 0) return;
  auto banner = std::make_shared<CBannerElement>(LineHeight());
  banner->CreateOwn(kind, width_, std::move(text), this, id);
  banners_.push_back(std::move(banner));
  LayOut();
}

// Rebuilds the list in place so that known banners keep their element and command id. With a, b,
// own held and a model of b, a, the steps are "a b own |", "a own | b", "own | b a", where | is
// the sentinel. What remains before the sentinel is dropped, except the own message, giving "b a
// own".
void CBannersPanel::ReloadBanners() {
  if (!source_) return;
  const std::vector<SBanner> model = source_->GetBanners();
  banners_.push_back(nullptr);  // the sentinel
  for (const SBanner& content : model) {
    // The search covers both sides of the sentinel, so an id listed twice in the model yields one
    // banner, with the later content and place.
    auto found = std::find_if(banners_.begin(), banners_.end(),
                              [&](const auto& banner) { return banner && banner->Id() == content.id; });
    if (found != banners_.end()) {
      auto banner = *found;
      banners_.erase(found);
      banner->SetContent(content);
      banners_.push_back(std::move(banner));
      continue;
    }
    const int id = NewCommandId();
    // Skips this entry alone: later ones may already have an element that must still be moved past
    // the sentinel.
    if (id == 0) continue;
    auto banner = std::make_shared<CBannerElement>(LineHeight());
    banner->CreateFromModel(width_, this, id, content);
    banners_.push_back(std::move(banner));
  }
  while (!banners_.empty()) {
    auto front = banners_.front();
    banners_.erase(banners_.begin());
    if (!front) break;                               // the sentinel: done
    if (front->Id().empty()) banners_.push_back(front);  // the own banner goes last
  }
  LayOut();
}

// SetTop returns the bottom, which is the next banner's top: three banners 30 high sit at 0, 30
// and 60 and give a height of 90. A total of 0 means an empty list and hides the window whatever
// show_allowed_ says.
void CBannersPanel::LayOut() {
  int y = 0;
  for (const auto& banner : banners_) y = banner->SetTop(y);
  if (y != 0) {
    shown_ = show_allowed_;
    ShowWindow(shown_);
    height_ = y;
    ResizeControl(*this, {width_, height_});
    Invalidate();
  } else {
    shown_ = false;
    ShowWindow(false);
  }
  if (GetParent()) GetParent()->PostMessage(UWM_NOTIFICATION_CHANGED, 0, 0);
}

void CBannersPanel::SetWidth(int width) {
  width_ = width;
  for (const auto& banner : banners_) banner->SetWidth(width);
  ResizeControl(*this, {width_, height_});
  Invalidate();
}

void CBannersPanel::SetTop(int y) {
  position_.y = y;
  MoveControl(*this, position_);
  Invalidate();
}

void CBannersPanel::SetShowAllowed(bool allowed) {
  if (allowed == show_allowed_) return;
  show_allowed_ = allowed;
  LayOut();
}

void CBannersPanel::CloseBanner(int command_id) {
  auto found = std::find_if(banners_.begin(), banners_.end(),
                            [&](const auto& banner) { return banner->CommandId() == command_id; });
  if (found == banners_.end()) return;
  // `found` is used again below, so the source must not cause a reload from within this call; that
  // would invalidate the iterator.
  if (!(*found)->Id().empty() && source_) source_->CloseBanner((*found)->Id());
  (*found)->CloseButton().DestroyWindow();
  banners_.erase(found);
  LayOut();
}

// The pointer is borrowed from banners_ and is good only until the list changes.
CBannerElement* CBannersPanel::BannerAt(CPoint point) const {
  for (const auto& banner : banners_) {
    if (banner->HitTest(point)) return banner.get();
  }
  return nullptr;
}

bool CBannersPanel::ClickAt(CPoint point) {
  CBannerElement* banner = BannerAt(point);
  if (!banner || !IsWebAddress(banner->Link())) return false;
  return shell_.OpenUrl(banner->Link());
}

// Reads the cursor's position itself, so the timer can call it as well as a mouse move.
// Subtracting the panel's corner gives client coordinates; with the cursor outside, every close
// button is hidden.
bool CBannersPanel::UpdateHover() {
  const Rect screen = GetScreenRect();
  const platform::ui::Point cursor = GetCursorPos();
  const bool inside = screen.Contains(cursor);
  const CPoint local{cursor.x - screen.left, cursor.y - screen.top};
  for (const auto& banner : banners_) banner->ShowCloseButton(inside && banner->HitTest(local));
  return inside;
}

LRESULT CBannersPanel::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  switch (message) {
    case msg::kCreate: {
      const LRESULT result = Wnd::WindowProc(message, w, l);
      if (result == -1) return result;
      font_ = CFontCache::Instance().GetFont(ScaleY(12), false, false);
      ReloadBanners();
      return result;
    }
    case msg::kCommand: {
      const int id = static_cast<int>(platform::ui::CommandId(w));
      if (id >= 1 && id <= kMaxCommandId) {
        CloseBanner(id);
        return 0;
      }
      break;
    }
    case msg::kLButtonDown:
      ClickAt(platform::ui::PointFromLParam(l));
      break;
    case msg::kSetCursor: {
      const Rect screen = GetScreenRect();
      const platform::ui::Point cursor = GetCursorPos();
      const CBannerElement* banner = BannerAt({cursor.x - screen.left, cursor.y - screen.top});
      if (banner && !banner->Link().empty()) {
        SetCursor(platform::ui::Cursor::kHand);
        return 1;
      }
      SetCursor(platform::ui::Cursor::kArrow);
      break;
    }
    case msg::kMouseMove: {
      // Mouse moves over a close button go to that child window, and leaving the panel sends none
      // here, so a timer checks again every 100 ms.
      if (SetTimer(kHoverTimer, 100)) hover_timer_ = kHoverTimer;
      UpdateHover();
      const CBannerElement* banner = BannerAt(platform::ui::PointFromLParam(l));
      SetToolTipText(banner ? banner->Tooltip() : u"");
      break;
    }
    case msg::kTimer:
      // UpdateHover has already hidden the buttons when it returns false, so the timer can rest
      // until the next mouse move.
      if (w == kHoverTimer && hover_timer_ != 0 && !UpdateHover()) {
        KillTimer(hover_timer_);
        hover_timer_ = 0;
      }
      break;
    default:
      break;
  }
  return Wnd::WindowProc(message, w, l);
}

bool CBannersPanel::OnEraseBackground(Canvas& canvas) {
  canvas.FillRect(GetClientRect(), 0xF1F1F1);
  return true;
}

void CBannersPanel::OnPaint(Canvas& canvas) {
  const platform::ui::FontSpec font = font_ ? font_->Spec() : platform::ui::FontSpec{};
  for (const auto& banner : banners_) banner->Draw(canvas, font);
}
