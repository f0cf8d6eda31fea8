/*
 * Shows a piece of markup and turns a click on an application link into a posted message. The
 * setters only store their value and drop the laid-out text; Text builds it again on the next
 * paint, mouse move or button release, so several changes in a row cost one layout.
 */
#include "platform/ui/window/HtmlStatic.h"

namespace platform::ui {

namespace {
constexpr std::u16string_view kAppPrefix = u"APP:";
}  // namespace

void HtmlStatic::SetHtml(std::u16string markup) {
  markup_ = std::move(markup);
  Relayout();
}

void HtmlStatic::SetFont(const FontSpec& font) {
  font_ = font;
  Relayout();
}

void HtmlStatic::SetTextColor(ColorRef color) {
  color_ = color;
  Relayout();
}

void HtmlStatic::Relayout() {
  text_.reset();
  Invalidate();
}

const RichText& HtmlStatic::Text() {
  const int width = GetClientRect().Width();
  // A resize needs no notice: the width is compared on each call. The returned reference ends with
  // the next rebuild or setter.
  if (!text_ || width != laid_out_width_) {
    text_ = std::make_unique<RichText>(ParseMarkup(markup_), font_, width, color_);
    laid_out_width_ = width;
  }
  return *text_;
}

void HtmlStatic::OnPaint(Canvas& canvas) { canvas.DrawRichText(Text(), {0, 0}); }

bool HtmlStatic::OnEraseBackground(Canvas& canvas) {
  if (!GetParent()) {
    return Wnd::OnEraseBackground(canvas);
  }
  PaintParentBackground(canvas);
  return true;
}

LRESULT HtmlStatic::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  if (message == msg::kMouseMove) {
    SetCursor(Text().LinkAt(PointFromLParam(l)).empty() ? Cursor::kArrow : Cursor::kHand);
  } else if (message == msg::kLButtonUp) {
    const std::u16string link = Text().LinkAt(PointFromLParam(l));
    if (link.starts_with(kAppPrefix)) {
      // "APP:Open" looks up "Open"; the first equal name wins, and an unknown one posts nothing.
      const std::u16string_view name = std::u16string_view(link).substr(kAppPrefix.size());
      for (const AppCommand& command : commands_) {
        if (command.name == name) {
          Post(command.target, command.message, command.w, 0);
          break;
        }
      }
    }
  }
  return Wnd::WindowProc(message, w, l);
}

}  // namespace platform::ui
