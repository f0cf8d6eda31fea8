/*
 * Implements the tray icon and the desktop shell with wxWidgets. Tray clicks arrive as toolkit
 * events and go to the delegate as window message numbers, while pictures and UTF-16 text are
 * converted on the way out. The two classes share no state; callers get them through the Create
 * functions at the end.
 */
#include <wx/bmpbndl.h>
#include <wx/notifmsg.h>
#include <wx/taskbar.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include <unistd.h>

#include "platform/ui/desktop/BalloonFlags.h"
#include "platform/ui/desktop/Shell.h"
#include "platform/ui/desktop/TrayIcon.h"
#include "platform/ui/window/Messages.h"
#include "platform/ui/window/NativeText.h"
#include "platform/ui/window/Wnd.h"

namespace platform::ui {

namespace {

class DesktopTrayIcon : public TrayIcon, private wxTaskBarIcon {
 public:
  explicit DesktopTrayIcon(Delegate* delegate) : delegate_(delegate) {
    Bind(wxEVT_TASKBAR_LEFT_UP, [this](wxTaskBarIconEvent&) { delegate_->OnTrayMouse(msg::kLButtonUp); });
    Bind(wxEVT_TASKBAR_RIGHT_UP, [this](wxTaskBarIconEvent&) { delegate_->OnTrayMouse(msg::kRButtonUp); });
    Bind(wxEVT_TASKBAR_LEFT_DCLICK, [this](wxTaskBarIconEvent&) { delegate_->OnTrayMouse(msg::kLButtonDblClk); });
  }
  ~DesktopTrayIcon() override { RemoveIcon(); }

  bool Add(const Image& icon, std::u16string_view tip) override {
    const Size size = icon.GetSize();
    wxImage picture(size.cx, size.cy);
    // The image needs an alpha channel before SetAlpha can write to it.
    picture.InitAlpha();
    for (int y = 0; y < size.cy; ++y) {
      for (int x = 0; x < size.cx; ++x) {
        const Pixel p = icon.PixelAt(x, y);
        picture.SetRGB(x, y, p.red, p.green, p.blue);
        picture.SetAlpha(x, y, p.alpha);
      }
    }
    return SetIcon(wxBitmapBundle(wxBitmap(picture)), ToWx(tip));
  }
  bool Delete() override { return RemoveIcon(); }
  bool ShowBalloon(std::u16string_view title, std::u16string_view text, BalloonIcon icon) override {
    wxNotificationMessage message(ToWx(title), ToWx(text), nullptr, BalloonFlags(icon));
    return message.Show();
  }
  // No position is available here, so callers must cope without one.
  std::optional<Rect> GetRect() const override { return std::nullopt; }

 private:
  // Not owned; the event handlers use it without a null check.
  Delegate* delegate_;
};

class DesktopShell : public Shell {
 public:
  bool OpenUrl(std::u16string_view url) override {
    return IsOpenableUrl(url) && wxLaunchDefaultBrowser(ToWx(url));
  }
  bool StartProgram(const std::filesystem::path& program, const std::vector<std::u16string>& arguments) override {
    // The child reports a failed start only by its exit; find out first.
    if (access(program.c_str(), X_OK) != 0) {
      return false;
    }
    // Owns the strings that argv points into. It is filled completely before any pointer is taken,
    // since growing the vector could move the strings, and it must live until wxExecute returns.
    std::vector<wxString> words{wxString::FromUTF8(program.string())};
    for (const auto& argument : arguments) {
      words.push_back(ToWx(argument));
    }
    std::vector<const wchar_t*> argv;
    for (const auto& word : words) {
      argv.push_back(word.wc_str());
    }
    argv.push_back(nullptr);
    // An asynchronous start returns the process id, or 0 on failure; the child's exit is not
    // awaited.
    return wxExecute(argv.data(), wxEXEC_ASYNC) > 0;
  }
  void BringToFront(Wnd& window) override {
    // Only top-level windows can be raised; for any other native window the call does nothing.
    if (auto* top = dynamic_cast<wxTopLevelWindow*>(window.Native())) {
      top->Show();
      top->Iconize(false);
      // Raising is all: asking for the user's attention reads state that
      // a tool window just shown does not have yet, and crashed.
      top->Raise();
    }
  }
};

}  // namespace

std::unique_ptr<TrayIcon> TrayIcon::Create(Delegate* delegate) { return std::make_unique<DesktopTrayIcon>(delegate); }

std::unique_ptr<Shell> Shell::Create() { return std::make_unique<DesktopShell>(); }

}  // namespace platform::ui
