#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/canvas/Font.h"
#include "platform/ui/canvas/RichText.h"
#include "platform/ui/window/Wnd.h"

namespace platform::ui {

// What a click on an "APP:" link delivers: the message with its wParam,
// posted to the target window.
struct AppCommand {
  WindowHandle target = 0;
  unsigned message = 0;
  WPARAM w = 0;
  std::u16string name;  // the part after "APP:"
};

// A static control that shows the small markup subset of ParseMarkup
// (underline, links, centring, colours, non-breaking spaces), wrapped to
// its width, with the hand cursor over links, over its parent's background.
// Window thread only.
class HtmlStatic : public Wnd {
 public:
  // Re-reads the markup and redraws.
  void SetHtml(std::u16string markup);
  const std::u16string& GetHtml() const { return markup_; }
  void SetFont(const FontSpec& font);
  void SetTextColor(ColorRef color);
  // Replaces the table of link commands (copied).
  void SetAppCommands(std::vector<AppCommand> commands) { commands_ = std::move(commands); }
  // The text as laid out in the current width.
  const RichText& Text();

 protected:
  LRESULT WindowProc(unsigned message, WPARAM w, LPARAM l) override;
  void OnPaint(Canvas& canvas) override;
  // Only the text is drawn: the parent's background shows around it.
  bool OnEraseBackground(Canvas& canvas) override;

 private:
  void Relayout();

  std::u16string markup_;
  FontSpec font_;
  ColorRef color_ = 0;
  std::vector<AppCommand> commands_;
  std::unique_ptr<RichText> text_;
  int laid_out_width_ = -1;
};

}  // namespace platform::ui
