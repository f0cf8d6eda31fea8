/*
 * Draws a caption with its own font and colours and keeps the control's size in step with it.
 * Setters that change text or font go through UpdateAutoSize, which measures the text unless the
 * owner fixed a size; SetSize switches between the two modes. OnPaint hands the client area and
 * enabled state to OnDraw, which paints the background first, then the text. The format flags
 * count only with a fixed size.
 */
#include "gui/windows/widgets/StaticText.h"

#include "gui/windows/Scaling.h"
#include "platform/ui/canvas/SystemColors.h"
#include "platform/ui/canvas/TextLayout.h"

using platform::ui::Canvas;
using platform::ui::Rect;
namespace draw_text = platform::ui::draw_text;
namespace sys_color = platform::ui::sys_color;

CStaticText::CStaticText()
    : format_(draw_text::kEndEllipsis),
      text_color_(GetSysColorRgb(sys_color::kWindowText)),
      disabled_color_(GetSysColorRgb(sys_color::kGrayText)),
      background_(GetSysColorRgb(sys_color::kButtonFace)) {}

// The window opens with whatever size is known so far. Without a font nothing could be measured
// yet, so the system font is copied in afterwards and the new window is resized to the text.
bool CStaticText::Create(CPoint position, platform::ui::Wnd* parent) {
  position_ = position;
  namespace style = platform::ui::style;
  if (!Wnd::Create(parent, Rect::FromOriginSize(position_, size_),
                   style::kChild | (visible_ ? style::kVisible : 0), u"CStaticText")) {
    return false;
  }
  if (!font_.IsCreated()) {
    const CMFont system;
    font_.CopyFrom(&system);
    UpdateAutoSize();
  }
  return true;
}

void CStaticText::SetText(std::u16string text) {
  text_ = std::move(text);
  UpdateAutoSize();
  Invalidate();
}

void CStaticText::SetFont(int height, bool bold, bool italic) {
  font_.Create(height, bold, italic);
  UpdateAutoSize();
  Invalidate();
}

void CStaticText::SetTextColor(platform::ui::ColorRef color) {
  text_color_ = color;
  Invalidate();
}

void CStaticText::SetTextColors(platform::ui::ColorRef enabled, platform::ui::ColorRef disabled) {
  text_color_ = enabled;
  disabled_color_ = disabled;
  Invalidate();
}

void CStaticText::SetBackgroundColor(platform::ui::ColorRef color) { background_.SetColor(color); }

void CStaticText::SetBackgroundMode(int mode) {
  background_.SetMode(mode);
  Invalidate();
}

void CStaticText::SetParentBackground(CGradientCdc* provider) {
  background_.SetProvider(provider);
  Invalidate();
}

// Word wrap and single line exclude each other, so exactly one of them is set.
void CStaticText::SetFormat(bool centred, bool word_wrap, bool ellipsis) {
  format_ = draw_text::kNoPrefix | (centred ? draw_text::kCenter : 0) |
            (word_wrap ? draw_text::kWordBreak | draw_text::kNoClip : draw_text::kSingleLine) |
            (ellipsis ? draw_text::kEndEllipsis : 0);
}

// Only {0, 0} releases the size; {50, 0} would still fix it.
void CStaticText::SetSize(CSize size) {
  if (size != CSize{0, 0}) {
    fixed_size_ = true;
    ApplySize(size);
  } else {
    fixed_size_ = false;
    UpdateAutoSize();
  }
}

void CStaticText::FitToText() {
  if (!fixed_size_) return;
  // The height of 10000 is just room to wrap in; kCalcRect asks for the bounds. The fitted width
  // becomes the new fixed width, so a later call wraps inside that one. The 2 added also keep an
  // empty text from giving {0, 0}, which SetSize reads as a release.
  const platform::ui::TextBlock block = platform::ui::LayOutText(
      FontMeasurer(), font_.Spec(), text_, {0, 0, size_.cx, 10000}, format_ | draw_text::kCalcRect);
  SetSize({block.bounds.Width() + 2, block.bounds.Height() + 2});
}

void CStaticText::SetPosition(CPoint position) {
  MoveControl(*this, position);
  position_ = position;
}

void CStaticText::SetVisible(bool visible) {
  if (visible == visible_) return;
  ShowWindow(visible);
  visible_ = visible;
}

void CStaticText::ApplySize(CSize size) {
  ResizeControl(*this, size);
  size_ = size;
}

// Waits for a font: until SetFont or Create supplies one, the size stays as it was.
void CStaticText::UpdateAutoSize() {
  if (!fixed_size_ && font_.IsCreated()) ApplySize(font_.GetTextExtent(text_));
}

void CStaticText::OnPaint(Canvas& canvas) { OnDraw(canvas, GetClientRect(), IsWindowEnabled()); }

void CStaticText::OnDraw(Canvas& canvas, const Rect& client, bool enabled) {
  // position_ goes along so that a parent's gradient is taken from the place the control covers.
  background_.Paint(canvas, *this, position_, client);
  canvas.SetFont(font_.Spec());
  canvas.SetTextColor(enabled ? text_color_ : disabled_color_);
  if (fixed_size_) {
    Rect rect = client;
    canvas.DrawText(text_, rect, format_);
  } else {
    canvas.TextOut({0, 0}, text_);
  }
}
