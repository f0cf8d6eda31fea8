/*
 * Puts a window model of handles and numbered messages on top of the toolkit's native windows.
 * Create makes the panel or frame, enters the object in the registry under a new handle and binds
 * the event handlers; these find the object again by its handle and call SendMessage, which runs
 * WindowProc and, for what that leaves over, DefWindowProc. Focus, capture and hover are kept once
 * for all windows in the registry, on the window thread. Detach cuts an object from its native
 * window, and from then on its handle finds nothing.
 */
#include "platform/ui/window/Wnd.h"

#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <map>

#include "platform/text/Unicode.h"
#include "platform/ui/window/NativeText.h"
#include "platform/ui/window/WindowThread.h"

namespace platform::ui {

namespace {

// Window thread only, like every window.
struct Registry {
  // Holds a window from Create until Detach, so an object found here has its native_ set and
  // callers use it without a test.
  std::map<WindowHandle, Wnd*> live;
  // Counts up and is not set back, so the handle of a window that has gone does not find a later
  // one. 0 is left free to mean no window.
  WindowHandle next = 1;
  WindowHandle focus = 0;
  WindowHandle capture = 0;
  WindowHandle hover = 0;  // the window the mouse last moved over
  bool shift_at_key = false;  // Shift was down when the key being handled went down
};

Registry& GetRegistry() {
  static Registry registry;
  return registry;
}

// Packs the buttons and modifier keys held during the event into bits: the left button with Ctrl
// gives 0x1 | 0x8 = 0x9.
WPARAM MouseKeys(const wxMouseEvent& e) {
  return (e.LeftIsDown() ? 0x1 : 0) | (e.RightIsDown() ? 0x2 : 0) | (e.ShiftDown() ? 0x4 : 0) |
         (e.ControlDown() ? 0x8 : 0) | (e.MiddleIsDown() ? 0x10 : 0);
}


// The toolkit does not always report leaving a window (after a mouse grab
// it may not), so a move over another window counts as leaving this one.
void HoverArrived(WindowHandle handle) {
  Registry& registry = GetRegistry();
  const WindowHandle old = registry.hover;
  // Stored before the old window is told, so further moves over the same window find no change and
  // send nothing.
  registry.hover = handle;
  if (old != handle) {
    if (Wnd* previous = Wnd::FromHandle(old)) {
      previous->SendLeaveIfTracking();
    }
  }
}

// Reached both from the toolkit's focus event and straight from SetFocus. Whichever comes first
// moves the focus and sends the two messages; the other finds the handle already stored and
// returns. Each message carries the handle of the other window, 0 if there was none before.
void FocusArrived(Wnd& window) {
  Registry& registry = GetRegistry();
  const WindowHandle old = registry.focus;
  if (old == window.Handle()) {
    return;
  }
  registry.focus = window.Handle();
  if (Wnd* previous = Wnd::FromHandle(old)) {
    previous->SendMessage(msg::kKillFocus, window.Handle(), 0);
  }
  window.SendMessage(msg::kSetFocus, old, 0);
}

}  // namespace

// Virtual key codes the client's code compares against.
constexpr WPARAM kVirtualKeyApps = 0x5D;
constexpr WPARAM kVirtualKeyF10 = 0x79;

// Translates the toolkit's key codes to virtual-key codes; a code without a case of its own passes
// through unchanged, apart from small letters.
WPARAM VirtualKeyOf(const wxKeyEvent& e) {
  switch (const int code = e.GetKeyCode()) {
    case WXK_BACK: return 0x08;
    case WXK_TAB: return 0x09;
    case WXK_RETURN:
    case WXK_NUMPAD_ENTER: return 0x0D;
    case WXK_ESCAPE: return 0x1B;
    case WXK_SPACE: return 0x20;
    case WXK_PAGEUP: return 0x21;
    case WXK_PAGEDOWN: return 0x22;
    case WXK_END: return 0x23;
    case WXK_HOME: return 0x24;
    case WXK_LEFT: return 0x25;
    case WXK_UP: return 0x26;
    case WXK_RIGHT: return 0x27;
    case WXK_DOWN: return 0x28;
    case WXK_DELETE: return 0x2E;
    case WXK_F2: return 0x71;
    case WXK_F5: return 0x74;
    case WXK_F10: return kVirtualKeyF10;
    case WXK_MENU:  // the Apps key as GTK names it
    case WXK_WINDOWS_MENU: return kVirtualKeyApps;
    // Small letters are folded to capitals because their codes overlap other keys: 'q' is 0x71,
    // the number returned above for F2, and becomes 0x51.
    default: return code >= 'a' && code <= 'z' ? code - 'a' + 'A' : static_cast<WPARAM>(code);
  }
}

void Wnd::SendLeaveIfTracking() {
  if (tracking_leave_) {
    // Cleared before sending, so one request gives one notice even when both the toolkit's leave
    // event and HoverArrived report the same leaving. A handler that asks again during the message
    // keeps its new request.
    tracking_leave_ = false;
    SendMessage(msg::kMouseLeave, 0, 0);
  }
}

// The timers of one window by id. They hold the window's handle and not its address, so a tick
// that finds no window does nothing. Setting an id that exists restarts its timer with the new
// interval instead of adding a second one.
class Wnd::TimerSet {
 public:
  explicit TimerSet(WindowHandle owner) : owner_(owner) {}
  void Set(unsigned id, unsigned milliseconds) {
    auto& timer = timers_[id];
    if (!timer) {
      timer = std::make_unique<Timer>(owner_, id);
    }
    // An interval of 0 is raised to 1 ms.
    timer->Start(static_cast<int>(std::max(1u, milliseconds)));
  }
  bool Kill(unsigned id) { return timers_.erase(id) > 0; }

 private:
  class Timer : public wxTimer {
   public:
    Timer(WindowHandle owner, unsigned id) : owner_(owner), id_(id) {}
    void Notify() override {
      if (Wnd* window = Wnd::FromHandle(owner_)) {
        window->SendMessage(msg::kTimer, id_, 0);
      }
    }

   private:
    WindowHandle owner_;
    unsigned id_;
  };
  WindowHandle owner_;
  std::map<unsigned, std::unique_ptr<Timer>> timers_;
};

Wnd::Wnd() = default;

// Ends the native window if it is still there. No kDestroy is sent: the derived part of the object
// has already ended, so its WindowProc could no longer run.
Wnd::~Wnd() {
  if (native_) {
    wxWindow* native = native_;
    // Detach comes first, so the destroy event of the native window finds no object; it also
    // clears native_, hence the copy.
    Detach();
    native->Destroy();
  }
  if (parent_) {
    std::erase(parent_->children_, this);
  }
  // Children are not deleted here; they only lose their link to this object.
  for (Wnd* child : children_) {
    child->parent_ = nullptr;
  }
}

// The result is in handle order, which is the order of creation.
std::vector<Wnd*> Wnd::TopLevelWindows() {
  std::vector<Wnd*> windows;
  for (const auto& [handle, window] : GetRegistry().live) {
    if (!window->parent_) windows.push_back(window);
  }
  return windows;
}

bool Wnd::CreateEx(unsigned ex_style, Wnd* parent, const Rect& rect, unsigned window_style,
                   std::u16string_view text) {
  // Set before Create, because CreateNative reads it. Only frames use it, so a child gets 0.
  ex_style_ = parent ? 0 : ex_style;
  return Create(parent, rect, window_style, text);
}

Wnd* Wnd::FromHandle(WindowHandle handle) {
  const auto& live = GetRegistry().live;
  const auto found = live.find(handle);
  return found == live.end() ? nullptr : found->second;
}

// Fails when the window already exists or the parent has no native window yet. An object whose
// window was destroyed can be created again and gets a new handle.
bool Wnd::Create(Wnd* parent, const Rect& rect, unsigned window_style, std::u16string_view text, int id) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (native_ || (parent && !parent->native_)) {
    return false;
  }
  native_ = CreateNative(parent ? parent->native_ : nullptr, rect, window_style, text);
  if (!native_) {
    return false;
  }
  Registry& registry = GetRegistry();
  handle_ = registry.next++;
  registry.live[handle_] = this;
  // Detach leaves the parent link in place, so a window created again under the same parent is
  // still in its list and must not be added twice.
  if (parent_ != parent) {
    parent_ = parent;
    if (parent) {
      parent->children_.push_back(this);
    }
  }
  id_ = id;
  timers_ = std::make_unique<TimerSet>(handle_);
  // Comes after the handle is entered, since the handlers copy handle_ and look it up.
  BindNative();
  if (window_style & style::kDisabled) {
    native_->Disable();
  }
  // A handler that answers -1 refuses the creation, and the window is taken down again.
  if (SendMessage(msg::kCreate, 0, 0) == -1) {
    DestroyWindow();
    return false;
  }
  // The kCreate handler may have destroyed the window without answering -1, so native_ is tested
  // again here and in the result.
  if (native_ && (window_style & style::kVisible)) {
    native_->Show();
  }
  return native_ != nullptr;
}

wxWindow* Wnd::CreateNative(wxWindow* parent, const Rect& rect, unsigned window_style, std::u16string_view text) {
  const wxPoint position(rect.left, rect.top);
  const wxSize size(rect.Width(), rect.Height());
  wxWindow* window;
  if (parent) {
    const long border = (window_style & style::kBorder) ? wxBORDER_SIMPLE : wxBORDER_NONE;
    auto* panel = new wxPanel();
    // With this style the toolkit leaves the background alone; PaintInto draws it together with
    // the content.
    panel->SetBackgroundStyle(wxBG_STYLE_PAINT);
    panel->Create(parent, wxID_ANY, position, size, wxTAB_TRAVERSAL | wxFULL_REPAINT_ON_RESIZE | border);
    panel->Hide();  // shown by the visible style, as the client's code expects
    window = panel;
  } else {
    long frame_style = wxDEFAULT_FRAME_STYLE;
    // A tool window replaces the default frame style altogether, while topmost is added to
    // whichever style was chosen.
    if (ex_style_ & exstyle::kToolWindow) {
      frame_style = wxBORDER_SIMPLE | wxFRAME_TOOL_WINDOW | wxFRAME_NO_TASKBAR | wxRESIZE_BORDER;
    }
    if (ex_style_ & exstyle::kTopmost) frame_style |= wxSTAY_ON_TOP;
    auto* frame = new wxFrame(nullptr, wxID_ANY, ToWx(text), position, size, frame_style);
    frame->SetBackgroundStyle(wxBG_STYLE_PAINT);
    window = frame;
  }
  // A frame got its text as the title above; a panel keeps it as its label, where GetWindowText
  // reads it back.
  if (parent) {
    window->SetLabel(ToWx(text));
  }
  return window;
}

void Wnd::BindNative() {
  const WindowHandle handle = handle_;
  // Every handler looks its window up by handle: the object may be gone
  // while the toolkit still delivers events to the native window.
  auto send = [handle](unsigned message, WPARAM w, LPARAM l) {
    if (Wnd* window = FromHandle(handle)) {
      window->SendMessage(message, w, l);
    }
  };
  wxWindow* native = native_;
  native->Bind(wxEVT_DESTROY, [handle, native](wxWindowDestroyEvent& e) {
    Wnd* window = FromHandle(handle);
    // Destroy events of child windows travel up to their parents, so the source is compared before
    // this object is detached.
    if (window && e.GetEventObject() == native) {
      window->Detach();
    }
    e.Skip();
  });
  native->Bind(wxEVT_SET_FOCUS, [handle](wxFocusEvent& e) {
    if (Wnd* window = FromHandle(handle)) {
      FocusArrived(*window);
    }
    e.Skip();
  });
  native->Bind(wxEVT_SIZE, [send](wxSizeEvent& e) {
    send(msg::kSize, 0, PointToLParam({e.GetSize().x, e.GetSize().y}));
    e.Skip();
  });
  // A native control paints itself and handles its own mouse and keys, so it gets only the
  // destroy, focus and size handlers above.
  if (native_control_) {
    return;
  }
  native->Bind(wxEVT_PAINT, [handle, native](wxPaintEvent&) {
    // Made even when the object has gone, because the toolkit requires a paint DC in each paint
    // handler.
    wxPaintDC dc(native);
    Wnd* window = FromHandle(handle);
    auto* cr = static_cast<cairo_t*>(dc.GetImpl()->GetCairoContext());
    if (window && cr) {
      Canvas canvas(cr);
      window->PaintInto(canvas);
    }
  });
  // Takes the erase event and does nothing, since PaintInto erases as part of the paint.
  native->Bind(wxEVT_ERASE_BACKGROUND, [](wxEraseEvent&) {});
  native->Bind(wxEVT_MOUSE_CAPTURE_LOST, [handle](wxMouseCaptureLostEvent&) {
    Registry& registry = GetRegistry();
    if (registry.capture == handle) {
      // Cleared before the message, so a handler that asks GetCapture already sees no holder.
      registry.capture = 0;
      if (Wnd* window = FromHandle(handle)) {
        window->SendMessage(msg::kCaptureChanged, 0, 0);
      }
    }
  });
  // Builds the handler for one mouse message. A move first settles which window is hovered and
  // lets the window choose its cursor, with the causing message in the high half of the parameter,
  // and then sends the move itself.
  auto mouse = [send, handle](unsigned message) {
    return [send, handle, message](wxMouseEvent& e) {
      if (message == msg::kMouseMove) {
        HoverArrived(handle);
        send(msg::kSetCursor, 0, 1 | (msg::kMouseMove << 16));
      }
      send(message, MouseKeys(e), PointToLParam({e.GetX(), e.GetY()}));
      e.Skip();
    };
  };
  native->Bind(wxEVT_MOTION, mouse(msg::kMouseMove));
  native->Bind(wxEVT_LEFT_DOWN, mouse(msg::kLButtonDown));
  native->Bind(wxEVT_LEFT_UP, mouse(msg::kLButtonUp));
  native->Bind(wxEVT_LEFT_DCLICK, mouse(msg::kLButtonDblClk));
  native->Bind(wxEVT_RIGHT_DOWN, mouse(msg::kRButtonDown));
  native->Bind(wxEVT_RIGHT_UP, mouse(msg::kRButtonUp));
  native->Bind(wxEVT_MOUSEWHEEL, [send](wxMouseEvent& e) {
    // The rotation is cut to 16 bits before it is widened, so a negative one keeps its sign in the
    // upper half and leaves the key bits alone: -120 becomes 0xFF88 and then 0xFF880000.
    const auto delta = static_cast<std::uint16_t>(static_cast<std::int16_t>(e.GetWheelRotation()));
    send(msg::kMouseWheel, MouseKeys(e) | (static_cast<WPARAM>(delta) << 16), PointToLParam({e.GetX(), e.GetY()}));
  });
  native->Bind(wxEVT_LEAVE_WINDOW, [handle](wxMouseEvent& e) {
    if (Wnd* window = FromHandle(handle)) {
      window->SendLeaveIfTracking();
    }
    e.Skip();
  });
  native->Bind(wxEVT_KEY_DOWN, [send, handle](wxKeyEvent& e) {
    const WPARAM key = VirtualKeyOf(e);
    Wnd* window = FromHandle(handle);
    if (window && window->OfferKeyDown(key)) return;  // not skipped: no kChar follows
    // kKeyDown carries only the key, so Shift is noted here for DefWindowProc, which needs it to
    // recognise Shift+F10.
    GetRegistry().shift_at_key = e.ShiftDown();
    send(msg::kKeyDown, key, 1);
    // Skipping lets the toolkit go on to the character event, from which kChar is sent.
    e.Skip();
  });
  native->Bind(wxEVT_KEY_UP, [send](wxKeyEvent& e) {
    send(msg::kKeyUp, VirtualKeyOf(e), 1);
    e.Skip();
  });
  native->Bind(wxEVT_CHAR, [send](wxKeyEvent& e) {
    send(msg::kChar, e.GetUnicodeKey(), 1);
    e.Skip();
  });
  if (native->IsTopLevel()) {
    native->Bind(wxEVT_ACTIVATE, [send](wxActivateEvent& e) {
      send(msg::kActivate, e.GetActive() ? 1 : 0, 0);
      e.Skip();
    });
    native->Bind(wxEVT_CLOSE_WINDOW, [handle](wxCloseEvent& e) {
      Wnd* window = FromHandle(handle);
      // Without an object nobody can decide, so the toolkit closes the frame by its own default.
      if (!window) {
        e.Skip();
        return;
      }
      window->SendMessage(msg::kClose, 0, 0);
      if (FromHandle(handle) && e.CanVeto()) {
        e.Veto();  // the handler chose not to destroy the window
      }
    });
  }
}

// Cuts this window and its children from their native windows without sending a message. The
// children go first, because the toolkit destroys their native windows along with this one. The
// objects and their parent links stay.
void Wnd::Detach() {
  for (Wnd* child : children_) {
    if (child->native_) {
      child->Detach();
    }
  }
  Registry& registry = GetRegistry();
  if (registry.capture == handle_) {
    // Cleared before the mouse is released, and released while native_ is still set.
    registry.capture = 0;
    if (native_->HasCapture()) {
      native_->ReleaseMouse();
    }
  }
  if (registry.focus == handle_) {
    registry.focus = 0;
  }
  if (registry.hover == handle_) {
    registry.hover = 0;
  }
  registry.live.erase(handle_);
  timers_.reset();
  native_ = nullptr;
}

// Sends kDestroy while the window can still be used, then detaches and destroys the native window.
// The object itself lives on, and a second call does nothing.
void Wnd::DestroyWindow() {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!native_) {
    return;
  }
  SendMessage(msg::kDestroy, 0, 0);
  if (!native_) {
    return;  // the handler destroyed it already
  }
  wxWindow* native = native_;
  Detach();
  native->Destroy();
}

// Runs the handler at once and returns its answer; an object without a native window answers 0. A
// handler may destroy the window, so callers test native_ again before they go on using it.
LRESULT Wnd::SendMessage(unsigned message, WPARAM w, LPARAM l) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!native_) {
    return 0;
  }
  return WindowProc(message, w, l);
}

bool Wnd::PostMessage(unsigned message, WPARAM w, LPARAM l) const { return Post(handle_, message, w, l); }

// Queues a message by handle, and the target is looked up again when its turn comes. On the window
// thread a target that has gone is refused at once; another thread may not read the registry, so
// there true means only that the message was queued.
bool Wnd::Post(WindowHandle target, unsigned message, WPARAM w, LPARAM l) {
  if (target == 0 || !wxTheApp || (IsWindowThread() && !FromHandle(target))) {
    return false;
  }
  // The application's queue of calls is one first-in first-out queue for
  // every window, safe to fill from any thread.
  wxTheApp->CallAfter([target, message, w, l] {
    if (Wnd* window = FromHandle(target)) {
      window->SendMessage(message, w, l);
    }
  });
  return true;
}

// Offers the key to the window that received it and then to its parents in turn, until one takes
// it. Each is told the first window, not the child the offer came through.
bool Wnd::OfferKeyDown(WPARAM key) {
  for (Wnd* window = this; window; window = window->parent_) {
    if (window->PreTranslateKeyDown(this, key)) return true;
  }
  return false;
}

bool Wnd::SetTimer(unsigned id, unsigned milliseconds) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!native_) {
    return false;
  }
  // timers_ exists as long as native_ is set, which is why the test above is enough here and in
  // KillTimer.
  timers_->Set(id, milliseconds);
  return true;
}

bool Wnd::KillTimer(unsigned id) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  return native_ && timers_->Kill(id);
}

// Moves, sizes, shows or hides in one call. A value switched off by its flag is replaced by the
// present one: position 10, 20 with kNoSize on a window of 80 by 25 sets 10, 20, 80, 25. With both
// the show and the hide flag the window ends up hidden.
bool Wnd::SetWindowPos(const Wnd*, int x, int y, int cx, int cy, unsigned flags) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!native_) {
    return false;
  }
  const wxRect now = native_->GetRect();
  const int new_x = (flags & swp::kNoMove) ? now.x : x;
  const int new_y = (flags & swp::kNoMove) ? now.y : y;
  const int new_cx = (flags & swp::kNoSize) ? now.width : cx;
  const int new_cy = (flags & swp::kNoSize) ? now.height : cy;
  // The toolkit otherwise reads -1 as a default; the flag makes it a real coordinate, as for a
  // window just past its parent's left edge.
  native_->SetSize(new_x, new_y, new_cx, new_cy, wxSIZE_ALLOW_MINUS_ONE);
  if (flags & swp::kShowWindow) {
    native_->Show();
  }
  if (flags & swp::kHideWindow) {
    native_->Hide();
  }
  SendMessage(msg::kWindowPosChanged, 0, 0);
  return true;
}

Rect Wnd::GetScreenRect() const {
  if (!native_) {
    return {};
  }
  const wxRect r = native_->GetScreenRect();
  return {r.x, r.y, r.x + r.width, r.y + r.height};
}

// For a child this is relative to its parent, which PaintParentBackground and PrintInto rely on.
// Right and bottom lie one past the last pixel: x 10 with width 80 gives right 90.
Rect Wnd::GetWindowRect() const {
  if (!native_) {
    return {};
  }
  const wxRect r = native_->GetRect();
  return {r.x, r.y, r.x + r.width, r.y + r.height};
}

Rect Wnd::GetClientRect() const {
  if (!native_) {
    return {};
  }
  const wxSize size = native_->GetClientSize();
  return {0, 0, size.x, size.y};
}

void Wnd::SetSizeLimits(Size min, Size max) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (native_) native_->SetSizeHints(min.cx, min.cy, max.cx, max.cy);
}

// Adds the borders and the title bar, which only the native window knows; before Create the size
// comes back unchanged.
Size Wnd::WindowSizeForClient(Size client) const {
  if (!native_) {
    return client;
  }
  const wxSize size = native_->ClientToWindowSize(wxSize(client.cx, client.cy));
  return {size.x, size.y};
}

void Wnd::ShowWindow(bool show) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (native_) {
    // Sent before the change; the handler may destroy the window, so native_ is tested again
    // below.
    SendMessage(msg::kShowWindow, show ? 1 : 0, 0);
  }
  if (native_) {
    native_->Show(show);
  }
}

bool Wnd::IsWindowVisible() const { return native_ && native_->IsShown(); }

bool Wnd::IsMaximized() const {
  // The cast gives null for a child panel and for no window, and both count as not maximised.
  const auto* top = dynamic_cast<const wxTopLevelWindow*>(native_);
  return top && top->IsMaximized();
}

void Wnd::EnableWindow(bool enable) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  // Asks for the window's own flag, not its parents', and sends kEnable only when that flag
  // changes.
  if (native_ && native_->IsThisEnabled() != enable) {
    native_->Enable(enable);
    SendMessage(msg::kEnable, enable ? 1 : 0, 0);
  }
}

bool Wnd::IsWindowEnabled() const { return native_ && native_->IsThisEnabled(); }

void Wnd::SetWindowText(std::u16string_view text) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (native_) {
    native_->SetLabel(ToWx(text));
  }
}

std::u16string Wnd::GetWindowText() const { return native_ ? FromWx(native_->GetLabel()) : std::u16string(); }

void Wnd::Invalidate() {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (native_) {
    // Only marks the window for a later paint; false because the paint draws the background
    // itself. UpdateWindow carries out a pending paint at once.
    native_->Refresh(false);
  }
}

void Wnd::UpdateWindow() {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (native_) {
    native_->Update();
  }
}

void Wnd::SetToolTipText(std::u16string_view text) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (native_) {
    native_->SetToolTip(ToWx(text));
  }
}

void Wnd::SetFocus() {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!native_) {
    return;
  }
  native_->SetFocus();
  // The toolkit may report the focus later, so it is recorded now and GetFocus is right as soon as
  // this returns.
  FocusArrived(*this);
}

Wnd* Wnd::GetFocus() { return FromHandle(GetRegistry().focus); }

// Moves the mouse capture here from whichever window holds it. The old holder lets go before this
// one captures, and hears kCaptureChanged last, when GetCapture already names the new holder. A
// window that already holds the capture gets no message.
void Wnd::SetCapture() {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (!native_) {
    return;
  }
  Registry& registry = GetRegistry();
  const WindowHandle old = registry.capture;
  if (old == handle_) {
    return;
  }
  if (Wnd* previous = FromHandle(old); previous && previous->native_->HasCapture()) {
    previous->native_->ReleaseMouse();
  }
  registry.capture = handle_;
  if (!native_->HasCapture()) {
    native_->CaptureMouse();
  }
  if (Wnd* previous = FromHandle(old)) {
    previous->SendMessage(msg::kCaptureChanged, 0, 0);
  }
}

void Wnd::ReleaseCapture() {
  Registry& registry = GetRegistry();
  Wnd* holder = FromHandle(registry.capture);
  // Cleared first, so a handler of kCaptureChanged that calls ReleaseCapture again finds no holder
  // and the message is not repeated.
  registry.capture = 0;
  if (holder) {
    if (holder->native_->HasCapture()) {
      holder->native_->ReleaseMouse();
    }
    holder->SendMessage(msg::kCaptureChanged, 0, 0);
  }
}

Wnd* Wnd::GetCapture() { return FromHandle(GetRegistry().capture); }

Point Wnd::ClientToScreen(Point client) const {
  if (!native_) return client;
  const wxPoint at = native_->ClientToScreen(wxPoint(client.x, client.y));
  return {at.x, at.y};
}

Point Wnd::GetCursorPos() {
  const wxPoint at = wxGetMousePosition();
  return {at.x, at.y};
}

void Wnd::SetCursor(Cursor cursor) {
  if (!native_) {
    return;
  }
  cursor_ = cursor;
  switch (cursor) {
    case Cursor::kArrow: native_->SetCursor(wxCursor(wxCURSOR_ARROW)); break;
    case Cursor::kHand: native_->SetCursor(wxCursor(wxCURSOR_HAND)); break;
    case Cursor::kIBeam: native_->SetCursor(wxCursor(wxCURSOR_IBEAM)); break;
    case Cursor::kWait: native_->SetCursor(wxCursor(wxCURSOR_WAIT)); break;
  }
}

LRESULT Wnd::WindowProc(unsigned message, WPARAM w, LPARAM l) { return DefWindowProc(message, w, l); }

// The answers to messages that a window's own WindowProc does not deal with; an unknown message
// answers 0.
LRESULT Wnd::DefWindowProc(unsigned message, WPARAM w, LPARAM l) {
  switch (message) {
    case msg::kPaint:
      // Set only while PaintInto runs, so a kPaint sent at another time draws nothing.
      if (paint_canvas_) {
        OnPaint(*paint_canvas_);
      }
      return 0;
    case msg::kEraseBkgnd:
      // The parameter is the address of the canvas that PaintInto passes.
      return l ? OnEraseBackground(*reinterpret_cast<Canvas*>(l)) : 0;
    case msg::kCommand:
      return OnCmdMsg(CommandId(w), command_code::kExecute, nullptr) ? 1 : 0;
    case msg::kClose:
      // A window that wants to stay open must handle kClose itself; the close event is then vetoed
      // if the toolkit allows it.
      DestroyWindow();
      return 0;
    case msg::kQueryEndSession:
      return 1;
    case msg::kRButtonUp:
      // The menu position is in screen coordinates: a click at 5, 7 in a client area that starts
      // at 100, 200 gives 105, 207.
      SendMessage(msg::kContextMenu, handle_, PointToLParam(ClientToScreen(PointFromLParam(l))));
      return 0;
    case msg::kKeyDown:
      if (w == kVirtualKeyApps || (w == kVirtualKeyF10 && GetRegistry().shift_at_key)) {
        // A menu asked for from the keyboard has no mouse position, so the parameter holds a
        // marker instead.
        SendMessage(msg::kContextMenu, handle_, msg::kContextMenuFromKeys);
      }
      return 0;
    case msg::kContextMenu:
    case msg::kMouseWheel:
      // Climbs until a window handles it or there is no parent left. The parameters go up
      // unchanged, so for a context menu w still names the window where it began.
      return parent_ ? parent_->SendMessage(message, w, l) : 0;
    default:
      return 0;
  }
}

void Wnd::OnPaint(Canvas&) {}

bool Wnd::OnEraseBackground(Canvas& canvas) {
  canvas.FillRect(GetClientRect(), background_);
  return true;
}

void Wnd::PaintParentBackground(Canvas& canvas) {
  if (!parent_ || !native_) {
    return;
  }
  // The toolkit cannot show a parent's pixels through a child reliably, so
  // the parent paints them again, shifted to where this window lies.
  const Rect window = GetWindowRect();
  // The clip keeps the parent's drawing inside this window. For a child at 30, 40 the origin moves
  // by -30, -40, so the parent's point 30, 40 lands on the child's 0, 0. The two are undone in
  // reverse order.
  canvas.PushClip(GetClientRect());
  canvas.PushOrigin({-window.left, -window.top});
  parent_->PaintInto(canvas);
  canvas.PopOrigin();
  canvas.PopClip();
}

bool Wnd::OnCmdMsg(unsigned, int, CmdUI*) { return false; }

// Erases and then paints on one canvas, for the toolkit's paint event as well as for printing and
// a child's request for its background.
void Wnd::PaintInto(Canvas& canvas) {
  SendMessage(msg::kEraseBkgnd, 0, reinterpret_cast<LPARAM>(&canvas));
  // Paints can nest, as when a child calls PaintParentBackground during its parent's own paint, so
  // the outer canvas is put back afterwards.
  Canvas* outer = paint_canvas_;
  paint_canvas_ = &canvas;
  SendMessage(msg::kPaint, 0, 0);
  paint_canvas_ = outer;
}

// Draws this window and then its visible children over it. A hidden child is left out with
// everything inside it. The origin adds up on the way down: a child at 5, 20 in a window drawn at
// 10, 10 is drawn at 15, 30.
void Wnd::PrintInto(Canvas& canvas, Point origin) {
  canvas.SetViewportOrigin(origin);
  canvas.PushClip(GetClientRect());
  PaintInto(canvas);
  canvas.PopClip();
  for (Wnd* child : children_) {
    if (child->IsWindowVisible()) {
      const Rect r = child->GetWindowRect();
      child->PrintInto(canvas, {origin.x + r.left, origin.y + r.top});
    }
  }
}

// Draws the client area with its children into a new image without going through the screen.
// Without a native window the size is empty and nothing is drawn.
std::shared_ptr<Image> Wnd::PrintToImage() {
  TARVO_CHECK_ON_WINDOW_THREAD();
  auto image = Image::Create(GetClientRect().GetSize());
  if (native_) {
    Canvas canvas(image);
    PrintInto(canvas, {0, 0});
  }
  return image;
}

}  // namespace platform::ui
