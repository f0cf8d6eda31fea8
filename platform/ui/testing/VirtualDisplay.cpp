#include "platform/ui/testing/VirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include <chrono>
#include <cstdlib>

#include "platform/ui/window/MessageLoop.h"

namespace platform::ui::testing {

namespace {

pid_t server_pid = 0;

void StopServer() {
  if (server_pid > 0) {
    kill(server_pid, SIGTERM);
    waitpid(server_pid, nullptr, 0);
    server_pid = 0;
  }
}

// Reads the display number that Xvfb writes once it accepts connections.
bool ReadDisplayNumber(int fd, std::string& number, std::string& error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 200) <= 0) {
      continue;
    }
    char c;
    const ssize_t got = read(fd, &c, 1);
    if (got <= 0) {
      error = "Xvfb ended before it named its display";
      return false;
    }
    if (c == '\n') {
      return !number.empty();
    }
    number.push_back(c);
  }
  error = "Xvfb did not name its display in time";
  return false;
}

bool StartServer(std::string& error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    error = "fork failed";
    return false;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    const int report = dup(fds[1]);  // without close-on-exec
    const std::string report_fd = std::to_string(report);
    execlp("Xvfb", "Xvfb", "-displayfd", report_fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  server_pid = pid;
  std::atexit(StopServer);
  std::string number;
  const bool ok = ReadDisplayNumber(fds[0], number, error);
  close(fds[0]);
  if (!ok) {
    StopServer();
    return false;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to look for
  return true;
}

}  // namespace

bool StartUiOnVirtualDisplay(std::string& error) {
  static std::string start_error;
  static const bool started = [] {
    if (!StartServer(start_error)) {
      return false;
    }
    if (!MessageLoop::Start()) {
      start_error = "the toolkit could not open the virtual display";
      return false;
    }
    return true;
  }();
  error = start_error;
  return started;
}

Point DisplayedOrigin(const Wnd& window) {
  GtkWidget* widget = window.Native() ? static_cast<GtkWidget*>(window.Native()->GetHandle()) : nullptr;
  GdkWindow* shown = widget ? gtk_widget_get_window(widget) : nullptr;
  Point origin{-1, -1};
  if (shown) gdk_window_get_origin(shown, &origin.x, &origin.y);
  return origin;
}

void WindowTest::SetUp() {
  std::string error;
  ASSERT_TRUE(StartUiOnVirtualDisplay(error)) << error;
}

void WindowTest::TearDown() {
  // Top-level windows are deleted from the idle handling after Destroy.
  MessageLoop::PumpUntil([] { return wxTopLevelWindows.empty(); }, std::chrono::seconds(5));
  // Their removal may still wait in this process's queue to the display:
  // the next test, or another program, must not find them there.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
}

}  // namespace platform::ui::testing
