#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/desktop/OpenableUrl.h"

namespace platform::ui {

class Wnd;

// What the client asks of the desktop shell. Window thread only.
class Shell {
 public:
  virtual ~Shell() = default;
  // Opens a web page or a new mail in the user's programs. Only addresses
  // that IsOpenableUrl allows are opened; false for anything else.
  virtual bool OpenUrl(std::u16string_view url) = 0;
  // Starts a program with its arguments, each passed as it is (no shell
  // reads them); false when it could not start.
  virtual bool StartProgram(const std::filesystem::path& program, const std::vector<std::u16string>& arguments) = 0;
  // Brings the window to the front and activates it.
  virtual void BringToFront(Wnd& window) = 0;

  static std::unique_ptr<Shell> Create();
};

}  // namespace platform::ui
