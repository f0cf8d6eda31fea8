// The program itself on the test's own virtual display: its window as the
// X server sees it, and a second start beside a running one.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/Core/Config/Config.h"
#include "common/Core/JsonText/JsonText.h"
#include "common/Net/testing/LoopbackPair.h"
#include "gui/windows/Scaling.h"
#include "platform/machine/MachineRoot.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/window/MessageLoop.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using velmora::test::WaitUntil;

struct XWindow {
  bool mapped = false;
  int width = 0;
  int height = 0;
};

// A top-level window of the display by its title, or nothing while there
// is none; with `pixel`, the colour (0xRRGGBB) at that point of the window
// when it is shown.
std::optional<XWindow> FindTopLevel(const std::string& title, std::optional<std::pair<int, int>> pixel = {},
                                    unsigned long* colour = nullptr, const char* display_name = nullptr) {
  Display* display = XOpenDisplay(display_name);
  if (!display) return std::nullopt;
  std::optional<XWindow> found;
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) && name && std::string(name) == title) {
        XWindowAttributes attributes;
        XGetWindowAttributes(display, children[i], &attributes);
        found = XWindow{attributes.map_state == IsViewable, attributes.width, attributes.height};
        if (pixel && colour && found->mapped) {
          if (XImage* image = XGetImage(display, children[i], pixel->first, pixel->second, 1, 1, AllPlanes, ZPixmap)) {
            *colour = XGetPixel(image, 0, 0) & 0xFFFFFF;
            XDestroyImage(image);
          }
        }
      }
      if (name) XFree(name);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return found;
}

// The program's main window ("Main Frame"), on the test's display or on
// the one named.
std::optional<XWindow> FindMainFrame(const char* display_name = nullptr) {
  return FindTopLevel("Main Frame", {}, nullptr, display_name);
}

// With `environment` (NAME=value) beyond the test's own; a name given there
// comes first, which is the one a program reads.
pid_t StartProgram(const char* program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment = {}) {
  std::vector<std::string> variables = environment;
  for (char** variable = environ; *variable; ++variable) variables.emplace_back(*variable);
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execve(program, argv.data(), envp.data());
    _exit(127);
  }
  return child;
}

pid_t Start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
  return StartProgram(VELMORA_GUI, arguments, environment);
}

// Sets the display's resources (what xrdb loads), such as "Xft.dpi:\t144\n".
bool SetResources(const std::string& display_name, const std::string& resources) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
  XCloseDisplay(display);
  return true;
}

// What the program shows, through its automation hook at `socket_path`
// (the "look" request), or null while it does not answer.
Json::Value Look(const std::string& socket_path) {
  sockaddr_un address{};
  if (socket_path.size() >= sizeof address.sun_path) return {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path.c_str());
  const int link = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (link < 0) return {};
  std::string answer;
  constexpr char kRequest[] = "{\"op\":\"look\"}\n";
  if (connect(link, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      send(link, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1)) {
    constexpr size_t kMostAnswer = 16 << 20;
    pollfd readable{link, POLLIN, 0};
    char buffer[1 << 14];
    while (answer.find('\n') == std::string::npos && answer.size() < kMostAnswer && poll(&readable, 1, 30000) == 1) {
      const ssize_t got = recv(link, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<size_t>(got));
    }
  }
  close(link);
  Json::Value look;
  if (answer.find('\n') == std::string::npos ||
      tarvo::Core::JsonText::Read(answer.substr(0, answer.find('\n')), look) !=
          tarvo::Core::JsonText::ReadResult::kRead ||
      !look.isObject()) {
    return {};
  }
  return look;
}

// The screen point at the middle of the menu panel's settings button, or
// nothing while the look shows none.
std::optional<std::pair<int, int>> SettingsButtonCentre(const Json::Value& look) {
  constexpr int kSettingsButton = 1;
  const Json::Value& windows = look["windows"];
  if (!windows.isArray()) return std::nullopt;
  for (const Json::Value& panel : windows) {
    if (!panel["shown"].asBool() || panel["class"].asString().find("CMenuPanel") == std::string::npos) continue;
    for (const Json::Value& button : windows) {
      const Json::Value& rect = button["rect"];
      if (button["parent"] != panel["handle"] || button["id"].asInt() != kSettingsButton || !button["shown"].asBool() ||
          !rect.isArray() || rect.size() != 4) {
        continue;
      }
      return std::pair{(rect[0].asInt() + rect[2].asInt()) / 2, (rect[1].asInt() + rect[3].asInt()) / 2};
    }
  }
  return std::nullopt;
}

// A left click at the screen point of the named display, as a hand makes it.
bool ClickAt(const std::string& display_name, std::pair<int, int> at) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  XTestFakeMotionEvent(display, -1, at.first, at.second, 0);
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

// How wide the ink of the first line of text from the top is in the
// largest mapped override-redirect window of the display (the shown pop-up
// menu): in the first band of rows that differ from the menu's background
// in some, not all, columns a few pixels in from the frame; 0 when there is
// no such window.
int PopUpMenuFirstTextWidth(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return 0;
  Window menu = 0;
  int width = 0;
  int height = 0;
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) && attributes.override_redirect &&
          attributes.map_state == IsViewable && attributes.width * attributes.height > width * height) {
        menu = children[i];
        width = attributes.width;
        height = attributes.height;
      }
    }
    if (children) XFree(children);
  }
  int text_width = 0;
  constexpr int kFrame = 4;
  // The main window may still come to the front once more while the first
  // pages replace each other, over a menu opened early; what is measured
  // here is the menu's text.
  if (menu) {
    XRaiseWindow(display, menu);
    XSync(display, False);
  }
  XImage* image = menu && width > 4 * kFrame && height > 2 * kFrame
                      ? XGetImage(display, menu, 0, 0, width, height, AllPlanes, ZPixmap)
                      : nullptr;
  if (image) {
    // The background is the colour most of the menu has.
    std::map<unsigned long, int> colours;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) ++colours[XGetPixel(image, x, y) & 0xFFFFFF];
    }
    const unsigned long background =
        std::max_element(colours.begin(), colours.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    const auto differs = [&](int x, int y) {
      const unsigned long pixel = XGetPixel(image, x, y) & 0xFFFFFF;
      int distance = 0;
      for (int shift : {0, 8, 16})
        distance +=
            std::abs(static_cast<int>((pixel >> shift) & 0xFF) - static_cast<int>((background >> shift) & 0xFF));
      return distance > 96;
    };
    // The first band of rows with text, then the columns its ink spans.
    int first = -1;
    int end = -1;
    for (int y = kFrame; y < height - kFrame && end < 0; ++y) {
      int inked = 0;
      for (int x = kFrame; x < width - kFrame; ++x) inked += differs(x, y) ? 1 : 0;
      const bool text = inked > 0 && inked < (width - 2 * kFrame) * 3 / 4;
      if (text && first < 0) first = y;
      if (!text && first >= 0) end = y;
    }
    int left = width;
    int right = -1;
    for (int y = first; first >= 0 && y < end; ++y) {
      for (int x = kFrame; x < width - kFrame; ++x) {
        if (!differs(x, y)) continue;
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
    if (right >= left) text_width = right - left + 1;
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return text_width;
}

// The exit code, or -1 when the program did not end within `timeout`.
int WaitForExit(pid_t child, std::chrono::milliseconds timeout) {
  int status = 0;
  const bool ended = WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, timeout);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Stop(pid_t child) {
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
}

// Whether a log the programs wrote under `root` has a line with `text`.
bool LogsContain(const std::string& root, const std::string& text) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".log") continue;
    std::ifstream file(entry.path());
    for (std::string line; std::getline(file, line);) {
      if (line.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

// The last lines of every log the programs wrote under `root`.
void PrintLogs(const std::string& root) {
  constexpr size_t kLines = 200;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".log") continue;
    std::ifstream file(entry.path());
    std::deque<std::string> last;
    for (std::string line; std::getline(file, line);) {
      last.push_back(std::move(line));
      if (last.size() > kLines) last.pop_front();
    }
    std::cout << "--- " << entry.path().string() << " ---\n";
    for (const std::string& line : last) std::cout << line << '\n';
  }
}

class ProgramTest : public platform::ui::testing::WindowTest {
 protected:
  // The client's own logs stay in its machine root, which goes with the
  // test: a failure shows them first.
  void TearDown() override {
    if (HasFailure()) PrintLogs(machine_.path());
    WindowTest::TearDown();
  }

  velmora::test::ScopedMachineRoot machine_;
};

// A start shows the window at the default size; a second start leaves no
// second window and ends soon after its one wait.
TEST_F(ProgramTest, SecondStartEndsAndLeavesTheFirstWindow) {
  const platform::ui::Size dpi = platform::ui::MessageLoop::ScreenDpi();
  SetScreenScale(ScreenScale::FromDpi(dpi.cx, dpi.cy));
  const pid_t first = Start({});
  ASSERT_TRUE(WaitUntil([] { return FindMainFrame() && FindMainFrame()->mapped; }, 30s));
  const XWindow window = *FindMainFrame();
  EXPECT_EQ(window.width, ScaleX(360));
  EXPECT_EQ(window.height, ScaleY(480));

  const auto started = std::chrono::steady_clock::now();
  const pid_t second = Start({});
  EXPECT_EQ(WaitForExit(second, 30s), 0);
  // The wait is 100 ms; the rest is a sanitized program's start and end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(FindMainFrame()->mapped);
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first one runs on";
  Stop(first);
}

// The program lays out at the scale the desktop sets for its screen: a
// screen of 144 dpi, the Xft.dpi resource, GDK_DPI_SCALE, each 150 %; the
// plain screen of Xvfb (100 dpi) stays at 100 %. The toolkit's own pop-up
// menu (the settings button's) draws its text at the same scale.
TEST_F(ProgramTest, FollowsTheScaleOfTheScreen) {
  const struct Case {
    const char* name;
    std::vector<std::string> server_arguments;
    std::string resources;
    std::vector<std::string> environment;
    XWindow expected;
    double text_scale;
  } kCases[] = {
      // First: the width of the menu's text at 100 % that the others scale.
      {"a plain screen", {}, "", {}, {true, 360, 480}, 1},
      {"a 144-dpi screen", {"-dpi", "144"}, "", {}, {true, 540, 720}, 1.5},
      {"Xft.dpi 144", {}, "Xft.dpi:\t144\n", {}, {true, 540, 720}, 1.5},
      {"GDK_DPI_SCALE 1.5", {}, "", {"GDK_DPI_SCALE=1.5"}, {true, 540, 720}, 1.5},
      // What the user named wins over what the screen measures.
      {"Xft.dpi 96 on a 144-dpi screen", {"-dpi", "144"}, "Xft.dpi:\t96\n", {}, {true, 360, 480}, 1},
  };
  tarvo::Core::Config::SetUtf8("gui_port", std::to_string(tarvo::Net::Testing::FreeLoopbackPort()));
  const std::string hook = (std::filesystem::path(machine_.path()) / "automation").string();
  int text_width_at_100 = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::ui::testing::XvfbServer screen(c.server_arguments);
    ASSERT_FALSE(screen.Display().empty()) << screen.Error();
    if (!c.resources.empty()) {
      ASSERT_TRUE(SetResources(screen.Display(), c.resources));
    }
    std::vector<std::string> environment = c.environment;
    environment.push_back("DISPLAY=" + screen.Display());
    environment.push_back("VELMORA_GUI_AUTOMATION=" + hook);
    std::filesystem::remove(hook);
    const pid_t program = Start({}, environment);
    const char* display = screen.Display().c_str();
    ASSERT_TRUE(WaitUntil([&] { return FindMainFrame(display) && FindMainFrame(display)->mapped; }, 30s));
    const XWindow window = *FindMainFrame(display);
    EXPECT_EQ(window.width, c.expected.width);
    EXPECT_EQ(window.height, c.expected.height);

    std::optional<std::pair<int, int>> button;
    ASSERT_TRUE(WaitUntil([&] { return (button = SettingsButtonCentre(Look(hook))).has_value(); }, 30s));
    // A click while the first pages replace each other may go unseen: a
    // few tries, each until the program tells of its menu.
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
      ASSERT_TRUE(ClickAt(screen.Display(), *button));
      opened = WaitUntil([&] { return Look(hook)["menu"].isString(); }, 10s);
    }
    ASSERT_TRUE(opened) << "no pop-up menu";
    // The program knows its menu a moment before the menu is drawn.
    int text_width = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
          const int before = text_width;
          text_width = PopUpMenuFirstTextWidth(screen.Display());
          return text_width > 0 && text_width == before;
        },
        30s));
    if (text_width_at_100 == 0) text_width_at_100 = text_width;
    // Glyphs are fitted to whole pixels at each size.
    EXPECT_NEAR(text_width, text_width_at_100 * c.text_scale, 3)
        << "the menu's first item, at 100 % " << text_width_at_100;
    Stop(program);
  }
}

// Started "minimize", the window stays unmapped; a second start brings it up.
TEST_F(ProgramTest, SecondStartBringsUpAMinimizedFirst) {
  const pid_t first = Start({"minimize"});
  // It listens for the restore message before its window exists.
  const std::filesystem::path receiver =
      platform::MachinePath("objects/window-messages-" + std::to_string(getuid()) + "/" + std::to_string(first));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(receiver); }, 30s));
  // Give a wrongly shown window the time to map.
  EXPECT_FALSE(WaitUntil([] { return FindMainFrame() && FindMainFrame()->mapped; }, 2s));

  const pid_t second = Start({});
  EXPECT_EQ(WaitForExit(second, 30s), 0);
  EXPECT_TRUE(WaitUntil([] { return FindMainFrame() && FindMainFrame()->mapped; }, 10s));
  Stop(first);
}

// The program runs the client's controller and pages: its window shows the
// menu panel over the page the page flow chose.
TEST_F(ProgramTest, MainWindowShowsThePagesUnderTheMenuPanel) {
  tarvo::Core::Config::SetUtf8("gui_port", std::to_string(tarvo::Net::Testing::FreeLoopbackPort()));
  const pid_t gui = Start({});
  ASSERT_TRUE(WaitUntil([] { return FindMainFrame() && FindMainFrame()->mapped; }, 30s));
  unsigned long panel = 0;
  unsigned long page = 0;
  // The panel's gradient starts in 0xF1BA21 (BGR); the pages below it
  // without a service have the 0xF9F9F9 background.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto frame = FindTopLevel("Main Frame", std::pair{1, 3}, &panel);
        FindTopLevel("Main Frame", std::pair{frame ? frame->width / 2 : 0, frame ? frame->height - 40 : 0}, &page);
        return panel == 0x21BAF1 && page == 0xF9F9F9;
      },
      30s))
      << std::hex << "panel " << panel << ", page " << page;
  Stop(gui);
}

// Against a real service that has no account yet: the service asks for a
// sign-in, and the page flow hides the main window and opens the login
// dialog. On a busy machine the service may ask only after the flow left the
// splash page for the offline page; the sign-in stub page then asks in the
// main window, and the dialog stays closed.
TEST_F(ProgramTest, RealServiceAsksForASignIn) {
  const int port = tarvo::Net::Testing::FreeLoopbackPort();
  tarvo::Core::Config::SetUtf8("gui_port", std::to_string(port));
  const pid_t service = StartProgram(VELMORA_SERVICE, {"console"});
  ASSERT_TRUE(WaitUntil(
      [&] {
        const int probe = tarvo::Net::Testing::ConnectLoopback(port);
        if (probe >= 0) close(probe);
        return probe >= 0;
      },
      60s))
      << "the service listens for its clients";
  const pid_t gui = Start({});
  const auto dialog_shown = [] { return FindTopLevel("Velmora - Login") && FindTopLevel("Velmora - Login")->mapped; };
  const auto stub_shown = [this] { return LogsContain(machine_.path(), "Show page login_stub"); };
  EXPECT_TRUE(WaitUntil([&] { return dialog_shown() || stub_shown(); }, 60s));
  if (!stub_shown()) {
    EXPECT_TRUE(WaitUntil([] { return FindMainFrame() && !FindMainFrame()->mapped; }, 10s)) << "the main window hides";
  }
  Stop(gui);
  kill(service, SIGTERM);
  EXPECT_EQ(WaitForExit(service, 30s), 0);
}

}  // namespace
