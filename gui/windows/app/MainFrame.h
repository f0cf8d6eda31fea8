#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "gui/windows/view/ChildView.h"
#include "platform/ui/desktop/Shell.h"
#include "platform/ui/desktop/TrayIcon.h"
#include "platform/ui/window/Wnd.h"

class CAppMenus;
class IController;
class UserPreferences;

// The client's one top-level window: a captionless, always-on-top tool
// window that hosts the page container, lives beside its tray icon, hides
// when the user turns elsewhere and comes to the front when another start
// of the client asks. Window thread only.
class CMainFrame : public platform::ui::Wnd, private platform::ui::TrayIcon::Delegate {
 public:
  static constexpr unsigned kTaskTimer = 531;
  static constexpr unsigned kTaskTimerPeriodMs = 200;
  static constexpr unsigned kTrayIconId = 128;
  static constexpr unsigned kTrayCallbackMessage = 0x401;

  using TrayFactory = std::function<std::unique_ptr<platform::ui::TrayIcon>(platform::ui::TrayIcon::Delegate*)>;
  struct Parts {
    IController& controller;
    UserPreferences& preferences;
    CAppMenus& menus;
    platform::ui::Shell& shell;
    TrayFactory make_tray;
    // Client area size at start and the bounds of the user's resizing.
    platform::ui::Size default_size;
    // Runs once the window is destroyed: the program ends.
    std::function<void()> on_destroyed;
    // The pages of the client view's container and who hears their events.
    CChildView::Parts view;
    // The application's own commands, asked after the controller and the view.
    std::function<bool(unsigned id, int code, platform::ui::CmdUI* ui)> app_commands;
  };

  explicit CMainFrame(Parts parts);
  ~CMainFrame() override;

  // Creates the window hidden, to be shown by ShowFromTray unless
  // `visible` is false; false when its creation failed.
  bool LoadFrame(bool visible);

  void HideToTray();
  void ShowFromTray();
  void ShowTrayBalloon();
  // Whether the user wants the window shown.
  bool IsShownByUser() const { return visible_; }
  CChildView& View() { return view_; }
  platform::ui::TrayIcon* Tray() const { return tray_.get(); }

  bool OnCmdMsg(unsigned id, int code, platform::ui::CmdUI* ui) override;

  // Where the window goes when shown: centred on the tray icon when its
  // place is known, kept inside the work area.
  static platform::ui::Point PlaceNearTrayIcon(const platform::ui::Rect& work_area, const platform::ui::Rect& frame,
                                               const std::optional<platform::ui::Rect>& icon);

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;

 private:
  int OnCreate();
  bool OnQueryEndSession();
  void OnTrayCallback(unsigned icon_id, unsigned mouse_message);
  void OnTrayMouse(unsigned message) override;
  void PlaceAtTrayIcon();
  bool IsCursorOverTrayIcon() const;
  bool IsCursorOverWindow() const;

  Parts parts_;
  CChildView view_;
  std::unique_ptr<platform::ui::TrayIcon> tray_;
  bool visible_ = false;
  // A show that the frame itself makes; any other while the user wants
  // the window hidden is undone.
  bool showing_ = false;
};
