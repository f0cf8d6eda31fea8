#include "platform/ui/testing/VirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>
#include <unistd.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ui/window/MessageLoop.h"

namespace platform::ui::testing {

namespace {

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

// The toolkit's widget of the window; null before it exists.
GtkWidget* WidgetOf(const Wnd& window) {
  return window.Native() ? static_cast<GtkWidget*>(window.Native()->GetHandle()) : nullptr;
}

// The process's own server, for the toolkit of the tests.
XvfbServer* own_server = nullptr;

void StopOwnServer() {
  delete own_server;
  own_server = nullptr;
}

bool StartServer(std::string& error) {
  own_server = new XvfbServer({});
  std::atexit(StopOwnServer);
  if (own_server->Display().empty()) {
    error = own_server->Error();
    return false;
  }
  setenv("DISPLAY", own_server->Display().c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to look for
  return true;
}

}  // namespace

XvfbServer::XvfbServer(const std::vector<std::string>& extra_arguments) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // Everything the child needs is made before the fork.
  const std::string report_fd = std::to_string(fds[1]);
  std::vector<std::string> words{"Xvfb", "-displayfd", report_fd, "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                                 "-noreset"};
  words.insert(words.end(), extra_arguments.begin(), extra_arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    error_ = "fork failed";
    return;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    fcntl(fds[1], F_SETFD, 0);  // the report pipe stays open in Xvfb
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  pid_ = pid;
  std::string number;
  const bool ok = ReadDisplayNumber(fds[0], number, error_);
  close(fds[0]);
  if (ok) {
    display_ = ":" + number;
    return;
  }
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

XvfbServer::~XvfbServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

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
  GtkWidget* widget = WidgetOf(window);
  GdkWindow* shown = widget ? gtk_widget_get_window(widget) : nullptr;
  Point origin{-1, -1};
  if (shown) gdk_window_get_origin(shown, &origin.x, &origin.y);
  return origin;
}

int EditFontHeight(const Wnd& field) {
  GtkWidget* widget = WidgetOf(field);
  if (!widget || !GTK_IS_ENTRY(widget)) return 0;
  PangoContext* context = pango_layout_get_context(gtk_entry_get_layout(GTK_ENTRY(widget)));
  const PangoFontDescription* font = pango_context_get_font_description(context);
  if (!font) return 0;
  const double size = static_cast<double>(pango_font_description_get_size(font)) / PANGO_SCALE;
  if (pango_font_description_get_size_is_absolute(font)) return static_cast<int>(std::lround(size));
  // Points, at the resolution the field's texts are laid out at.
  double resolution = pango_cairo_context_get_resolution(context);
  if (resolution <= 0) resolution = 96;
  return static_cast<int>(std::lround(size * resolution / 72));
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
