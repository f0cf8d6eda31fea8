#pragma once

#include <string>

#include "gui/windows/elements/TextLabel.h"
#include "gui/windows/layouts/BoxLayout.h"
#include "gui/windows/widgets/ControlItem.h"
#include "gui/windows/widgets/Hyperlink.h"
#include "platform/ui/window/Wnd.h"

namespace tarvo::gui::chat {

// The coloured band at the top of a chat window: the node's name and the
// chat status, and a Retry link after the status while the chat is idle.
// Window thread only.
class CChatWidgetHeader : public platform::ui::Wnd, public CControlItem {
 public:
  static constexpr unsigned kRetryTimer = 111;
  static constexpr unsigned kRetryMilliseconds = 5000;
  static constexpr int kRetryLinkId = 1;

  CChatWidgetHeader();
  bool Create(platform::ui::Wnd* parent);
  void SetStatus(int status);
  void SetNodeName(const std::u16string& name);

  platform::ui::ColorRef GetBackground() const { return background_; }
  const std::u16string& GetStatusText() const { return status_.GetDisplayText(); }
  const CTextLabel& StatusLabel() const { return status_; }
  CHyperlink& RetryLink() { return retry_; }

  void SetSize(CSize size) override;
  CSize GetMinSize() override { return layout_.GetMinSize(); }

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  void OnCreate();
  void MaybeShowHyperlink(bool repaint);
  void OnRetryClick();
  void OnRetryTimer();

  platform::ui::ColorRef background_ = 0xFB8A11;
  int status_code_ = 0;
  CTextLabel name_;
  CTextLabel status_;
  CHyperlink retry_;
  CVLayout layout_;
  bool retry_pending_ = false;
};

}  // namespace tarvo::gui::chat
