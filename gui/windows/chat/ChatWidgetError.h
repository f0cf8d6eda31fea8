#pragma once

#include <string>

#include "gui/windows/Fonts.h"
#include "gui/windows/elements/MultilineText.h"
#include "gui/windows/layouts/BoxLayout.h"
#include "gui/windows/widgets/ControlItem.h"
#include "platform/ui/window/Wnd.h"

namespace tarvo::gui::chat {

// The light red strip under a chat window's header that explains why two
// nodes cannot chat; hidden for every other status. It grows to fit its
// wrapped text when the window gets narrower. Window thread only.
class CChatWidgetError : public platform::ui::Wnd, public CControlItem {
 public:
  CChatWidgetError();
  bool Create(platform::ui::Wnd* parent);
  void SetStatus(int status);
  void SetText(const std::u16string& text);
  const std::u16string& GetText() const { return text_.GetText(); }

  void SetSize(CSize size) override;
  CSize GetMinSize() override;

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  void OnCreate();
  // Wraps the text at `width` less the margins and takes the height it needs.
  void FitText(int width);

  platform::ui::ColorRef background_ = 0x8787FF;
  int status_ = 6;
  CMultilineText text_;
  CFontX font_;
  CSize text_size_;
  CHLayout layout_;
};

}  // namespace tarvo::gui::chat
