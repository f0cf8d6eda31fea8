#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/window/Wnd.h"

// The outside auto-update library: loaded only by its full path in the
// program's folder (never searched for by name), told the update
// description's address and the program's version, and answered through
// four callbacks that it may call on a thread of its own. One bound library
// per process.
class CUpdateLibrary {
 public:
  // What the callbacks need of the application; each runs on the window
  // thread.
  class Delegate {
   public:
    // The main window, or null before it exists.
    virtual platform::ui::Wnd* MainWindow() = 0;
    // The library asked to end before a main window existed.
    virtual void ClearKeepRunning() = 0;
    virtual bool KeepRunning() const = 0;
    // A message box over the main window (the window thread's modal queue).
    virtual void ShowMessage(std::u16string text, unsigned icon) = 0;
    // Runs `task` on the window thread (at once when called there).
    virtual void RunOnWindowThread(std::function<void()> task) = 0;

   protected:
    virtual ~Delegate() = default;
  };
  enum class Outcome { kContinue, kEnd };

  explicit CUpdateLibrary(Delegate& delegate);
  // Frees the library, after its Update_Close when it has one.
  ~CUpdateLibrary();
  CUpdateLibrary(const CUpdateLibrary&) = delete;
  CUpdateLibrary& operator=(const CUpdateLibrary&) = delete;

  // Loads the library from `folder` and starts its check with `address`
  // and `version`. A missing library or one without every export it needs
  // is logged and the program goes on.
  Outcome Bind(const std::filesystem::path& folder, const std::u16string& address, const std::u16string& version);
  bool IsLoaded() const { return module_ != nullptr; }
  // The manual check of the menu; without a library the error text shows.
  void CheckManually();

  // The update description's address: the preference when set, else the
  // maker's download host (a machine setting) over TLS.
  static std::u16string DescriptionAddress(const std::u16string& preference);
  // The update error text with the support address filled in.
  static std::u16string CheckErrorText();

 private:
  void* Export(const char* name) const;

  Delegate& delegate_;
  void* module_ = nullptr;
};
