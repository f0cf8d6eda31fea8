/*
 * Declares the one object that stands between the client's windows and its service controller. It
 * owns the model, the fold state and the controller, and implements the interfaces through which
 * pages, lists, menu panel, chat windows and about box reach them. Questions about state are
 * mostly answered from the model, while actions go to the controller. The object is usable in
 * stages: construct, AttachApp, Start, Stop.
 */
#pragma once

#include <memory>
#include <string>

#include "gui/windows/controller/ChatWindows.h"
#include "gui/windows/controller/Controller.h"
#include "gui/windows/controller/IController.h"
#include "gui/windows/dialogs/AboutDialog.h"
#include "gui/windows/list/IListController.h"
#include "gui/windows/model/Model.h"
#include "gui/windows/view/ChildView.h"
#include "gui/windows/view/ModelPageSources.h"
#include "gui/windows/usb_tree/NodesFoldState.h"
#include "gui/windows/view/PageEvents.h"
#include "gui/windows/view/PagesHost.h"
#include "gui/windows/widgets/MenuPanel.h"

// Forward declarations are enough here, because the class keeps these types only behind raw and
// shared pointers.
class CTarvoGuiApp;
class CClientShell;
class CAvatarPictures;

// The client's controller as the program runs it: the model, the fold
// state and the controller over the service link, and what the
// application, the pages, the lists and the menu panel ask of them. Window
// thread only, except what the controller itself runs elsewhere.
class CClientController : public IController,
                          public IPageEventSink,
                          public IPagesHost,
                          public IMenuPanelHost,
                          public tarvo::gui::IListController,
                          public tarvo::gui::CChatWindows::Delegate,
                          public tarvo::gui::CAboutDialog::Delegate {
 public:
  // The link's events-ready function: the controller of the running
  // program, when there is one, takes the events.
  static void OnServiceEventsReady();

  CClientController();
  ~CClientController() override;
  // Not copyable, and so not movable either: page makers, delegates and the running pointer hold
  // this object's address.
  CClientController(const CClientController&) = delete;
  CClientController& operator=(const CClientController&) = delete;

  // Once the application exists, before it starts; it outlives this.
  void AttachApp(CTarvoGuiApp& app, platform::ui::Shell& shell);
  // The main window's pages and menu panel, wired to this controller.
  CChildView::Parts ViewParts();
  // Dereferences without a check, like the short forwarding methods below, so AttachApp must have
  // run.
  tarvo::gui::CController& Controller() { return *controller_; }
  // Null until AttachApp. The caller gets no share in the ownership.
  CClientShell* ClientShell() const { return shell_.get(); }

  // IController
  void SetTaskManager(std::shared_ptr<tarvo::gui::CTaskManager> tasks) override;
  void SetStartedMinimized(bool minimized) override { controller_->SetStartedMinimized(minimized); }
  void Start() override;
  void Stop() override;
  bool ProcessTasks() override { return controller_->ProcessTasks(); }
  bool OnCmdMsg(unsigned id, int code, platform::ui::CmdUI* ui) override;

  // IPageEventSink
  void OnPageEvent(int page_id, int event_code, const tarvo::CVariantsMap* params) override;

  // IPagesHost
  tarvo::gui::IListController& Lists() override { return *this; }
  // Works from construction on, unlike OfflineNodes, whose source is made in AttachApp.
  IBannerSource& Banners() override { return banners_; }
  IOfflineNodesSource& OfflineNodes() override { return *offline_; }
  platform::ui::Shell& Shell() override;
  platform::ui::Wnd* CommandTarget() override;
  void AddCallback(const std::string& event_id, const std::string& key, std::function<void()> callback) override;
  void RemoveCallback(const std::string& event_id, const std::string& key) override;

  // IMenuPanelHost
  bool HasActivity() override;
  bool IsOnline() override { return model_.IsOnline(); }
  void ShowSettingsMenu(platform::ui::Point screen) override;
  void ShowOptionsMenu(platform::ui::Point screen) override;
  void ShowActivityPage() override { controller_->ShowActivityPage(); }
  void RunShareDialog() override;

  // IListController
  tarvo::gui::CModel* GetModel() override { return &model_; }
  // Returns the controller's manager rather than tasks_, which may be empty if none was ever set
  // here.
  std::shared_ptr<tarvo::gui::CTaskManager> GetTaskManager() override { return controller_->GetTaskManager(); }
  tarvo::gui::NodesFoldState& GetNodesFoldState() override { return folds_; }
  std::u16string GetSelectedItemId() override;
  void SetSelectedItemId(const std::u16string& id) override;
  void ClearSelectedItemId() override { controller_->ClearSelectedItemId(); }
  void ToggleInvitesList() override { controller_->ToggleInvitesList(); }
  void HideInvitesList() override { controller_->HideInvitesList(); }
  bool IsInvitesListShown(const std::u16string& device_id) override;
  void ApplyEditedName(bool changed, const std::u16string& id, int type, const std::u16string& text) override;
  void EndModal() override { controller_->EndModal(); }
  // Returns the button chosen, or kCancel when there is no shell to show the box.
  int MessageBox(const std::u16string& text, const std::u16string& caption, unsigned type) override;
  void ChatOpenToNode(const std::u16string& node_id) override;
  std::u16string GetAvatarPath(const std::u16string& email) override;
  bool AddInvite(const std::u16string& device_id, const std::string& email) override;
  bool DeleteInvite(const std::u16string& device_id, const std::string& invite_id) override;
  bool DisconnectConnection(const std::u16string& device_id, const std::string& connection_id) override;
  bool ConnectDevice(const std::u16string& device_id) override;
  bool LockDevice(const std::u16string& device_id, bool share, bool flag) override;
  void ShowPopupMenu(unsigned menu_id) override;
  void PostCommand(unsigned id) override;
  bool GetShowNodeId() override;
  int GetShowAvatars() override;

  // CChatWindows::Delegate
  bool IsServiceLinkInitialised() override { return controller_->IsServiceLinkInitialised(); }
  std::u16string GetNodeName(const std::u16string& node_id) override { return model_.GetNodeName(node_id, true); }
  platform::ui::Rect GetMainWindowRect() override;
  bool IsMainWindowMaximized() override;
  void BringToFront(platform::ui::Wnd& window) override;
  void ShowCantOpenChat() override;

  // CAboutDialog::Delegate
  std::u16string GetServerVersion() override { return model_.GetServerVersion(); }
  void RequestServerVersion(std::function<void()> answered) override;

 private:
  // The common path of the settings, options and cursor menus, which differ only in id and
  // position.
  void ShowMenuAt(unsigned menu_id, platform::ui::Point screen);
  void ReloadAvatars();

  // Declared first so that it is destroyed last: the adapter, the banner source and the offline
  // source below are all built on it.
  tarvo::gui::CModel model_;
  // The form in which the controller sees the model. The controller has only a raw pointer to it,
  // so it must outlive controller_.
  std::unique_ptr<tarvo::gui::IModel> model_port_;
  tarvo::gui::NodesFoldState folds_;
  // Initialised from model_, so it has to stay below it in this list.
  CModelBannerSource banners_{model_};
  // Needs the application's preferences, so it is created in AttachApp and is null before.
  std::unique_ptr<CModelOfflineNodesSource> offline_;
  // Not owned, and null until AttachApp. The methods that ask for the main window check it, since
  // they may be called earlier.
  CTarvoGuiApp* app_ = nullptr;
  platform::ui::Shell* desktop_ = nullptr;
  // Keeps a manager that was set before the controller existed, until AttachApp can pass it on.
  std::shared_ptr<tarvo::gui::CTaskManager> tasks_;
  // Shared with the controller, so resetting it here would not by itself destroy the shell.
  std::shared_ptr<CClientShell> shell_;
  // The main window container's menu panel, for the sign-in request page.
  std::weak_ptr<CMenuPanel> menu_panel_;
  // Reset explicitly in the destructor. Member order alone would destroy avatars_ first, while the
  // controller was still in place.
  std::unique_ptr<tarvo::gui::CController> controller_;
  // The accounts' pictures, from start to stop.
  std::shared_ptr<CAvatarPictures> avatars_;
};
