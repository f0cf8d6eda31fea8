/*
 * Checks message dispatch, timers, focus, capture, placement, printing, input routing and the
 * thread rule of Wnd. The fixture creates a visible top-level frame; a test hangs children under
 * it, acts on them, and reads back from each window's `seen` record what arrived and in which
 * order. Sent messages can be checked on the next line, but posted ones, timer ticks and simulated
 * input arrive only while the message loop is pumped, so those checks wait on a condition first.
 * The thread check stands outside the fixture and is compiled for debug builds only.
 */
#include "platform/ui/window/Wnd.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/canvas/testing/PixelProbes.h"
#include "platform/ui/testing/RecordingWnd.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/testing/VirtualInput.h"
#include "platform/ui/window/Dialog.h"
#include "platform/ui/window/Edit.h"
#include "platform/ui/window/MessageLoop.h"
#include "platform/ui/window/WindowThread.h"

namespace platform::ui {
namespace {

using namespace std::chrono_literals;
using testing::Near;
using testing::SaveForInspection;
using testing::RecordingWnd;
using testing::Seen;

// Owns the frame that serves as parent in these tests. Windows declared in a test body are
// destructed when the body ends, so they are gone before TearDown destroys the frame they were
// attached to.
class WndTest : public testing::WindowTest {
 protected:
  // The base is set up before the first window is made. A failed ASSERT here keeps the test body
  // from running, so tests may take the frame as existing.
  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_TRUE(frame_.Create(nullptr, {20, 20, 320, 220}, style::kVisible, u"Test frame"));
  }
  // Reverse order of SetUp: the frame's native window has to go while what the base class set up
  // is still in place.
  void TearDown() override {
    frame_.DestroyWindow();
    WindowTest::TearDown();
  }
  // Runs the message loop on the calling thread until `done` holds. The result is false when five
  // seconds pass first, so callers wrap it in ASSERT_TRUE and a message that never comes fails the
  // test instead of hanging it.
  static bool Pump(const std::function<bool()>& done) { return MessageLoop::PumpUntil(done, 5s); }

  RecordingWnd frame_;
};

// Five distinct numbers starting just above kUser, so that Messages(msg::kUser) picks them out
// from the window's own traffic such as painting and focus.
constexpr unsigned kA = msg::kUser + 1;
constexpr unsigned kB = msg::kUser + 2;
constexpr unsigned kC = msg::kUser + 3;
constexpr unsigned kD = msg::kUser + 4;
constexpr unsigned kE = msg::kUser + 5;

TEST_F(WndTest, SentMessagesRunAtOncePostedOnesInOrderLater) {
  // Both calls are made while kA is still being handled, which separates the two paths: the post
  // has to wait behind kB, already queued, while the send is recorded before kB.
  frame_.on_message = [this](unsigned message, WPARAM, LPARAM) {
    if (message == kA) {
      frame_.PostMessage(kD);  // behind everything already posted
      frame_.SendMessage(kE);  // inside the handling of kA
    }
  };
  // Drops what creation recorded, so the lists below hold only this test's messages.
  frame_.seen.clear();
  EXPECT_TRUE(frame_.PostMessage(kA, 1, 2));
  EXPECT_TRUE(frame_.PostMessage(kB));
  EXPECT_EQ(frame_.SendMessage(kC), 0);
  // No loop has run since the two posts, so only the sent kC can have arrived.
  EXPECT_EQ(frame_.Messages(msg::kUser), (std::vector<unsigned>{kC}));
  ASSERT_TRUE(Pump([&] { return frame_.Messages(msg::kUser).size() == 5; }));
  // kC was sent directly. The loop then delivers kA, whose handler queues kD behind kB and sends
  // kE on the spot; kB and kD follow from the queue.
  EXPECT_EQ(frame_.Messages(msg::kUser), (std::vector<unsigned>{kC, kA, kE, kB, kD}));
  // Counts from the end: of the last five entries the second is kA, so with eight entries this
  // reads index 4. It shows that both parameters survive the queue.
  EXPECT_EQ(frame_.seen[frame_.seen.size() - 5 + 1], (Seen{kA, 1, 2}));
}

TEST_F(WndTest, PostsFromOtherThreadsKeepTheirOrder) {
  // The threads get the handle by value and never touch the window object, which belongs to the
  // window thread.
  const WindowHandle target = frame_.Handle();
  constexpr int kEach = 200;
  frame_.seen.clear();
  std::thread first([target] {
    for (int i = 0; i < kEach; ++i) Wnd::Post(target, kA, i, 0);
  });
  std::thread second([target] {
    for (int i = 0; i < kEach; ++i) Wnd::Post(target, kB, i, 0);
  });
  // This thread delivers nothing while it waits in the joins, so all 400 posts are queued before
  // the first one is handled.
  first.join();
  second.join();
  ASSERT_TRUE(Pump([&] { return frame_.Messages(msg::kUser).size() == 2 * kEach; }));
  // Each thread numbered its posts 0 to 199 in wParam. The two streams may interleave in any way,
  // so each has its own counter and only the order within a stream is checked.
  WPARAM next_a = 0, next_b = 0;
  for (const Seen& s : frame_.seen) {
    if (s.message == kA) {
      EXPECT_EQ(s.w, next_a++);
    } else if (s.message == kB) {
      EXPECT_EQ(s.w, next_b++);
    }
  }
}

TEST_F(WndTest, MessagesToADestroyedWindowAreDropped) {
  RecordingWnd child;
  ASSERT_TRUE(child.Create(&frame_, {0, 0, 10, 10}, style::kChild | style::kVisible));
  const WindowHandle handle = child.Handle();
  // Accepted, because the window still exists; the destruction below happens while this message
  // waits in the queue.
  EXPECT_TRUE(child.PostMessage(kA));
  child.DestroyWindow();
  EXPECT_EQ(child.seen.back().message, msg::kDestroy);
  EXPECT_EQ(Wnd::FromHandle(handle), nullptr);
  EXPECT_FALSE(Wnd::Post(handle, kB, 0, 0));
  EXPECT_EQ(child.SendMessage(kC), 0);
  // Serves as a marker: it is queued behind the child's kA, so once kD has arrived, the turn of kA
  // has passed and a count of zero means it was dropped, not merely late.
  frame_.PostMessage(kD);
  ASSERT_TRUE(Pump([&] { return frame_.Count(kD, 0) == 1; }));
  EXPECT_EQ(child.Count(kA, 0), 0u);
  EXPECT_FALSE(child.Exists());
}

TEST_F(WndTest, CreationFailsWhenTheCreateHandlerRefuses) {
  RecordingWnd child;
  // Makes the child's kCreate handler return -1, the value that fails a creation.
  child.create_result = -1;
  EXPECT_FALSE(child.Create(&frame_, {0, 0, 10, 10}, style::kChild));
  EXPECT_FALSE(child.Exists());
  // A parent object alone is not enough: `never_created` has no native window to hold a child, so
  // Create returns false.
  RecordingWnd orphan;
  RecordingWnd never_created;
  EXPECT_FALSE(orphan.Create(&never_created, {0, 0, 10, 10}, style::kChild));
}

TEST_F(WndTest, TimersFireByIdUntilKilled) {
  frame_.seen.clear();
  ASSERT_TRUE(frame_.SetTimer(7, 10));
  ASSERT_TRUE(frame_.SetTimer(9, 30));
  ASSERT_TRUE(Pump([&] { return frame_.Count(msg::kTimer, 7) >= 3 && frame_.Count(msg::kTimer, 9) >= 1; }));
  EXPECT_TRUE(frame_.KillTimer(7));
  // The first call removed the timer, so a second one finds nothing to kill and says so.
  EXPECT_FALSE(frame_.KillTimer(7));
  const size_t sevens = frame_.Count(msg::kTimer, 7);
  const size_t nines = frame_.Count(msg::kTimer, 9);
  // Two more ticks of the 30 ms timer give the 10 ms timer ample time to fire again if it were
  // still running, which makes the unchanged count below meaningful.
  ASSERT_TRUE(Pump([&] { return frame_.Count(msg::kTimer, 9) >= nines + 2; }));
  EXPECT_EQ(frame_.Count(msg::kTimer, 7), sevens);
  EXPECT_EQ(frame_.Count(msg::kTimer, 8), 0u);
}

TEST_F(WndTest, FocusAndCaptureTellBothWindows) {
  RecordingWnd a, b;
  ASSERT_TRUE(a.Create(&frame_, {0, 0, 50, 50}, style::kChild | style::kVisible));
  ASSERT_TRUE(b.Create(&frame_, {60, 0, 110, 50}, style::kChild | style::kVisible));
  a.SetFocus();
  b.SetFocus();
  EXPECT_EQ(Wnd::GetFocus(), &b);
  // Each window learns the other one's handle in wParam: the loser is told who gains the focus,
  // the winner who had it.
  EXPECT_EQ(a.Count(msg::kKillFocus, b.Handle()), 1u);
  EXPECT_EQ(b.Count(msg::kSetFocus, a.Handle()), 1u);

  a.SetCapture();
  EXPECT_EQ(Wnd::GetCapture(), &a);
  // Taking the capture from another window notifies the loser just as an explicit release does;
  // both paths are checked, one with each window.
  b.SetCapture();
  EXPECT_EQ(a.Count(msg::kCaptureChanged, 0), 1u);
  Wnd::ReleaseCapture();
  EXPECT_EQ(Wnd::GetCapture(), nullptr);
  EXPECT_EQ(b.Count(msg::kCaptureChanged, 0), 1u);

  // The focus is still on b here, so this destroys the focused window itself.
  b.DestroyWindow();
  EXPECT_EQ(Wnd::GetFocus(), nullptr) << "a destroyed window keeps no focus";
}

TEST_F(WndTest, WindowPositionFlagsKeepWhatTheyName) {
  RecordingWnd child;
  ASSERT_TRUE(child.Create(&frame_, {10, 10, 60, 40}, style::kChild | style::kVisible));
  // The expected rectangles are left, top, right, bottom, while SetWindowPos takes a width and a
  // height. From the start {10, 10, 60, 40}, "size only" keeps the corner and gives 10 + 100 = 110
  // and 10 + 50 = 60; "move only" keeps 50 by 30 and gives 20 + 50 = 70 and 30 + 30 = 60.
  struct Case {
    const char* name;
    unsigned flags;
    Rect expected;
  } const kCases[] = {
      {"move and size", swp::kNoZOrder, {20, 30, 120, 80}},
      {"size only", swp::kNoMove | swp::kNoZOrder, {10, 10, 110, 60}},
      {"move only", swp::kNoSize | swp::kNoZOrder, {20, 30, 70, 60}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Puts the child back to {10, 10, 60, 40}, since each case starts from there; the record is
    // cleared afterwards so that this move is not counted.
    child.SetWindowPos(nullptr, 10, 10, 50, 30, swp::kNoZOrder);
    child.seen.clear();
    ASSERT_TRUE(child.SetWindowPos(nullptr, 20, 30, 100, 50, c.flags));
    EXPECT_EQ(child.GetWindowRect(), c.expected);
    EXPECT_EQ(child.Count(msg::kWindowPosChanged, 0), 1u);
  }
  // The zeros are ignored because of kNoMove and kNoSize; the call only hides the window.
  child.SetWindowPos(nullptr, 0, 0, 0, 0, swp::kNoMove | swp::kNoSize | swp::kHideWindow);
  EXPECT_FALSE(child.IsWindowVisible());
}

// A top-level window, a frame or a modeless dialog, shows on the screen
// where it was created, and where it was moved to once hidden and shown
// again. A dialog was shown at the screen's corner.
TEST_F(WndTest, TopLevelWindowsShowWhereTheyArePlaced) {
  // The downcast holds only because the table below pairs this function with the entry that makes
  // a Dialog.
  const auto modeless = [](Wnd& window, const Rect& rect) {
    return static_cast<Dialog&>(window).CreateModeless(nullptr, rect, u"dialog");
  };
  const auto frame = [](Wnd& window, const Rect& rect) {
    return window.Create(nullptr, rect, style::kVisible, u"frame");
  };
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Wnd>()> make;
    std::function<bool(Wnd&, const Rect&)> create;
  } const kCases[] = {
      {"frame", [] { return std::make_unique<Wnd>(); }, frame},
      {"modeless dialog", [] { return std::make_unique<Dialog>(); }, modeless},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Wnd> window = c.make();
    ASSERT_TRUE(c.create(*window, {362, 20, 662, 320}));
    // The place is read from the display, not from the window's own idea of it, and may settle
    // only after some messages, hence the pumping.
    EXPECT_TRUE(MessageLoop::PumpUntil([&] { return testing::DisplayedOrigin(*window) == Point{362, 20}; }, 5s));
    window->ShowWindow(false);
    // Moved while hidden, so the new place must be remembered until the window is shown again.
    // kNoSize makes the two zeros irrelevant.
    window->SetWindowPos(nullptr, 100, 40, 0, 0, swp::kNoSize | swp::kNoZOrder);
    window->ShowWindow(true);
    EXPECT_TRUE(MessageLoop::PumpUntil([&] { return testing::DisplayedOrigin(*window) == Point{100, 40}; }, 5s));
    window->DestroyWindow();
  }
}

TEST_F(WndTest, WindowWithChildrenPrintsToPng) {
  RecordingWnd child;
  child.fill = MakeRgb(0, 0, 255);
  // In the child's own coordinates; 40 by 20 covers the child completely.
  child.fill_rect = {0, 0, 40, 20};
  ASSERT_TRUE(child.Create(&frame_, {100, 50, 140, 70}, style::kChild | style::kVisible));
  // Created without kVisible. It spans the probes below, so its green would show in the picture if
  // hidden children were printed.
  RecordingWnd hidden;
  hidden.fill = MakeRgb(0, 255, 0);
  ASSERT_TRUE(hidden.Create(&frame_, {0, 0, 300, 200}, style::kChild));
  frame_.SetBackgroundColor(MakeRgb(250, 250, 250));
  ASSERT_TRUE(Pump([&] { return frame_.GetClientRect().Width() >= 200; }));
  const auto image = frame_.PrintToImage();
  auto path = [&] { return SaveForInspection(*image, "window"); };  // written only for a failing probe
  // The colours must match exactly (tolerance 0). In frame coordinates the child covers x 100 to
  // 140 and y 50 to 70: (120, 60) and (105, 55) lie inside it, while (150, 60) is ten pixels past
  // its right edge and shows the frame's background.
  EXPECT_TRUE(Near(image->PixelAt(10, 10), MakeRgb(255, 0, 0), 0)) << path();
  EXPECT_TRUE(Near(image->PixelAt(120, 60), MakeRgb(0, 0, 255), 0)) << path();
  EXPECT_TRUE(Near(image->PixelAt(150, 60), MakeRgb(250, 250, 250), 0)) << path();
  EXPECT_TRUE(Near(image->PixelAt(105, 55), MakeRgb(0, 0, 255), 0)) << "the child paints over its own erase";
}

}  // namespace
}  // namespace platform::ui

namespace platform::ui {
namespace {

TEST_F(WndTest, RemembersTheCursorSetOnAnExistingWindow) {
  RecordingWnd child;
  EXPECT_EQ(child.GetCursor(), Cursor::kArrow);
  // Without a native window the call leaves the remembered cursor alone, so it is not applied
  // later either.
  child.SetCursor(Cursor::kHand);
  EXPECT_EQ(child.GetCursor(), Cursor::kArrow) << "no window yet: nothing set";
  ASSERT_TRUE(child.Create(&frame_, {0, 0, 20, 20}, style::kChild | style::kVisible));
  child.SetCursor(Cursor::kHand);
  EXPECT_EQ(child.GetCursor(), Cursor::kHand);
}

TEST_F(WndTest, ScreenRectIsTheWindowRectMovedByItsParentsScreenPlace) {
  RecordingWnd child;
  EXPECT_EQ(child.GetScreenRect(), Rect{});
  ASSERT_TRUE(child.Create(&frame_, {30, 40, 80, 60}, style::kChild | style::kVisible));
  const Rect frame_screen = frame_.GetScreenRect();
  // Works back to the client area's origin on the screen: the child was placed at (30, 40) within
  // it, so subtracting that from the child's screen corner gives the origin. It may lie right of
  // or below the frame's corner, by the width of the decorations, but never outside it.
  const Rect client_screen = Rect::FromOriginSize(
      {child.GetScreenRect().left - 30, child.GetScreenRect().top - 40}, frame_.GetClientRect().GetSize());
  EXPECT_EQ(child.GetScreenRect().GetSize(), (Size{50, 20}));
  EXPECT_GE(client_screen.left, frame_screen.left);
  EXPECT_GE(client_screen.top, frame_screen.top);
}

#ifndef NDEBUG
// Only the window thread may touch a window: an operation that makes,
// changes or destroys one from another thread is a fault the debug build
// stops at once, naming the operation. Posting stays open to any thread.
TEST(WndDeathTest, TouchingAWindowFromAnotherThreadAbortsNamingTheOperation) {
  // Runs the dying statement in a freshly started process instead of a bare fork, which matters
  // because the statement starts a thread of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each name is matched against the abort message, so it has to be spelled as the operation
  // reports itself.
  const struct {
    const char* name;
    std::function<void(Wnd&)> touch;
  } cases[] = {
      {"Wnd::Create", [](Wnd& window) { window.Create(nullptr, {0, 0, 10, 10}, 0); }},
      {"Wnd::SendMessage", [](Wnd& window) { window.SendMessage(kA); }},
      {"Wnd::SetWindowPos", [](Wnd& window) { window.SetWindowPos(nullptr, 1, 2, 3, 4, 0); }},
      {"Wnd::ShowWindow", [](Wnd& window) { window.ShowWindow(true); }},
      {"Wnd::Invalidate", [](Wnd& window) { window.Invalidate(); }},
      {"Wnd::SetTimer", [](Wnd& window) { window.SetTimer(1, 10); }},
      {"Wnd::SetFocus", [](Wnd& window) { window.SetFocus(); }},
      {"Wnd::DestroyWindow", [](Wnd& window) { window.DestroyWindow(); }},
  };
  // The controls and dialogs that reach their native windows themselves.
  const struct {
    const char* name;
    std::function<void()> touch;
  } controls[] = {
      {"Edit::SetText", [] { Edit().SetText(u"x"); }},
      {"Edit::SetSel", [] { Edit().SetSel(0, 1); }},
      {"Dialog::EndDialog", [] { Dialog().EndDialog(1); }},
  };
  // Has to come before the loops: it makes this thread the window thread, so the threads started
  // below count as foreign.
  MarkWindowThread();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wnd window;
    // The join keeps the process waiting until the touch has run; otherwise the statement could
    // finish before the abort.
    const auto from_another_thread = [&] { std::thread([&] { c.touch(window); }).join(); };
    EXPECT_DEATH(from_another_thread(), std::string(c.name) + ".*runs outside the window thread");
  }
  for (const auto& c : controls) {
    SCOPED_TRACE(c.name);
    const auto from_another_thread = [&] { std::thread(c.touch).join(); };
    EXPECT_DEATH(from_another_thread(), std::string(c.name) + ".*runs outside the window thread");
  }
  // On the window thread the same operations pass (on a window never made
  // they do nothing), and so does a post from elsewhere.
  Wnd window;
  // Create is left out because it would go on to make a real window, and this test has no fixture
  // to set up for one.
  for (const auto& c : cases) {
    if (std::string(c.name) != "Wnd::Create") c.touch(window);
  }
  for (const auto& c : controls) c.touch();
  std::thread([&] { EXPECT_FALSE(window.PostMessage(kA)) << "no such window"; }).join();
}
#endif

// A context menu is asked for by a real right click, where it was clicked,
// and by the keys that ask for one in the focused window; a child that
// shows none passes the request to its parent with its own handle.
TEST_F(WndTest, RightClickAppsKeyAndShiftF10AskForTheContextMenu) {
  RecordingWnd child;
  ASSERT_TRUE(child.Create(&frame_, {10, 10, 110, 60}, style::kChild | style::kVisible));
  // The click is aimed at a place on the display, so the child must be showing and the frame laid
  // out to the child's right edge at 110 first.
  ASSERT_TRUE(Pump([&] { return child.IsWindowVisible() && frame_.GetClientRect().Width() >= 110; }));
  const WindowHandle asked = child.Handle();
  testing::VirtualInput input;
  input.MoveTo(child, {20, 15});
  input.RightClick();
  // Waits for the frame's copy, the last stop of the request; by then the child has recorded its
  // own.
  ASSERT_TRUE(Pump([&] { return frame_.Count(msg::kContextMenu, asked) == 1; }));
  // The expected position is in screen coordinates, packed into one LPARAM, and is the same for
  // both windows because the parent gets the request unchanged.
  const LPARAM clicked = PointToLParam(child.ClientToScreen({20, 15}));
  EXPECT_EQ(child.Count(msg::kContextMenu, asked), 1u);
  EXPECT_EQ(child.seen.back(), (Seen{msg::kContextMenu, asked, clicked}));
  EXPECT_EQ(frame_.seen.back(), (Seen{msg::kContextMenu, asked, clicked}));

  child.SetFocus();
  struct Case {
    const char* name;
    unsigned key;
    bool shift;
  } const kCases[] = {{"Apps key", 0x5D, false}, {"Shift+F10", 0x79, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    child.seen.clear();
    input.Key(0x79);  // F10 alone asks for nothing: only the keys after it count
    input.Key(c.key, c.shift);
    ASSERT_TRUE(Pump([&] { return child.Count(msg::kContextMenu, asked) >= 1; }));
    // The key's release comes after its press, so waiting for it gives a second, unwanted request
    // the chance to show up before the count is taken.
    ASSERT_TRUE(Pump([&] { return child.Count(msg::kKeyUp, c.key) >= 1; }));
    EXPECT_EQ(child.Count(msg::kContextMenu, asked), 1u);
    // F10 is pressed alone in every round. The Shift+F10 round presses it again, which makes two;
    // the Apps key round leaves it at one.
    EXPECT_EQ(child.Count(msg::kKeyDown, 0x79), c.key == 0x79 ? 2u : 1u);
    for (const Seen& s : child.seen) {
      if (s.message == msg::kContextMenu) {
        EXPECT_EQ(s.l, msg::kContextMenuFromKeys);
      }
    }
  }
}

// A row that does not scroll passes the wheel up to the list that does.
TEST_F(WndTest, TheWheelGoesUpToTheFirstWindowThatTakesIt) {
  RecordingWnd plate, row;
  ASSERT_TRUE(plate.Create(&frame_, {0, 0, 200, 100}, style::kChild | style::kVisible));
  ASSERT_TRUE(row.Create(&plate, {0, 0, 200, 40}, style::kChild | style::kVisible));
  frame_.seen.clear();
  // The wheel's turn sits in the high word. Narrowing -120 to 16 bits first gives 0xFF88 and thus
  // 0xFF880000; without that step the sign would spread into the bits above.
  const WPARAM down = static_cast<WPARAM>(static_cast<std::uint16_t>(-120)) << 16;
  // Sent to the innermost window only; the counts below show it climbing through the plate to the
  // frame with wParam unchanged.
  row.SendMessage(msg::kMouseWheel, down, 0);
  EXPECT_EQ(plate.Count(msg::kMouseWheel, down), 1u);
  EXPECT_EQ(frame_.Count(msg::kMouseWheel, down), 1u);
}

// A window that refuses the end of the session, as an application may.
class RefusesEndOfSession : public Wnd {
 protected:
  // Answers 0, a refusal, to this one question and leaves all other messages to the base class, so
  // the window otherwise behaves normally.
  LRESULT WindowProc(unsigned message, WPARAM w, LPARAM l) override {
    return message == msg::kQueryEndSession ? 0 : Wnd::WindowProc(message, w, l);
  }
};

// The session may end unless a top-level window says no; a window that
// does not handle the question lets it end.
TEST_F(WndTest, TheSessionEndsUnlessAWindowRefuses) {
  EXPECT_EQ(frame_.SendMessage(msg::kQueryEndSession), 1);
  EXPECT_TRUE(MessageLoop::QueryEndSession());
  RefusesEndOfSession refusing;
  ASSERT_TRUE(refusing.Create(nullptr, {0, 0, 50, 50}, 0, u"Refuses"));
  // The frame still agrees, so one refusal is enough to decide the outcome.
  EXPECT_FALSE(MessageLoop::QueryEndSession());
  // Once destroyed, the window no longer has a say, although its object is still alive.
  refusing.DestroyWindow();
  EXPECT_TRUE(MessageLoop::QueryEndSession());
}

}  // namespace
}  // namespace platform::ui
