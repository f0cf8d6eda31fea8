/*
 * Turns plain text with delimiters into HTML with links and keeps a measured size for the layout.
 * Text, links and width limit feed Rebuild, which derives the markup, the plain copy used for
 * measuring and the size, then refreshes the control if it exists. Before Create the state is only
 * collected; Create hands it to the control, after which moves, sizes and flags are passed on as
 * well.
 */
#include "gui/windows/elements/HtmlElement.h"

#include "gui/windows/Scaling.h"
#include "gui/windows/elements/MultilineText.h"

namespace {

void ReplaceAll(std::u16string& text, std::u16string_view from, std::u16string_view to) {
  if (from.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // cannot loop forever.
  for (size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

HtmlElement::~HtmlElement() = default;

// Does not rebuild, so the size keeps the old font's measure until the next change of text, link
// or width.
void HtmlElement::SetFontHeight(int height) { font_.Create(height, false, false); }

void HtmlElement::AddLink(unsigned message, std::u16string command, std::u16string start, std::u16string end) {
  links_.push_back({message, std::move(command), std::move(start), std::move(end)});
  Rebuild();
  InstallCommands();
}

void HtmlElement::SetText(std::u16string text, bool centred) {
  text_ = std::move(text);
  centred_ = centred;
  Rebuild();
}

void HtmlElement::SetMaxWidth(int width) {
  max_width_ = width;
  Rebuild();
}

void HtmlElement::Rebuild() {
  html_ = text_;
  plain_ = text_;
  for (const Link& link : links_) {
    const size_t a = html_.find(link.start);
    const size_t b = html_.find(link.end);
    // For "[r]Go[/r]" a is 0 and b is 5, which leaves the two characters from 3 as the label. A
    // missing or reversed pair leaves the markup as it is.
    if (a != std::u16string::npos && b != std::u16string::npos && a < b) {
      std::u16string label = html_.substr(a + link.start.size(), b - a - link.start.size());
      ReplaceAll(label, u" ", u"&nbsp;");  // a link never wraps
      html_ = html_.substr(0, a) + u"<u><a href=\"APP:" + link.command + u"\">" + label + u"</a></u>" +
              html_.substr(b + link.end.size());
    }
    ReplaceAll(plain_, link.start, u" ");
    ReplaceAll(plain_, link.end, u" ");
  }
  if (centred_ && !html_.empty()) {
    html_ = u"<center>" + html_ + u"</center>";
  }
  CMultilineText measure;
  if (font_.IsCreated()) measure.SetFont(font_);
  if (centred_) measure.SetAlignment(1);
  CSize size = measure.CalcTextSize(plain_, max_width_, ScaleY(10000));
  size.cx += ScaleX(4);
  size.cy += ScaleY(4);
  // The width never passes the limit, and a limit of 0, the initial value, gives width 0.
  if (centred_ || size.cx > max_width_) {
    size.cx = max_width_;
  }
  size_ = size;
  if (created_) {
    MoveControl();
    control_.SetHtml(html_);
  }
}

void HtmlElement::InstallCommands() {
  std::vector<platform::ui::AppCommand> commands;
  if (created_) {
    for (const Link& link : links_) {
      commands.push_back({parent_->Handle(), link.message, 0, link.command});
    }
  }
  // The whole list is replaced each time; before Create there is no parent handle to send to, so
  // it is empty.
  control_.SetAppCommands(std::move(commands));
}

bool HtmlElement::Create(platform::ui::Wnd* parent, int id) {
  parent_ = parent;
  using namespace platform::ui::style;
  if (!control_.Create(parent, platform::ui::Rect::FromOriginSize(position_, size_),
                       kChild | (visible_ ? kVisible : 0u), u"", id)) {
    return false;
  }
  control_.SetFont(font_.Spec());
  control_.SetHtml(html_);
  created_ = true;
  // created_ must already be set, or an empty command list would be installed.
  InstallCommands();
  return true;
}

void HtmlElement::MoveControl() {
  using namespace platform::ui::swp;
  control_.SetWindowPos(nullptr, position_.x, position_.y, size_.cx, size_.cy, kNoZOrder | kNoCopyBits);
}

void HtmlElement::SetPosition(CPoint position) {
  position_ = position;
  if (created_) {
    using namespace platform::ui::swp;
    control_.SetWindowPos(nullptr, position.x, position.y, 0, 0, kNoSize | kNoZOrder | kNoCopyBits);
  }
}

void HtmlElement::SetSize(CSize size) {
  size_ = size;
  if (created_) {
    using namespace platform::ui::swp;
    control_.SetWindowPos(nullptr, 0, 0, size.cx, size.cy, kNoMove | kNoZOrder | kNoCopyBits);
  }
}

void HtmlElement::SetVisible(bool visible) {
  visible_ = visible;
  if (created_) control_.ShowWindow(visible);
}

void HtmlElement::SetEnable(bool enable) {
  enabled_ = enable;
  if (created_) control_.EnableWindow(enable);
}
