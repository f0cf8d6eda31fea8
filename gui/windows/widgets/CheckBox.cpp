/*
 * Implements a captioned control, the check box that draws its state from four pictures, and the
 * radio button built on it. Creating a control makes the window, gives it a font if it has none,
 * and then sizes it. RecalcLayout works out the positions that OnDraw uses. Mouse and keyboard
 * messages pass through WindowProc, which remembers what is held down and calls Activate when a
 * press is completed; Activate changes the state and then tells the parent.
 */
#include "gui/windows/widgets/CheckBox.h"

#include "gui/windows/Scaling.h"
#include "gui/windows/images/ImageCache.h"
#include "platform/ui/canvas/SystemColors.h"
#include "platform/ui/canvas/TextLayout.h"

using platform::ui::Canvas;
using platform::ui::LPARAM;
using platform::ui::LRESULT;
using platform::ui::Rect;
using platform::ui::WPARAM;
namespace msg = platform::ui::msg;

namespace {
constexpr unsigned kSpaceKey = 0x20;
constexpr platform::ui::ColorRef kDisabledCaption = 0xACACB6;
constexpr CControlItem::Rules kCheckBoxRules{true, true, false, true};

// The ids must come in the order of ImageIndex (checked, unchecked, then the same two disabled),
// because OnDraw picks a picture by its place in the array.
CODCheckBox::Images ImagesById(const unsigned (&ids)[4]) {
  CImageCache& cache = GetImageCache();
  return {cache.GetImage(ids[0]), cache.GetImage(ids[1]), cache.GetImage(ids[2]), cache.GetImage(ids[3])};
}
}  // namespace

CWCheckBox::CWCheckBox() : CControlItem(*this, {0, 0}, kCheckBoxRules) {}

bool CWCheckBox::Create(platform::ui::Wnd* parent, int id) {
  if (!Wnd::Create(parent, StoredRect(), CreationStyle(), caption_, id)) return false;
  // A font set before creation is kept; only a control without one takes a copy of the default.
  if (!font_.IsCreated()) {
    const CMFont system;
    font_.CopyFrom(&system);
    SetSize(CaptionExtent());
  }
  SetSize(GetMinSize());
  return true;
}

void CWCheckBox::SetText(std::u16string text) {
  caption_ = std::move(text);
  // Before creation the text is only stored; Create hands it to the window later.
  if (!Exists()) return;
  SetWindowText(caption_);
  SetSize(GetMinSize());
  NotifyLayoutChanged();
}

void CWCheckBox::SetFont(int height, bool bold, bool italic) {
  font_.Create(height, bold, italic);
  SetSize(CaptionExtent());
  Invalidate();
}

CSize CWCheckBox::GetMinSize() {
  const CSize blank = font_.GetTextExtent(u" ");
  const CSize caption = CaptionExtent();
  // The height comes from a blank, so an empty caption still gets a full line. With a blank of 4 x
  // 16 and a caption 70 wide, the result is 92 x 18.
  return {blank.cx + blank.cy + caption.cx + 2, blank.cy + 2};
}

CODCheckBox::CODCheckBox()
    : background_(GetSysColorRgb(platform::ui::sys_color::kButtonFace)),
      caption_color_(GetSysColorRgb(platform::ui::sys_color::kWindowText)) {}

CODCheckBox::Images CODCheckBox::DefaultImages() const { return ImagesById({1041, 1042, 1043, 1044}); }
CODCheckBox::Images CODRadioButton::DefaultImages() const { return ImagesById({1045, 1046, 1047, 1048}); }

bool CODCheckBox::CreateWithImages(platform::ui::Wnd* parent, int id, Images images) {
  images_ = std::move(images);
  return Create(parent, id);
}

bool CODCheckBox::CreateWithDefaultImages(platform::ui::Wnd* parent, int id) {
  return CreateWithImages(parent, id, DefaultImages());
}

bool CODRadioButton::CreateWithImages(platform::ui::Wnd* parent, int id, Images images) {
  SetImages(std::move(images));
  // This goes straight to Wnd::Create, because CWCheckBox::Create would already fill in its own
  // default font, and the scaled one below would not be used.
  if (!Wnd::Create(parent, StoredRect(), CreationStyle(), caption_, id)) return false;
  if (!font_.IsCreated()) font_.Create(ScaleY(12), false, false);
  SetSize(GetMinSize());
  return true;
}

// CreateWithImages is not virtual, so the inherited version of this method would call the check
// box's one and miss the radio button's font.
bool CODRadioButton::CreateWithDefaultImages(platform::ui::Wnd* parent, int id) {
  return CreateWithImages(parent, id, DefaultImages());
}

void CODCheckBox::SetTextColor(platform::ui::ColorRef color) {
  caption_color_ = color;
  Invalidate();
}

void CODCheckBox::SetBackgroundColor(platform::ui::ColorRef color) {
  background_.SetColor(color);
  Invalidate();
}

void CODCheckBox::SetBackgroundMode(int mode) {
  background_.SetMode(mode);
  Invalidate();
}

void CODCheckBox::RecalcLayout() {
  // The checked picture stands for all four when measuring. Without it the picture counts as 0 x 0
  // and the caption starts at the left edge.
  const CSize image = images_[kChecked] ? images_[kChecked]->GetSize() : CSize{};
  const CSize caption = CaptionExtent();
  const int caption_x = image.cx * 3 / 2;
  int height;
  if (caption.cy > image.cy) {
    // The picture's bottom ends an eighth of the caption's height above the caption's bottom:
    // heights 24 and 16 give 24 - 16 - 3 = 5.
    image_position_ = {0, caption.cy - image.cy - caption.cy / 8};
    caption_position_ = {caption_x, 0};
    height = caption.cy;
  } else {
    image_position_ = {0, 0};
    caption_position_ = {caption_x, (image.cy - caption.cy) / 2};
    height = image.cy;
  }
  // OnDraw uses this stored size for the text and the focus frame, so it does not measure again.
  caption_size_ = caption;
  SetSize({caption_x + caption.cx, height});
}

void CODCheckBox::SetChecked(bool checked) {
  checked_ = checked;
  Invalidate();
}

void CODCheckBox::OnActivated() { SetChecked(!checked_); }

void CODCheckBox::Activate() {
  // The state changes before the command is sent, so a parent that asks from its handler gets the
  // new value. Without a parent the state still changes.
  OnActivated();
  if (GetParent()) {
    GetParent()->SendMessage(msg::kCommand,
                             platform::ui::CommandWParam(GetDlgCtrlID(), platform::ui::notify::kButtonClicked),
                             Handle());
  }
}

LRESULT CODCheckBox::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  switch (message) {
    case msg::kButtonGetCheck:
      return checked_ ? 1 : 0;
    case msg::kButtonSetCheck:
      // Only the value 1 checks the box; any other value unchecks it.
      SetChecked(w == 1);
      return 0;
    case msg::kEnable:
      disabled_ = w == 0;
      Invalidate();
      break;
    case msg::kKeyDown:
      // Pressing another key while space is down clears the flag, which cancels the pending
      // toggle.
      space_held_ = w == kSpaceKey;
      break;
    case msg::kKeyUp:
      // The release counts only if its press arrived here and no mouse press is pending, so
      // keyboard and mouse together cannot toggle twice.
      if (space_held_ && !mouse_held_ && w == kSpaceKey) Activate();
      space_held_ = false;
      break;
    case msg::kLButtonDown:
    case msg::kLButtonDblClk:  // two fast clicks are two clicks
      mouse_held_ = true;
      SetFocus();
      break;
    case msg::kLButtonUp:
      // A click needs a press that began on this control and a release inside it, so dragging out
      // before letting go cancels it.
      if (mouse_held_ && !space_held_ && GetClientRect().Contains(platform::ui::PointFromLParam(l))) Activate();
      mouse_held_ = false;
      break;
    case msg::kSetFocus:
      focused_ = true;
      Invalidate();
      break;
    case msg::kKillFocus:
      focused_ = false;
      // After the focus has gone, the key release may reach another window, so a held space must
      // not linger here.
      space_held_ = false;
      Invalidate();
      break;
    default:
      break;
  }
  return Wnd::WindowProc(message, w, l);
}

void CODCheckBox::OnPaint(Canvas& canvas) { OnDraw(canvas, GetClientRect(), focused_); }

void CODCheckBox::OnDraw(Canvas& canvas, const Rect& client, bool focused) {
  // A negative x marks a layout that was never computed, so the first painting does it.
  if (image_position_.x < 0) RecalcLayout();
  // The background must come first and cover everything, since the separate erase step paints
  // nothing.
  background_.Paint(canvas, *this, position_, client);
  canvas.SetFont(font_.Spec());
  canvas.SetTextColor(disabled_ ? kDisabledCaption : caption_color_);
  const ImageIndex index = disabled_ ? (checked_ ? kCheckedDisabled : kUncheckedDisabled)
                                     : (checked_ ? kChecked : kUnchecked);
  if (images_[index]) images_[index]->Draw(canvas, image_position_.x, image_position_.y);
  Rect caption = Rect::FromOriginSize(caption_position_, caption_size_);
  canvas.DrawText(caption_, caption, platform::ui::draw_text::kVCenter | platform::ui::draw_text::kSingleLine);
  if (focused) canvas.DrawFocusRect(Rect::FromOriginSize(caption_position_, caption_size_));
}
