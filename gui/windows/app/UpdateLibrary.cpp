/*
 * Loads the auto-update library from the program's folder, finds its functions by name and ties
 * its callbacks to the application. The callbacks carry no object pointer, so the module and the
 * delegate sit in globals under a lock, which allows one bound library at a time. Bind starts the
 * first check without handlers for errors or for "no updates", so those results stay silent;
 * CheckManually installs these handlers, and they are taken off again once a result arrives. The
 * destructor undoes the binding before it unloads the code.
 */
#include "gui/windows/app/UpdateLibrary.h"

#include <dlfcn.h>

#include <mutex>

#include "common/Core/Config/Config.h"
#include "common/Core/Logging.h"
#include "gui/windows/app/UpdateLibraryAbi.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "platform/text/Unicode.h"
#include "platform/ui/window/Dialog.h"
#include "platform/ui/window/Messages.h"

namespace {

constexpr char kDescriptionPath[] = "/products/velmora/windows/update/settings.xml";

// The callbacks are plain functions: they reach the bound library and the
// application through these, set while a library is loaded.
std::mutex g_lock;
void* g_module = nullptr;
CUpdateLibrary::Delegate* g_delegate = nullptr;

// Gives null for a missing module or name, so callers test the result before calling it. The cast
// is unchecked: T has to match the library's real signature.
template <typename T>
T Lookup(void* module, const char* name) {
  return module ? reinterpret_cast<T>(dlsym(module, name)) : nullptr;
}

// The lock covers only the read, because it is not recursive and a delegate's method may lead back
// here. Null before Bind and after the destructor, which turns late callbacks into no-ops.
CUpdateLibrary::Delegate* BoundDelegate() {
  std::lock_guard guard(g_lock);
  return g_delegate;
}

void UnregisterResultCallbacks() {
  void* module;
  {
    std::lock_guard guard(g_lock);
    module = g_module;
  }
  // The setters are called after the lock is released: a library that called back from inside them
  // would otherwise block on g_lock. Both handlers are removed or neither.
  auto set_error = Lookup<update_abi::SetOnError>(module, "Set_OnError");
  auto set_none = Lookup<update_abi::SetOnNoUpdatesAvailable>(module, "Set_OnNoUpdatesAvailable");
  if (set_error && set_none) {
    set_error(nullptr, 0);
    set_none(nullptr, 0);
  }
}

void Show(std::u16string text, unsigned icon) {
  if (CUpdateLibrary::Delegate* delegate = BoundDelegate()) delegate->ShowMessage(std::move(text), icon);
}

int OnCloseApplication(int) {
  CUpdateLibrary::Delegate* delegate = BoundDelegate();
  if (!delegate) return 0;
  // Closing the main window ends the program; windows are closed on their
  // own thread.
  delegate->RunOnWindowThread([delegate] {
    // The window is looked up when the task runs, not when the library called, as it may have gone
    // in between.
    if (platform::ui::Wnd* window = delegate->MainWindow()) {
      window->SendMessage(platform::ui::msg::kClose);
    } else {
      delegate->ClearKeepRunning();
    }
  });
  return 0;
}

// An update was found, so the handlers of a manual check have nothing left to report.
bool OnUpdatesAvailable(platform::oleaut::VARIANT available, int) {
  UnregisterResultCallbacks();
  // The variant is passed by value but may point to a string or an object; this frees or releases
  // it, so nothing may read it afterwards.
  platform::oleaut::VariantClear(&available);
  return false;
}

void OnError(int, int) {
  // Removed before the message is shown, so that a further result of the same check does not bring
  // up a second one.
  UnregisterResultCallbacks();
  Show(CUpdateLibrary::CheckErrorText(), platform::ui::mb::kIconError);
}

bool OnNoUpdates(int) {
  UnregisterResultCallbacks();
  Show(TranslateId(IDS_UPDATE_NOUPDATES), platform::ui::mb::kIconInformation);
  return false;
}

}  // namespace

CUpdateLibrary::CUpdateLibrary(Delegate& delegate) : delegate_(delegate) {}

CUpdateLibrary::~CUpdateLibrary() {
  if (!module_) return;
  // Closed while the globals are still set, so a callback made during the close still finds its
  // delegate. They are cleared before dlclose, after which the library's code must not be called.
  if (auto close = Lookup<update_abi::UpdateCall>(module_, "Update_Close")) close();
  {
    std::lock_guard guard(g_lock);
    g_module = nullptr;
    g_delegate = nullptr;
  }
  dlclose(module_);
}

void* CUpdateLibrary::Export(const char* name) const { return module_ ? dlsym(module_, name) : nullptr; }

CUpdateLibrary::Outcome CUpdateLibrary::Bind(const std::filesystem::path& folder, const std::u16string& address,
                                             const std::u16string& version) {
  TARVO_LOGGER(logger);
  // A full path: a library of that name elsewhere on the search path is
  // never the one loaded.
  const std::filesystem::path path = std::filesystem::absolute(folder / update_abi::kFileName);
  // RTLD_NOW resolves every symbol at load, so an incomplete library fails here and not in a later
  // call; RTLD_LOCAL keeps its symbols from serving other libraries.
  module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module_) {
    logger.Info("no update library at %s: %s", path.c_str(), dlerror());
    return Outcome::kContinue;
  }
  {
    // Set before any callback is registered, since one may arrive as early as the init call.
    std::lock_guard guard(g_lock);
    g_module = module_;
    g_delegate = &delegate_;
  }
  auto init = reinterpret_cast<update_abi::UpdateInit>(Export("Update_Init"));
  auto check = reinterpret_cast<update_abi::UpdateCall>(Export("Update_Check"));
  auto set_close = reinterpret_cast<update_abi::SetOnCloseApplication>(Export("Set_OnCloseApplication"));
  auto set_available = reinterpret_cast<update_abi::SetOnUpdatesAvailable>(Export("Set_OnUpdatesAvailable"));
  auto set_parent = reinterpret_cast<update_abi::UpdateSetParentWnd>(Export("Update_SetParentWnd"));
  if (!init || !check || !set_close || !set_available || !set_parent || !Export("Update_SetProductName")) {
    logger.Info("the update library %s lacks an export; no update checks", path.c_str());
    // The module stays loaded and bound; the destructor unloads it.
    return Outcome::kContinue;
  }
  set_close(&OnCloseApplication, 1);
  set_available(&OnUpdatesAvailable, 1);
  platform::ui::Wnd* window = delegate_.MainWindow();
  set_parent(window ? window->Handle() : 0);
  // On 0 the check runs, and the flag is read only afterwards because a callback may have cleared
  // it meanwhile. On 1 the program ends without a check, and with other values it goes on without
  // one.
  switch (init(platform::oleaut::MakeBstr(address), platform::oleaut::MakeBstr(version))) {
    case 0:
      check();
      return delegate_.KeepRunning() ? Outcome::kContinue : Outcome::kEnd;
    case 1:
      delegate_.ClearKeepRunning();
      return Outcome::kEnd;
    default:
      return Outcome::kContinue;
  }
}

void CUpdateLibrary::CheckManually() {
  if (!module_) {
    delegate_.ShowMessage(CheckErrorText(), platform::ui::mb::kIconError);
    return;
  }
  auto manual = reinterpret_cast<update_abi::UpdateCall>(Export("Update_CheckManual"));
  auto set_none = reinterpret_cast<update_abi::SetOnNoUpdatesAvailable>(Export("Set_OnNoUpdatesAvailable"));
  auto set_error = reinterpret_cast<update_abi::SetOnError>(Export("Set_OnError"));
  if (!manual || !set_none || !set_error) return;
  // Registered anew for each manual check, as the previous result removed them, and before the
  // call because a result may arrive during it.
  set_error(&OnError, 1);
  set_none(&OnNoUpdates, 0);
  manual();
}

// A preference that is set is used whole and unchanged. Otherwise the configured value must be a
// bare host name: the scheme is put before it, and the path brings its own leading slash.
std::u16string CUpdateLibrary::DescriptionAddress(const std::u16string& preference) {
  if (!preference.empty()) return preference;
  const std::string host = tarvo::Core::Config::GetUtf8("gui_update_host", "downloads.velmora.net");
  return platform::text::Utf8ToUtf16("https://" + host + kDescriptionPath);
}

std::u16string CUpdateLibrary::CheckErrorText() {
  const std::string support = tarvo::Core::Config::GetUtf8("support_email", "support@velmora.net");
  // Translations have to keep the {support-email} token exactly as written, or the contact address
  // has no place to go.
  return FormatPlaceholder(TranslateId(IDS_UPDATE_CHECKERROR), "{support-email}", platform::text::Utf8ToUtf16(support));
}
