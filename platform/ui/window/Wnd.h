#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/canvas/Canvas.h"
#include "platform/ui/canvas/Color.h"
#include "platform/ui/canvas/Geometry.h"
#include "platform/ui/window/CmdUI.h"
#include "platform/ui/window/Messages.h"

class wxWindow;

namespace platform::ui {

// Names a window for messages from any thread; 0 names none. A handle is
// never reused, so a message to a destroyed window is simply dropped.
using WindowHandle = std::uint32_t;

enum class Cursor { kArrow, kHand, kIBeam, kWait };

// Window styles the client's code passes.
namespace style {
inline constexpr unsigned kBorder = 0x00800000;
inline constexpr unsigned kDisabled = 0x08000000;
inline constexpr unsigned kVisible = 0x10000000;
inline constexpr unsigned kChild = 0x40000000;
inline constexpr unsigned kTabStop = 0x00010000;
}  // namespace style

// Extended styles of a top-level window, given to CreateEx.
namespace exstyle {
inline constexpr unsigned kTopmost = 0x00000008;
// A small frame without caption that shows in no task bar.
inline constexpr unsigned kToolWindow = 0x00000080;
}  // namespace exstyle

// One window of the tree, with message dispatch in the client's shape:
// everything that happens to the window arrives as a message (number and
// two parameters) at WindowProc, whose default handling calls the virtual
// handlers below. The native window is a wxWidgets one, hidden from
// subclasses. Window thread only, except Post: the operations that make,
// change or destroy the window check it in debug builds.
class Wnd {
 public:
  Wnd();
  // Destroys the native window when it still exists.
  virtual ~Wnd();
  Wnd(const Wnd&) = delete;
  Wnd& operator=(const Wnd&) = delete;

  // Creates the native window, a child of `parent` or, without a parent,
  // a top-level frame; `rect` is in the parent's client coordinates (the
  // screen's for a top-level window). Sends kCreate; a handler that returns
  // -1 fails the creation, and the window is destroyed again. False also
  // when the window already exists.
  bool Create(Wnd* parent, const Rect& rect, unsigned window_style, std::u16string_view text = {},
              int id = 0);
  // Create with extended styles (top-level windows only).
  bool CreateEx(unsigned ex_style, Wnd* parent, const Rect& rect, unsigned window_style,
                std::u16string_view text = {});
  // Sends kDestroy, then destroys the native window and those of all
  // children. The objects stay; Exists() is false from then on.
  void DestroyWindow();
  bool Exists() const { return native_ != nullptr; }
  WindowHandle Handle() const { return handle_; }
  // The live window of a handle, or null.
  static Wnd* FromHandle(WindowHandle handle);
  // Every live window without a parent, oldest first.
  static std::vector<Wnd*> TopLevelWindows();
  Wnd* GetParent() const { return parent_; }
  int GetDlgCtrlID() const { return id_; }
  const std::vector<Wnd*>& Children() const { return children_; }

  // Dispatches at once and returns the handler's result (0 when the
  // window does not exist).
  LRESULT SendMessage(unsigned message, WPARAM w = 0, LPARAM l = 0);
  // Queues the message behind every message posted before it, from any
  // thread; the window thread delivers it from its message loop. False
  // when there is no such window or no message loop.
  bool PostMessage(unsigned message, WPARAM w = 0, LPARAM l = 0) const;
  static bool Post(WindowHandle target, unsigned message, WPARAM w, LPARAM l);

  // kTimer with the id every `milliseconds` until KillTimer; setting an
  // existing id again restarts it with the new period.
  bool SetTimer(unsigned id, unsigned milliseconds);
  bool KillTimer(unsigned id);

  // Moves and sizes by the swp flags; `insert_after` is not used (the
  // client never changes z-order). Sends kWindowPosChanged.
  bool SetWindowPos(const Wnd* insert_after, int x, int y, int cx, int cy, unsigned flags);
  Rect GetWindowRect() const;
  // The whole window on the screen; empty when it does not exist.
  Rect GetScreenRect() const;
  // A point of the client area on the screen; unchanged without a window.
  Point ClientToScreen(Point client) const;
  Rect GetClientRect() const;
  // Bounds of the whole window's size for the user's resizing; a negative
  // maximum leaves that direction free.
  void SetSizeLimits(Size min, Size max);
  // The size the whole window needs for a client area of `client`.
  Size WindowSizeForClient(Size client) const;
  // Sends kShowWindow (wParam: show) before the change.
  void ShowWindow(bool show);
  bool IsWindowVisible() const;
  // A top-level window that fills the screen's work area by the user's or
  // the desktop's choice; false for every other window.
  bool IsMaximized() const;
  void EnableWindow(bool enable);
  bool IsWindowEnabled() const;
  void SetWindowText(std::u16string_view text);
  std::u16string GetWindowText() const;
  void Invalidate();
  void UpdateWindow();
  void SetToolTipText(std::u16string_view text);
  void SetBackgroundColor(ColorRef color) { background_ = color; }

  // Focus moves with kKillFocus to the old and kSetFocus to the new window.
  void SetFocus();
  static Wnd* GetFocus();
  // Mouse messages go to the capturing window until released; the window
  // that loses the capture gets kCaptureChanged.
  void SetCapture();
  static void ReleaseCapture();
  static Wnd* GetCapture();
  void SetCursor(Cursor cursor);
  // The cursor last set on the window (the arrow until one is set).
  Cursor GetCursor() const { return cursor_; }
  // The mouse position on the screen.
  static Point GetCursorPos();
  // One kMouseLeave when the mouse next leaves the window.
  void TrackMouseLeave() { tracking_leave_ = true; }
  // Sends the kMouseLeave asked for by TrackMouseLeave, once.
  void SendLeaveIfTracking();

  // Lets the parent paint, into this window's canvas, what it shows under
  // the window (its background and its own drawing): the background of a
  // control that has none of its own. Nothing without a parent.
  void PaintParentBackground(Canvas& canvas);

  // The window and its visible children as their paint handlers draw them.
  std::shared_ptr<Image> PrintToImage();

  // The toolkit's window, for the window layer's own wrappers; null when
  // the window does not exist.
  wxWindow* Native() const { return native_; }

  // A key pressed in this window is first offered to it and its ancestors,
  // closest first (PreTranslateKeyDown); true when one consumed it, and
  // then the window never sees the key (neither kKeyDown nor kChar).
  bool OfferKeyDown(WPARAM key);

  // Command routing: runs (code kExecute) or updates (kUpdateUi, `ui` set)
  // the command `id`; true when this window handled it.
  virtual bool OnCmdMsg(unsigned id, int code, CmdUI* ui);

 protected:
  virtual LRESULT WindowProc(unsigned message, WPARAM w, LPARAM l);
  // A key pressed in `target` (this window or a descendant) before it gets
  // there: Tab, Enter or Escape handled for a whole page. True consumes it.
  virtual bool PreTranslateKeyDown(Wnd* /*target*/, WPARAM /*key*/) { return false; }
  LRESULT DefWindowProc(unsigned message, WPARAM w, LPARAM l);
  // Default of kPaint: nothing drawn.
  virtual void OnPaint(Canvas& canvas);
  // Default of kEraseBkgnd: the background colour over the client area.
  virtual bool OnEraseBackground(Canvas& canvas);

  // Makes the native window; the default is a panel (child) or frame.
  virtual wxWindow* CreateNative(wxWindow* parent, const Rect& rect, unsigned window_style,
                                 std::u16string_view text);
  // Native controls paint and take input themselves; the window binds
  // only focus, size and destruction for them.
  void SetNativeControl() { native_control_ = true; }

 private:
  void BindNative();
  // Forgets the native window of this window and of its children, which
  // the toolkit destroys (or has destroyed).
  void Detach();
  void PaintInto(Canvas& canvas);
  void PrintInto(Canvas& canvas, Point origin);
  class TimerSet;

  WindowHandle handle_ = 0;
  wxWindow* native_ = nullptr;
  Wnd* parent_ = nullptr;
  std::vector<Wnd*> children_;
  int id_ = 0;
  unsigned ex_style_ = 0;
  ColorRef background_ = 0xF0F0F0;
  bool native_control_ = false;
  bool tracking_leave_ = false;
  Cursor cursor_ = Cursor::kArrow;
  Canvas* paint_canvas_ = nullptr;
  std::unique_ptr<TimerSet> timers_;
};

}  // namespace platform::ui
