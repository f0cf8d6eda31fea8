#pragma once

#include <memory>
#include <string>

#include "gui/windows/TaskManager.h"
#include "gui/windows/controller/CommandTable.h"
#include "gui/windows/controller/ControllerPorts.h"
#include "gui/windows/controller/ModelPort.h"
#include "gui/windows/controller/ServiceFacade.h"
#include "gui/windows/usb_tree/INodesFoldState.h"

namespace tarvo::gui {

class CControllerPages;
class ServiceCommands;

// What the controller is built on; the application wires the real ones,
// tests their fakes.
struct ControllerDeps {
  std::shared_ptr<IServiceFacade> facade;
  std::shared_ptr<IControllerShell> shell;
  std::shared_ptr<IAppSettings> settings;
  std::shared_ptr<IChatHub> chat;
  std::shared_ptr<INodesFoldState> fold_state;
  std::shared_ptr<IDelayedRunner> loop;
  // The action table (none: no command has an action).
  MakeCommandTable make_actions;
  // Where the service's and the client's logs lie, for the log archive.
  std::string service_log_folder;
  std::string client_log_folder;
  // The product web site (user guide, banner links).
  std::string product_site = "https://www.velmora.net";
  // The account server's HTTPS host, shown in a log line only.
  std::string account_server_host = "accounts.velmora.net";
  // The address shown in place of "{support-email}".
  std::string support_email = "support@velmora.net";
};

// The device entry of a full id in the model's published tree; none without
// a model, a tree or such a device. Any thread.
DevicePtr FindDeviceEntry(const IModel* model, const std::string& id);

// Drops the fold entries of nodes the model no longer holds.
void RetainFoldStateOfNodes(const IModel* model, INodesFoldState& fold_state);

// The service link's state as the status event reports it.
enum PipeState : int { kPipeBusy = 0, kPipeDisconnected = 1, kPipeConnected = 2, kPipeBroken = 3 };

// Pending device actions recorded while a command runs.
enum DeviceAction : int {
  kActionLock = 1,
  kActionUnlock = 2,
  kActionDisconnectTimeout = 3,
  kActionConnect = 4,
  kActionDisconnectClient = 5,
  kActionDisconnectRemote = 6,
  kActionChangeParameters = 7,
  kActionForgetConnection = 8,
  kActionAddInvite = 9,
  kActionAcceptInvite = 10,
  kActionDeleteInvite = 11,
  kActionDescription = 12,
  kActionComportName = 13,
};

// Rename kinds of an in-place edit.
enum EditKind : int { kEditComputerName = 1, kEditDescription = 2, kEditComportName = 3 };

// The one way the controller's parts (the service events, the commands and
// their results, the page flow, the actions) reach the controller and each
// other: what it was built on, the model, the window-thread queue, and the
// few operations of its own they start. CControllerImpl implements it and
// outlives every part. The model and the queue are set once, before Start;
// the getters are then safe from any thread.
class ControllerHost {
 public:
  virtual const ControllerDeps& Deps() const = 0;
  virtual IModel* GetModel() const = 0;
  virtual std::shared_ptr<CTaskManager> GetTaskManager() const = 0;
  virtual std::shared_ptr<CControllerPages> GetPages() const = 0;
  virtual ServiceCommands& Commands() = 0;
  // False once the service link could not be initialised. Any thread.
  virtual bool IsServiceLinkInitialised() const = 0;
  // The service link's state (PipeState) as the last status event gave it.
  // Any thread.
  virtual int GetServiceState() const = 0;
  // The selected row. Any thread.
  virtual void SetSelectedItemId(const std::string& id) = 0;
  virtual std::string GetSelectedItemId() const = 0;
  // The last sign-in address, kept in the settings. Any thread.
  virtual std::string GetLoginEmail() = 0;
  virtual void SetLoginEmail(const std::string& email) = 0;
  // Window thread: the sign-in dialog in place of the main window; the end
  // of an in-place edit (`apply` false drops the text); the rename of the
  // selected remote serial port.
  virtual void ShowLoginDialog() = 0;
  virtual void ApplyEditedName(bool apply, const std::string& id, int kind, const std::string& text) = 0;
  virtual void BeginComportRename() = 0;

 protected:
  ~ControllerHost() = default;
};

}  // namespace tarvo::gui
