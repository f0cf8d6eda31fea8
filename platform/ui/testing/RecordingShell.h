/*
 * Stands in for the tray and the shell in tests: calls land in public vectors the test reads
 * afterwards, and nothing reaches the desktop. Pictures and balloon icons are ignored.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/desktop/Shell.h"
#include "platform/ui/desktop/TrayIcon.h"
#include "platform/text/Unicode.h"

// Fakes of the desktop services for tests of the client's windows: they
// record each call and answer as told. The tray is not available on a
// virtual display.
namespace platform::ui::testing {

class RecordingTrayIcon : public TrayIcon {
 public:
  std::vector<std::string> calls;
  std::u16string tip;
  bool shown = false;
  // Set by the test to choose what GetRect answers; empty by default, as on a desktop that gives
  // no position.
  std::optional<Rect> rect;

  bool Add(const Image&, std::u16string_view new_tip) override {
    calls.push_back("add");
    tip = new_tip;
    shown = true;
    return true;
  }
  bool Delete() override {
    calls.push_back("delete");
    shown = false;
    return true;
  }
  bool ShowBalloon(std::u16string_view title, std::u16string_view text, BalloonIcon) override {
    calls.push_back("balloon " + platform::text::Utf16ToUtf8(title) + ": " + platform::text::Utf16ToUtf8(text));
    // Succeeds only between Add and Delete, but the call is recorded either way.
    return shown;
  }
  std::optional<Rect> GetRect() const override { return rect; }
};

class RecordingShell : public Shell {
 public:
  // Holds accepted addresses only; a refused one returns false and leaves no trace.
  std::vector<std::u16string> opened;
  std::vector<std::vector<std::u16string>> started;
  std::vector<Wnd*> raised;

  bool OpenUrl(std::u16string_view url) override {
    if (!IsOpenableUrl(url)) return false;
    opened.emplace_back(url);
    return true;
  }
  bool StartProgram(const std::filesystem::path& program, const std::vector<std::u16string>& arguments) override {
    // Each entry is the program's path followed by its arguments, so a start without arguments
    // records one string.
    started.push_back({program.u16string()});
    started.back().insert(started.back().end(), arguments.begin(), arguments.end());
    return true;
  }
  void BringToFront(Wnd& window) override { raised.push_back(&window); }
};

}  // namespace platform::ui::testing
