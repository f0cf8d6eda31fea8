/*
 * Keeps the client's main window in step with its tray icon: tray clicks, the restore message and
 * the loss of activation end in ShowFromTray or HideToTray. The shared visible_ holds what the
 * user wants, which can differ for a moment from what is on screen. LoadFrame sets it and creates
 * the window; the create message then builds the view, the tray icon and the task timer before it
 * starts the controller. From there the timer drives the controller's tasks.
 */
#include "gui/windows/app/MainFrame.h"

#include "common/Core/Logging.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/app/AppMenus.h"
#include "gui/windows/controller/IController.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/utils/UserPreferences.h"
#include "platform/ui/canvas/Canvas.h"
#include "platform/ui/window/MessageLoop.h"

namespace ui = platform::ui;

namespace {

// Mouse messages as the tray callback carries them in its second parameter; OnTrayMouse translates
// the desktop's events into these.
constexpr unsigned kTrayLButtonDown = 0x201;
// Hides a window that something other than the frame showed while the user
// wanted it hidden.
constexpr unsigned kHideUnwanted = ui::msg::kApp + 1;
constexpr unsigned kTrayLButtonDblClk = 0x203;
constexpr unsigned kTrayRButtonDown = 0x204;
// Texts of the tray: tip, balloon text and title, cut as the desktop takes them.
constexpr size_t kTipLimit = 128;
constexpr size_t kBalloonTextLimit = 256;
constexpr size_t kBalloonTitleLimit = 64;

// Keeps at most limit - 1 units: with 64, a text of 64 is cut to 63. The limit must be at least 1,
// since the subtraction is unsigned.
std::u16string Cut(std::u16string text, size_t limit) {
  if (text.size() > limit - 1) text.resize(limit - 1);
  return text;
}

// The application's icon: the product's blue mark.
std::shared_ptr<ui::Image> AppIcon() {
  auto icon = ui::Image::Create({32, 32});
  ui::Canvas canvas(icon);
  canvas.FillRect({2, 2, 30, 30}, ui::MakeRgb(0x1E, 0x6F, 0xD9));
  canvas.FillRect({10, 8, 14, 24}, ui::MakeRgb(255, 255, 255));
  canvas.FillRect({18, 8, 22, 24}, ui::MakeRgb(255, 255, 255));
  return icon;
}

}  // namespace

CMainFrame::CMainFrame(Parts parts) : parts_(std::move(parts)) {}

CMainFrame::~CMainFrame() {
  // Done here and not left to the base class: in this body WindowProc is still the frame's own and
  // the members are alive, so the destroy message can stop the timer and call on_destroyed.
  if (Exists()) DestroyWindow();
}

bool CMainFrame::LoadFrame(bool visible) {
  const ui::Size size = WindowSizeForClient(parts_.default_size);
  // Shown by the application once its start-up went through: a start that
  // the update library ends shows no window.
  visible_ = visible;
  const unsigned window_style = ui::style::kBorder;
  // OnCreate runs inside this call, so parts_ and visible_ must be set before it.
  return CreateEx(ui::exstyle::kTopmost | ui::exstyle::kToolWindow, nullptr, {0, 0, size.cx, size.cy},
                  window_style, u"Main Frame");
}

int CMainFrame::OnCreate() {
  const ui::Size frame = ui::Size{GetWindowRect().Width(), GetWindowRect().Height()};
  // The width is both lower and upper bound, so the user can change only the height, and not below
  // its starting value.
  SetSizeLimits(frame, {frame.cx, -1});
  view_.SetParts(parts_.view);
  if (!view_.Create(this, GetClientRect(), ui::style::kChild | ui::style::kVisible | ui::style::kBorder, {},
                    CChildView::kFirstPaneId)) {
    TARVO_LOGGER(logger);
    logger.Info("Failed to create view window");
    return -1;
  }
  // Made after the view, so a failed view leaves no icon behind. The factory may return null,
  // which is why each use of tray_ checks it.
  tray_ = parts_.make_tray(this);
  if (tray_) tray_->Add(*AppIcon(), Cut(TranslateId(IDS_APP_NAME), kTipLimit));
  SetTimer(kTaskTimer, kTaskTimerPeriodMs);
  // Last, so that the controller starts with the view, the tray and the timer in place.
  parts_.controller.Start();
  return 0;
}

ui::LRESULT CMainFrame::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  switch (message) {
    case ui::msg::kCreate:
      return OnCreate();
    case ui::msg::kClose:
      if (tray_) tray_->Delete();
      DestroyWindow();
      return 0;
    case ui::msg::kDestroy:
      KillTimer(kTaskTimer);
      if (parts_.on_destroyed) parts_.on_destroyed();
      break;
    case ui::msg::kSize:
      // A size message can come before OnCreate has made the view.
      if (view_.Exists()) {
        const ui::Rect client = GetClientRect();
        view_.SetWindowPos(nullptr, 0, 0, client.Width(), client.Height(), ui::swp::kNoZOrder | ui::swp::kNoMove);
      }
      break;
    case ui::msg::kShowWindow:
      if (w && !visible_ && !showing_) {
        // Nothing but the frame itself shows it while the user wants it hidden.
        PostMessage(kHideUnwanted, 0, 0);
      } else if (w) {
        PlaceAtTrayIcon();
      }
      break;
    case ui::msg::kSetFocus:
      if (view_.Exists()) view_.SetFocus();
      return 0;
    case ui::msg::kActivate:
      // A click on the tray icon first takes the activation away. Hiding here would clear
      // visible_, and the click itself would then show the window again instead of hiding it.
      if (w == 0 && visible_ && !IsCursorOverTrayIcon() && !IsCursorOverWindow()) HideToTray();
      break;
    case ui::msg::kQueryEndSession:
      return OnQueryEndSession() ? 1 : 0;
    case ui::msg::kTimer:
      if (w == kTaskTimer) {
        parts_.controller.ProcessTasks();
        return 0;
      }
      break;
    case kHideUnwanted:
      // Checked again, because the user may have asked for the window between the post and now.
      if (!visible_) ui::Wnd::ShowWindow(false);
      return 0;
    case kTrayCallbackMessage:
      OnTrayCallback(static_cast<unsigned>(w), static_cast<unsigned>(l));
      return 0;
    default:
      if (message == UWM_RESTORE_WINDOW) {
        ShowFromTray();
        return 0;
      }
      break;
  }
  return Wnd::WindowProc(message, w, l);
}

// The client keeps nothing the service does not: a logoff or shutdown may
// go on.
bool CMainFrame::OnQueryEndSession() {
  TARVO_LOGGER(logger);
  logger.Debug("WM_QUERYENDSESSION");
  return true;
}

bool CMainFrame::OnCmdMsg(unsigned id, int code, ui::CmdUI* ui) {
  // The first to return true ends the search. The controller is asked only to execute or to update
  // an item; other codes start at the view.
  if ((code == ui::command_code::kExecute || code == ui::command_code::kUpdateUi) &&
      parts_.controller.OnCmdMsg(id, code, ui)) {
    return true;
  }
  if (view_.Exists() && view_.OnCmdMsg(id, code, ui)) return true;
  if (parts_.app_commands && parts_.app_commands(id, code, ui)) return true;
  return Wnd::OnCmdMsg(id, code, ui);
}

void CMainFrame::OnTrayMouse(unsigned message) {
  // The desktop reports the button's release; the frame's tray handling is
  // written for the press.
  const unsigned mouse = message == ui::msg::kRButtonUp       ? kTrayRButtonDown
                         : message == ui::msg::kLButtonDblClk ? kTrayLButtonDblClk
                                                              : kTrayLButtonDown;
  // Sent through the callback message so that OnTrayCallback alone decides what a click does.
  SendMessage(kTrayCallbackMessage, kTrayIconId, mouse);
}

void CMainFrame::OnTrayCallback(unsigned icon_id, unsigned mouse_message) {
  if (icon_id != kTrayIconId) return;
  if (mouse_message == kTrayLButtonDown || mouse_message == kTrayLButtonDblClk) {
    // Decided by the user's wish, not by the window's state on screen. A double click toggles like
    // a press.
    if (visible_) {
      HideToTray();
    } else {
      ShowFromTray();
    }
  } else if (mouse_message == kTrayRButtonDown) {
    parts_.menus.ShowPopupMenu(CAppMenus::kTrayMenu, ui::Wnd::GetCursorPos(), *this);
  }
}

void CMainFrame::HideToTray() {
  // Cleared before the window hides: the deactivation that hiding brings would otherwise call this
  // method again.
  visible_ = false;
  ui::Wnd::ShowWindow(false);
  // True only the first time, so the hint is not repeated at later hides.
  if (parts_.preferences.SetTrayInfoShown()) ShowTrayBalloon();
}

void CMainFrame::ShowFromTray() {
  // Both flags go up before the show, so that the show message places the window at the tray
  // instead of posting kHideUnwanted.
  visible_ = true;
  showing_ = true;
  ui::Wnd::ShowWindow(true);
  showing_ = false;
  parts_.shell.BringToFront(*this);
  SetFocus();
}

void CMainFrame::ShowTrayBalloon() {
  if (!tray_) return;
  tray_->ShowBalloon(Cut(TranslateId(IDST_VLM_TRAY_TITLE), kBalloonTitleLimit),
                     Cut(TranslateId(IDST_VLM_TRAY_MESSAGE), kBalloonTextLimit), ui::TrayIcon::BalloonIcon::kNone);
}

ui::Point CMainFrame::PlaceNearTrayIcon(const ui::Rect& work_area, const ui::Rect& frame,
                                        const std::optional<ui::Rect>& icon) {
  ui::Point at{frame.left, frame.top};
  if (icon) {
    // A 360 x 480 frame and a 16 x 16 icon at (900, 300) give x = 900 - 172 = 728 and y = 300 -
    // 232 = 68.
    at.x = icon->left - (frame.Width() - icon->Width()) / 2;
    at.y = icon->top - (frame.Height() - icon->Height()) / 2;
  }
  // Inside the work area by its edges, also where it does not start at 0.
  if (at.x + frame.Width() > work_area.right) at.x = work_area.right - frame.Width();
  // The left and top edges are checked last, so a frame larger than the work area overhangs at the
  // right or bottom and keeps its top left corner in view.
  if (at.x <= work_area.left) at.x = work_area.left;
  if (at.y + frame.Height() > work_area.bottom) at.y = work_area.bottom - frame.Height();
  if (at.y <= work_area.top) at.y = work_area.top;
  return at;
}

void CMainFrame::PlaceAtTrayIcon() {
  const ui::Point at =
      PlaceNearTrayIcon(ui::MessageLoop::WorkArea(), GetWindowRect(), tray_ ? tray_->GetRect() : std::nullopt);
  // Only the position changes; the zero size is ignored. Activation is left to ShowFromTray, as
  // this runs in the middle of a show.
  SetWindowPos(nullptr, at.x, at.y, 0, 0, ui::swp::kNoSize | ui::swp::kNoZOrder | ui::swp::kNoActivate);
}

bool CMainFrame::IsCursorOverTrayIcon() const {
  const std::optional<ui::Rect> icon = tray_ ? tray_->GetRect() : std::nullopt;
  // An icon whose place is unknown counts as not under the cursor.
  return icon && icon->Contains(ui::Wnd::GetCursorPos());
}

bool CMainFrame::IsCursorOverWindow() const { return GetWindowRect().Contains(ui::Wnd::GetCursorPos()); }
