#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class IMultipageContainer;

namespace tarvo::gui {

// The window side of the controller: message boxes, dialogs, the shell
// and the main window. Window thread only.
class IControllerShell {
 public:
  static constexpr int kIdOk = 1;
  virtual ~IControllerShell() = default;
  // Returns the id of the button chosen (kIdOk for OK). An empty caption
  // leaves the system's own.
  virtual int MessageBox(const std::u16string& text, const std::u16string& caption, unsigned type) = 0;
  virtual void OpenUrl(const std::string& url) = 0;
  virtual void PostRestoreWindow() = 0;
  virtual void HideMainWindow() = 0;
  // `remote`: the missing driver is on the other computer.
  virtual void ShowNoDriverError(bool remote, bool usb, const std::u16string& node_name) = 0;
  virtual void ShowLoginBannedError() = 0;
  // The login dialog, created on first use.
  virtual IMultipageContainer& GetLoginPageContainer() = 0;
  virtual void ShowLoginDialog() = 0;
  // Nothing when it was never created.
  virtual void HideLoginDialog() = 0;
  virtual void DeleteLoginDialog() = 0;
  // A login dialog of its own that no page flow hears, made once, for
  // developers to look at.
  virtual void ShowDebugLoginDialog() = 0;
  // The save-as dialog: the chosen path, or empty on cancel.
  virtual std::string AskSavePath(const std::string& default_name, const std::u16string& filter) = 0;
  // Explorer (the file manager) with the file selected.
  virtual void ShowFileInFolder(const std::string& path) = 0;
  virtual void RestartAndQuit() = 0;
  // Fetches every known avatar picture again.
  virtual void ReloadAvatars() = 0;
};

// The application's settings that the controller and actions read and
// change (the "Settings" key of the client).
class IAppSettings {
 public:
  virtual ~IAppSettings() = default;
  virtual int GetDefaultCompression() const = 0;
  virtual void SetDefaultCompression(int type) = 0;
  virtual bool GetShowOfflineNodes() const = 0;
  virtual void SetShowOfflineNodes(bool show) = 0;
  virtual bool GetShowTraffic() const = 0;
  virtual void SetShowTraffic(bool show) = 0;
  virtual bool GetShowNodeId() const = 0;
  virtual void SetShowNodeId(bool show) = 0;
  virtual int GetViewDevFilter() const = 0;
  virtual void SetViewDevFilter(int filter) = 0;
  virtual int GetShowAvatars() const = 0;
  virtual void SetShowAvatars(int mode) = 0;
  virtual int GetLangId() const = 0;
  virtual void SetLangId(int id) = 0;
  virtual bool GetAutostartFlag() const = 0;
  virtual void SetAutostartFlag(bool on) = 0;
  virtual void EnableAutostart() = 0;
  virtual void DisableAutostart() = 0;
  // The last sign-in e-mail (UTF-8), kept for the user.
  virtual std::string ReadLoginEmail() const = 0;
  virtual void WriteLoginEmail(const std::string& email) = 0;
};

// The chat windows and the chat model, reached on the window thread.
class IChatHub {
 public:
  virtual ~IChatHub() = default;
  virtual void SetChatStatus(const std::string& node_id, const std::string& status) = 0;
  virtual void SetChatStatusAndHistory(const std::string& node_id, const std::string& status,
                                       const Json::Value& history) = 0;
  virtual void SetChatMessage(const std::string& node_id, const Json::Value& message) = 0;
  virtual void Reset() = 0;
  // Shows the node's chat window and asks the service to open the chat.
  virtual bool OpenToNode(const std::string& node_id) = 0;
  virtual void CloseAllWindows() = 0;
  virtual void NotifyServiceConnection(bool connected) = 0;
};

// Delayed operations of the controller's own loop.
class IDelayedRunner {
 public:
  using Handle = uint64_t;
  virtual ~IDelayedRunner() = default;
  // 0 when the loop no longer runs.
  virtual Handle PostDelayed(uint64_t milliseconds, std::function<void()> operation) = 0;
  // Harmless for an operation that ran; sets the handle to 0.
  virtual void Cancel(Handle& handle) = 0;
  virtual void Terminate() = 0;
};

// The loop "gui:controller" with one thread.
std::shared_ptr<IDelayedRunner> CreateControllerLoop();

}  // namespace tarvo::gui
