#pragma once

// The window thread: the one thread that runs the message loop and may
// touch windows. The application marks it once at start-up.
namespace platform::ui {

// Records the calling thread as the window thread.
void MarkWindowThread();
// True on the recorded thread; false everywhere before it was marked.
bool IsWindowThread();

// Ends the process with a line on standard error naming `function` when a
// window thread is marked and the calling thread is another one. Before the
// mark no window can exist yet, so nothing is checked then.
[[noreturn]] void FailWindowThreadCheck(const char* function);
void CheckOnWindowThread(const char* function);
// The opposite, for work that must never stall the windows (the service
// link's events): ends the process when called on the marked thread.
[[noreturn]] void FailOffWindowThreadCheck(const char* function);
void CheckOffWindowThread(const char* function);

}  // namespace platform::ui

// A method that touches a window calls it as its first statement, so a call
// from a work loop fails loudly in tests instead of racing the message loop.
// Debug builds only (the test build): release builds pay nothing for it.
#ifndef NDEBUG
#define TARVO_CHECK_ON_WINDOW_THREAD() ::platform::ui::CheckOnWindowThread(__PRETTY_FUNCTION__)
#define TARVO_CHECK_OFF_WINDOW_THREAD() ::platform::ui::CheckOffWindowThread(__PRETTY_FUNCTION__)
#else
#define TARVO_CHECK_ON_WINDOW_THREAD() static_cast<void>(0)
#define TARVO_CHECK_OFF_WINDOW_THREAD() static_cast<void>(0)
#endif
