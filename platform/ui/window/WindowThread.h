#pragma once

// The window thread: the one thread that runs the message loop and may
// touch windows. The application marks it once at start-up.
namespace platform::ui {

// Records the calling thread as the window thread.
void MarkWindowThread();
// True on the recorded thread; false everywhere before it was marked.
bool IsWindowThread();

}  // namespace platform::ui
