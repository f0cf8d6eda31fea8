#pragma once

#include <string>

#include "gui/windows/Fonts.h"
#include "gui/windows/layouts/LayoutItem.h"
#include "gui/windows/widgets/NotificationButton.h"
#include "platform/ui/window/Wnd.h"

// The coloured bar across the top of a page with one line of text: it
// slides in from above, shows a close button while the mouse is over it,
// and tells its parent with UWM_NOTIFICATION_CHANGED whenever it moves,
// shows or hides. Window thread only.
class CNotification : public platform::ui::Wnd {
 public:
  enum Type { kInformation = 0, kError = 1, kWarning = 2 };
  static constexpr unsigned kSlideTimer = 1;
  static constexpr unsigned kSlideMilliseconds = 60;
  static constexpr unsigned kHoverTimer = 2;
  static constexpr unsigned kHoverMilliseconds = 100;
  static constexpr int kCloseButtonId = 1;

  CNotification();

  // Starts one bar height above `rect` and slides into it. Null when the
  // window cannot be created.
  virtual CNotification* Create(int type, std::u16string text, const platform::ui::Rect& rect,
                                platform::ui::Wnd* parent);
  virtual void SetSize(CSize size);
  virtual void Hide();
  void SetVisible(bool visible);
  void SetEnable(bool enable);
  bool IsShown() const { return visible_; }
  int Type() const { return type_; }
  // 0 while hidden.
  int GetBottom() const { return visible_ ? position_.y + size_.cy : 0; }
  void SetPosition(CPoint position);
  void ShowCloseButton(bool allowed);
  void SetSlideIn(bool slide) { slide_in_ = slide; }

  // One tick of the timer `id`: the window's timers deliver them, and tests
  // drive them as their clock.
  void OnTimer(unsigned id);
  CPoint GetPosition() const { return position_; }
  int Step() const { return step_; }
  platform::ui::ColorRef BackgroundColor() const { return background_; }
  CODImageHoverButton& CloseButton() { return close_; }
  CPoint TextPosition() const { return text_position_; }
  const CFontX& Font() const { return font_; }

  // Paints background, border lines and text; also what a headless test calls.
  void OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& client);

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override { OnDraw(canvas, GetClientRect()); }
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }
  // The background and border lines alone.
  void DrawBackground(platform::ui::Canvas& canvas, const platform::ui::Rect& client);
  void SetType(int type);
  void PostMessageToParent();
  void StartTimer(unsigned id);
  void StopTimer(unsigned id);

  int type_ = kInformation;
  CPoint position_;
  CSize size_;
  platform::ui::ColorRef background_ = 0;
  platform::ui::ColorRef border_ = 0;
  bool visible_ = true;
  bool enabled_ = true;
  bool slide_in_ = true;
  CFontX font_;
  std::u16string text_;
  CSize text_size_;
  CPoint text_position_;
  platform::ui::ColorRef text_color_ = 0;
  int close_scheme_ = 2;
  CODImageHoverButton close_;
  bool close_allowed_ = true;
  CPoint target_;
  int step_ = 0;
  unsigned slide_timer_ = 0;
  unsigned hover_timer_ = 0;
};
