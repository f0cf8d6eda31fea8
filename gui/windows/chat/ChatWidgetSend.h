#pragma once

#include <string>

#include "gui/windows/Fonts.h"
#include "gui/windows/elements/Lines.h"
#include "gui/windows/widgets/ControlItem.h"
#include "gui/windows/widgets/ODImageButton.h"
#include "gui/windows/widgets/WEdit.h"
#include "platform/ui/window/Wnd.h"

namespace tarvo::gui::chat {

class ChatWindowDelegate;

// The bottom of a chat window: the edit box and the send button. Only a
// ready chat shows the box; a refused send keeps the text for another try.
// Window thread only.
class CChatWidgetSend : public platform::ui::Wnd, public CControlItem {
 public:
  static constexpr int kEditId = 1;
  static constexpr int kSendId = 2;

  CChatWidgetSend();
  // Before Create; `delegate` may be null (the debug window sends nothing).
  void SetSender(ChatWindowDelegate* delegate, std::u16string node_id);
  bool Create(platform::ui::Wnd* parent);
  void SetStatus(int status);
  void Send();
  void FocusEdit();

  platform::ui::Edit& EditBox() { return edit_; }
  nembris::gui::CODImageButton& SendButton() { return button_; }
  platform::ui::ColorRef GetBackground() const { return background_; }

  void SetSize(CSize size) override;
  CSize GetMinSize() override;

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas& canvas) override;

 private:
  bool OnCreate();
  void LayoutChildren();

  ChatWindowDelegate* delegate_ = nullptr;
  std::u16string node_id_;
  platform::ui::ColorRef background_ = 0xFFFFFF;
  CHLine line_{0xE5DED8};
  CFontX font_;
  CEditEscEnter edit_;
  nembris::gui::CODImageButton button_;
  int fixed_height_;
};

}  // namespace tarvo::gui::chat
