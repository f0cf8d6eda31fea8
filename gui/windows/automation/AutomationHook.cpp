/*
 * Answers questions about the program's windows over a Unix socket, handing each one from a socket
 * thread to the window thread and back. The socket thread reads a line, posts a message to a
 * hidden window and waits on a condition variable; the window thread builds the JSON, stores it
 * under the mutex and wakes the waiter. Windows are thus inspected and drawn on the window thread
 * alone. Shutdown has to break the waits for a client, a request and an answer before it can join
 * the socket thread.
 */
#include "gui/windows/automation/AutomationHook.h"

#include <cxxabi.h>
#include <json/value.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <vector>

#include "common/Core/JsonText/JsonText.h"
#include "platform/text/Unicode.h"
#include "platform/ui/canvas/Canvas.h"
#include "platform/ui/window/Menu.h"
#include "platform/ui/window/Messages.h"
#include "platform/ui/window/Wnd.h"

namespace tarvo::gui {
namespace {

namespace ui = platform::ui;

constexpr unsigned kLookMessage = ui::msg::kApp + 0x7A0;
constexpr char kNoAnswer[] = R"({"error":"the program gave no answer"})";
constexpr char kUnknownRequest[] = R"({"error":"unknown request"})";

// typeid on the reference gives the object's most derived class, so "10CMainFrame" is reported as
// "CMainFrame". If demangling fails, the raw name is used; the buffer comes from malloc, hence
// free, which accepts null.
std::string ClassName(const ui::Wnd& window) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(window).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(window).name();
  std::free(demangled);
  return name;
}

Json::Value RectValue(const ui::Rect& rect) {
  Json::Value value(Json::arrayValue);
  for (int edge : {rect.left, rect.top, rect.right, rect.bottom}) value.append(edge);
  return value;
}

// A window's own visible flag is not enough: one hidden ancestor hides it too.
bool Shown(const ui::Wnd& window) {
  for (const ui::Wnd* at = &window; at; at = at->GetParent()) {
    if (!at->IsWindowVisible()) return false;
  }
  return true;
}

// The deepest shown window of `window`'s tree under `point`; later children
// lie over earlier ones.
const ui::Wnd* DeepestAt(const ui::Wnd& window, ui::Point point) {
  // Failing here drops the whole subtree, so a child reaching outside its parent is not found
  // there.
  if (!window.IsWindowVisible() || !window.GetScreenRect().Contains(point)) return nullptr;
  const auto& children = window.Children();
  for (auto child = children.rbegin(); child != children.rend(); ++child) {
    if (const ui::Wnd* found = DeepestAt(**child, point)) return found;
  }
  return &window;
}

class TextRecorder : public ui::Canvas::TextWitness {
 public:
  struct Text {
    std::string text;
    ui::Rect where;
  };
  std::vector<Text> texts;
  void Drawn(std::string_view text, const ui::Rect& where) override { texts.push_back({std::string(text), where}); }
};

// Adds the window before its children, so a parent's entry precedes those that name its handle; a
// top-level window has parent 0.
void AddWindows(const ui::Wnd& window, const ui::Wnd* focus, Json::Value& out) {
  Json::Value entry;
  entry["handle"] = window.Handle();
  entry["parent"] = window.GetParent() ? window.GetParent()->Handle() : 0;
  entry["class"] = ClassName(window);
  entry["id"] = window.GetDlgCtrlID();
  entry["text"] = platform::text::Utf16ToUtf8(window.GetWindowText());
  entry["rect"] = RectValue(window.GetScreenRect());
  entry["shown"] = Shown(window);
  entry["enabled"] = window.IsWindowEnabled();
  entry["focused"] = &window == focus;
  out.append(entry);
  for (const ui::Wnd* child : window.Children()) AddWindows(*child, focus, out);
}

// The texts a shown top-level window draws, each with the window under it.
void AddTexts(ui::Wnd& top, Json::Value& out) {
  TextRecorder recorder;
  // The recorder is a local, so the previous witness must be put back before it goes out of scope.
  // The printed image is dropped; printing serves only to make the window draw its texts.
  ui::Canvas::TextWitness* outer = ui::Canvas::SetTextWitness(&recorder);
  top.PrintToImage();
  ui::Canvas::SetTextWitness(outer);
  const ui::Point origin = top.GetScreenRect().TopLeft();
  for (const auto& [text, where] : recorder.texts) {
    const ui::Rect screen = where.Offset(origin.x, origin.y);
    // The text's centre decides its window. With the top-level window at (100, 50), a text at {10,
    // 20, 50, 36} lands at {110, 70, 150, 86} and is looked up at (130, 78). A centre outside
    // every shown window gives handle 0.
    const ui::Wnd* under = DeepestAt(top, {(screen.left + screen.right) / 2, (screen.top + screen.bottom) / 2});
    Json::Value entry;
    entry["text"] = text;
    entry["rect"] = RectValue(screen);
    entry["window"] = under ? under->Handle() : 0;
    out.append(entry);
  }
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // send may take only part of the text, so the loop drops what went out and goes on.
    // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that would end the
    // program.
    const ssize_t written = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// A hidden window receives the requests on the window thread; a thread of
// its own serves the socket, one client and one request at a time.
class AutomationHookImpl : public AutomationHook, public ui::Wnd {
 public:
  explicit AutomationHookImpl(int listener) : listener_(listener) {}

  // The socket thread is joined before the listener is closed and the window destroyed, since it
  // uses both. The mutex is released before the join because the thread needs it to finish.
  ~AutomationHookImpl() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      ::shutdown(listener_, SHUT_RDWR);
      if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }
    answered_.notify_all();
    if (server_.joinable()) server_.join();
    ::close(listener_);
    if (Exists()) DestroyWindow();
  }

  bool Start() {
    // The window must exist before the thread starts, as the thread posts to it.
    if (!Create(nullptr, {0, 0, 1, 1}, 0, u"automation")) return false;
    server_ = std::thread([this] { Serve(); });
    return true;
  }

 protected:
  ui::LRESULT WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) override {
    if (message != kLookMessage) return Wnd::WindowProc(message, w, l);
    // Built before the mutex is taken, so the lock covers only the handover.
    std::string answer = Core::JsonText::WriteCompact(Look());
    {
      std::lock_guard lock(mutex_);
      answer_ = std::move(answer);
      answered_flag_ = true;
    }
    answered_.notify_all();
    return 0;
  }

 private:
  Json::Value Look() {
    Json::Value look;
    // Both arrays are created up front, so they appear in the answer even when empty.
    look["windows"] = Json::Value(Json::arrayValue);
    look["texts"] = Json::Value(Json::arrayValue);
    const ui::Wnd* focus = ui::Wnd::GetFocus();
    for (ui::Wnd* top : ui::Wnd::TopLevelWindows()) {
      if (top == this) continue;
      AddWindows(*top, focus, look["windows"]);
      if (top->IsWindowVisible()) AddTexts(*top, look["texts"]);
    }
    // A pop-up menu is the toolkit's own window: its items as built.
    const ui::Menu* menu = ui::Menu::Shown();
    look["menu"] = menu ? Json::Value(platform::text::Utf16ToUtf8(menu->Outline())) : Json::Value();
    return look;
  }

  void Serve() {
    while (true) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 && errno == EINTR) continue;
      if (client < 0) return;
      {
        // Checked under the same mutex that the destructor sets the flag under: a client accepted
        // during shutdown is either closed here or already in client_ for the destructor to shut
        // down.
        std::lock_guard lock(mutex_);
        if (stopping_) {
          ::close(client);
          return;
        }
        client_ = client;
      }
      ServeClient(client);
      // Resetting client_ and closing it under one lock keeps the destructor from shutting down a
      // descriptor number that has since been reused.
      std::lock_guard lock(mutex_);
      client_ = -1;
      ::close(client);
    }
  }

  void ServeClient(int client) {
    std::string pending;
    char buffer[1024];
    while (true) {
      // A chunk may hold several requests or part of one. After {"op":"look"} and a newline, 14
      // bytes are erased and the rest waits in pending; an unfinished line is dropped when the
      // connection ends.
      const size_t newline = pending.find('\n');
      if (newline == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        pending.append(buffer, static_cast<size_t>(got));
        continue;
      }
      Json::Value request;
      // isObject has to come before the lookups, because jsoncpp refuses a string key on an array
      // or a plain value.
      const bool look = Core::JsonText::Read(pending.substr(0, newline), request) ==
                            Core::JsonText::ReadResult::kRead &&
                        request.isObject() && request["op"].isString() && request["op"].asString() == "look";
      pending.erase(0, newline + 1);
      if (!WriteAll(client, (look ? AskWindowThread() : std::string(kUnknownRequest)) + "\n")) return;
    }
  }

  std::string AskWindowThread() {
    std::unique_lock lock(mutex_);
    // Cleared before posting and under the lock, so an earlier answer is not taken for this one
    // and the new one cannot be missed. The wait releases the mutex, which WindowProc needs to
    // store its answer; stopping_ ends it during shutdown, when the window thread may be blocked
    // in the join.
    answered_flag_ = false;
    if (stopping_ || !PostMessage(kLookMessage)) return kNoAnswer;
    answered_.wait(lock, [this] { return answered_flag_ || stopping_; });
    return answered_flag_ ? answer_ : kNoAnswer;
  }

  const int listener_;
  std::thread server_;
  std::mutex mutex_;
  std::condition_variable answered_;
  bool stopping_ = false;
  bool answered_flag_ = false;
  std::string answer_;
  int client_ = -1;
};

}  // namespace

std::unique_ptr<AutomationHook> AutomationHook::StartFromEnvironment() {
  const char* path = std::getenv("VELMORA_GUI_AUTOMATION");
  sockaddr_un address{};
  // The path must leave room for its terminating zero: with Linux's 108-byte sun_path, 107 bytes
  // fit and 108 are refused. This check is what makes the strcpy below fit.
  if (!path || !*path || std::strlen(path) >= sizeof address.sun_path) return nullptr;
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return nullptr;
  // Only the program's own user may look: the socket is made without
  // rights for others (an existing file is never replaced).
  const mode_t mask = ::umask(077);
  const bool bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::umask(mask);
  if (!bound || ::listen(listener, 4) != 0) {
    ::close(listener);
    return nullptr;
  }
  // From here the hook owns the listener, and its destructor closes it even when Start fails.
  auto hook = std::make_unique<AutomationHookImpl>(listener);
  if (!hook->Start()) return nullptr;
  return hook;
}

}  // namespace tarvo::gui
