/*
 * Starts the toolkit once, runs its event loop and answers questions about the screen. Start must
 * succeed before Run or PumpUntil, which both work on the application object it installs. Run
 * hands its idle function to that object for the length of the loop, while PumpUntil turns the
 * loop in short steps until a condition holds.
 */
#include "platform/ui/window/MessageLoop.h"

#include <wx/app.h>
#include <wx/dcscreen.h>
#include <wx/display.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <memory>

#include "platform/ui/window/Messages.h"
#include "platform/ui/window/ScreenDpi.h"
#include "platform/ui/window/WindowThread.h"
#include "platform/ui/window/Wnd.h"

namespace platform::ui {

namespace {

class UiApp : public wxApp {
 public:
  UiApp() {
    Bind(wxEVT_IDLE, &UiApp::OnIdleEvent, this);
    // A refusal counts only while the event can be vetoed; otherwise it is passed on like a
    // consent.
    Bind(wxEVT_QUERY_END_SESSION, [](wxCloseEvent& e) {
      if (!MessageLoop::QueryEndSession() && e.CanVeto()) {
        e.Veto();
        return;
      }
      e.Skip();
    });
  }
  bool OnInit() override { return true; }
  void SetIdle(std::function<bool()> idle) { idle_ = std::move(idle); }

 private:
  void OnIdleEvent(wxIdleEvent& e) {
    if (idle_ && idle_()) {
      // Without this request the toolkit would send no further idle event until something else
      // happened.
      e.RequestMore();
    }
    e.Skip();
  }
  std::function<bool()> idle_;
};

enum class StartState { kNotTried, kStarted, kFailed };
StartState start_state = StartState::kNotTried;

// The cast holds because Start installs a UiApp; before that the pointer is not one.
UiApp* App() { return static_cast<UiApp*>(wxTheApp); }

// The toolkit's own widgets (pop-up menus, message boxes) size their texts
// at its font DPI, which says 96 under a screen of 144 dpi or the Xft.dpi
// resource alone; it is set from the same reading the windows lay out at,
// so that both follow one scale. Texts run down the screen: the vertical
// DPI is theirs.
void GiveTheToolkitTheScreenDpi() {
  const auto down = ReadDesktopDpi(false);
  if (down) SetToolkitFontDpi(ToolkitFontDpi(LogicalDpi(*down), *down));
}

}  // namespace

bool MessageLoop::Start() {
  if (start_state == StartState::kNotTried) {
    wxApp::SetInstance(new UiApp);
    static char name[] = "velmora-gui";
    static char* argv[] = {name, nullptr};
    int argc = 1;
    const bool ok = wxEntryStart(argc, argv) && wxTheApp->CallOnInit();
    // A failure is kept as well, so later calls return false without trying again.
    start_state = ok ? StartState::kStarted : StartState::kFailed;
    if (ok) {
      MarkWindowThread();
      GiveTheToolkitTheScreenDpi();
    }
  }
  return start_state == StartState::kStarted;
}

bool MessageLoop::IsStarted() { return start_state == StartState::kStarted; }

bool MessageLoop::QueryEndSession() {
  bool may_end = true;
  for (Wnd* window : Wnd::TopLevelWindows()) {
    // No early exit: each window is asked even after another has refused.
    if (window->SendMessage(msg::kQueryEndSession, 0, 0) == 0) may_end = false;
  }
  return may_end;
}

int MessageLoop::Run(std::function<bool()> idle) {
  App()->SetIdle(std::move(idle));
  const int result = wxTheApp->OnRun();
  // PumpUntil also triggers idle events; the old function must not be called once Run has
  // returned, as what it captured may be gone.
  App()->SetIdle(nullptr);
  return result;
}

void MessageLoop::Quit() {
  if (wxTheApp) {
    wxTheApp->ExitMainLoop();
  }
}

bool MessageLoop::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  wxEventLoopBase* loop = wxEventLoopBase::GetActive();
  std::unique_ptr<wxGUIEventLoop> own_loop;
  // Declared after own_loop, so it is destroyed first and deactivates the loop while that still
  // exists.
  std::unique_ptr<wxEventLoopActivator> activator;
  if (!loop) {
    own_loop = std::make_unique<wxGUIEventLoop>();
    activator = std::make_unique<wxEventLoopActivator>(own_loop.get());
    loop = own_loop.get();
  }
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    // Waits at most 5 ms for an event, so the condition and deadline are looked at again on a
    // quiet queue. A slow handler can still overrun the timeout.
    loop->DispatchTimeout(5);
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
  }
  return true;
}

Size MessageLoop::ScreenDpi() {
  const auto across = ReadDesktopDpi(true);
  const auto down = ReadDesktopDpi(false);
  // Both readings or neither: one missing direction sends both to the toolkit's figures.
  if (across && down) return {LogicalDpi(*across), LogicalDpi(*down)};
  const wxSize ppi = wxScreenDC().GetPPI();
  return {ppi.x, ppi.y};
}

Rect MessageLoop::WorkArea() {
  const wxRect area = wxDisplay(0u).GetClientArea();
  // Origin and size become edges: a 1920 by 1040 area at (0, 40) gives {0, 40, 1920, 1080}.
  return {area.x, area.y, area.x + area.width, area.y + area.height};
}

}  // namespace platform::ui
