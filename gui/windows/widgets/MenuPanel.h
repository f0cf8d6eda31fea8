#pragma once

#include <array>
#include <functional>
#include <memory>

#include "gui/windows/elements/ImageElement.h"
#include "gui/windows/layouts/BoxLayout.h"
#include "gui/windows/widgets/ODImageButton.h"
#include "platform/ui/window/Wnd.h"

// What the menu panel reads and asks for; the page container connects it
// to the controller, the model and the application. Window thread.
class IMenuPanelHost {
 public:
  virtual bool HasActivity() = 0;
  virtual bool IsOnline() = 0;
  // The application's menus 340 (settings) and 341 (options) at a point of
  // the screen.
  virtual void ShowSettingsMenu(platform::ui::Point screen) = 0;
  virtual void ShowOptionsMenu(platform::ui::Point screen) = 0;
  virtual void ShowActivityPage() = 0;
  // The share dialog, modally, unless another modal window is open.
  virtual void RunShareDialog() = 0;

 protected:
  virtual ~IMenuPanelHost() = default;
};

// The coloured bar at the top of the page container: the logo in the
// middle, the settings and activity buttons on the left and, for a panel
// with a non-zero number, the share and options buttons on the right.
// Window thread only.
class CMenuPanel : public platform::ui::Wnd, public std::enable_shared_from_this<CMenuPanel> {
 public:
  enum ButtonId { kSettings = 1, kActivity = 2, kShare = 3, kOptions = 4 };
  static constexpr platform::ui::ColorRef kLeftColor = 0xF1BA21;
  static constexpr platform::ui::ColorRef kRightColor = 0xDE206E;

  // The host is not owned and outlives the panel.
  CMenuPanel(unsigned char number, IMenuPanelHost& host);

  bool Create(CPoint position, int width, platform::ui::Wnd* parent);
  void SetVisible(bool visible);
  // 0 while hidden.
  int GetBottom() const { return visible_ ? position_.y + size_.cy : 0; }
  // Runs later on the window thread, once now and after each change of size.
  void SetResizeCallback(std::function<void()> callback);
  void SetTop(int y);
  void SetSize(CSize size);
  virtual void SetWidth(int width);

  // What the model's changes lead to.
  void OnActivityChanged();
  void OnOnlineChanged();

  // Buttons, logo and layout; creation runs it (the buttons get windows
  // when the panel has one).
  void BuildLayout();
  nembris::gui::CODImageButton& Button(ButtonId id) { return buttons_[id - 1]; }
  bool IsFullVariant() const { return number_ != 0; }
  CSize GetSize() const { return size_; }

  // Paints the gradient and the logo; also what a headless test calls.
  void OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& client);

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override { OnDraw(canvas, GetClientRect()); }
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  void SetActivityImages(bool has_activity);
  void RequestResize();
  platform::ui::Point ButtonCorner(ButtonId id);

  CPoint position_;
  CSize size_;
  bool visible_ = true;
  CImageElement logo_;
  std::array<nembris::gui::CODImageButton, 4> buttons_;
  // After the items it places: it goes first.
  std::unique_ptr<CHLayout> layout_;
  unsigned char number_;
  IMenuPanelHost& host_;
  std::function<void()> resize_callback_;
};
