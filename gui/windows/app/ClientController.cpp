/*
 * Wires the program's model, shell, pages and service link to one controller, and passes on what
 * the windows ask of it. AttachApp builds the parts and must come before Start, ViewParts and the
 * calls that forward to the controller. Start makes this object the receiver of service events and
 * begins the work; Stop undoes both. Much of the rest converts between the UTF-16 ids of the
 * windows and the UTF-8 ids of the controller, or falls back to a harmless answer while there is
 * no application or main window.
 */
#include "gui/windows/actions/ActionTable.h"
#include "gui/windows/app/ClientController.h"

#include <atomic>

#include "common/Core/System/DataFolder.h"
#include "gui/windows/app/ClientShell.h"
#include "gui/windows/app/CommandIds.h"
#include "gui/windows/app/TarvoGuiApp.h"
#include "gui/windows/avatars/AvatarPictures.h"
#include "gui/windows/controller/AppSettings.h"
#include "gui/windows/controller/ControllerPages.h"
#include "gui/windows/controller/ModelAdapter.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/utils/ClientLogging.h"
#include "gui/windows/login/LoginEmailPage.h"
#include "gui/windows/login/LoginStubPage.h"
#include "gui/windows/login/LoginTokenPage.h"
#include "gui/windows/login/ProxySettingsPage.h"
#include "gui/windows/login/ShareDialog.h"
#include "gui/windows/view/ActivityPage.h"
#include "gui/windows/view/DevicesPage.h"
#include "gui/windows/view/ErrorPages.h"
#include "gui/windows/view/SplashPage.h"
#include "platform/text/Unicode.h"
#include "platform/ui/window/Dialog.h"

namespace ui = platform::ui;
namespace gui = tarvo::gui;
using platform::text::Utf16ToUtf8;
using platform::text::Utf8ToUtf16;

namespace {

// The events-ready function is static and takes no arguments, so it finds its object here. Start
// sets the pointer; Stop and the destructor clear it.
std::atomic<CClientController*> g_running{nullptr};
// The menu panel's model callbacks are added and removed under this key. Both sides must use the
// same one, or the callbacks stay behind when the panel goes.
constexpr char kMenuPanelKey[] = "CMenuPanel";

// Pages both the main window and the login dialog show.
std::shared_ptr<IPage> MakeUpgradePage() { return std::make_shared<CRequiredSoftwareUpgradePage>(nullptr); }
std::shared_ptr<IPage> MakeProxyPage() { return std::make_shared<CProxySettingsPage>(); }

// What the share dialog sends goes to the controller's commands; its lists
// use the program's list controller.
class ShareDialogHost : public CShareDialog::Delegate {
 public:
  // Keeps references only, so the list controller and the controller must outlive the host.
  ShareDialogHost(gui::IListController& lists, gui::CController& controller) : lists_(lists), controller_(controller) {}
  gui::IListController& ListController() override { return lists_; }
  bool LockDevice(const std::u16string& device_id, bool unlock, bool shared) override {
    return controller_.LockDevice(Utf16ToUtf8(device_id), unlock, shared);
  }
  bool AddInvite(const std::u16string& device_id, const std::string& email) override {
    return controller_.AddInvite(Utf16ToUtf8(device_id), email);
  }
  bool DeleteInvite(const std::u16string& device_id, const std::string& invite_id) override {
    return controller_.DeleteInvite(Utf16ToUtf8(device_id), invite_id);
  }
  bool SetDeviceDescription(const std::u16string& device_id, const std::u16string& text) override {
    return controller_.SetDeviceDescription(Utf16ToUtf8(device_id), Utf16ToUtf8(text));
  }

 private:
  gui::IListController& lists_;
  gui::CController& controller_;
};

}  // namespace

void CClientController::OnServiceEventsReady() {
  // The pointer is read once, so the test and the call see the same value. With no running
  // controller the notification is dropped.
  if (CClientController* running = g_running.load()) running->controller_->OnDllEventCallback();
}

CClientController::CClientController() = default;

CClientController::~CClientController() {
  CClientController* self = this;
  // Clears the pointer only if it still names this object, so another controller started meanwhile
  // stays registered. The exchange writes the current value into its first argument when it fails,
  // hence the local copy of `this`.
  g_running.compare_exchange_strong(self, nullptr);
  // The controller's loop and link stop before what they reach goes.
  controller_.reset();
}

// Builds the parts in the order they need each other: the model's helpers, the shell, then the
// controller that receives them all. Neither the application nor the desktop shell is owned here.
void CClientController::AttachApp(CTarvoGuiApp& app, ui::Shell& shell) {
  app_ = &app;
  desktop_ = &shell;
  app.SetServerVersionSource(this);
  model_.SetPreferences(&app.Preferences());
  offline_ = std::make_unique<CModelOfflineNodesSource>(&model_, app.Preferences());
  model_port_ = gui::CreateModelAdapter(model_);
  // These lambdas read controller_ when they run, not when they are made, so they can be set up
  // before the controller exists. None of them may run before this method has created it.
  CMultipageView::PageMakers login_pages = {
      {kUpgradeRequiredPage, MakeUpgradePage},
      {kLoginEmailPage, [] { return std::make_shared<CLoginEmailPage>(); }},
      {kLoginTokenPage,
       [this] { return std::make_shared<CLoginTokenPage>([this] { controller_->Impl().OpenUserGuide(); }); }},
      {kProxySettingsPage, MakeProxyPage}};
  // Held here and also handed to the controller below, so both share one shell.
  shell_ = std::make_shared<CClientShell>(
      app, shell,
      CClientShell::Parts{std::move(login_pages), this, [this] { return controller_->GetLoginEmail(); },
                          [this] { ReloadAvatars(); }});
  gui::ControllerDeps deps;
  deps.facade = gui::CreateServiceFacade();
  deps.shell = shell_;
  deps.settings = gui::CreateAppSettings(app.Preferences());
  // The chat windows call back into this object as their delegate, for example for the main
  // window's place.
  deps.chat = std::make_shared<gui::CChatWindows>(model_.GetChatInfo(), deps.facade, this);
  deps.fold_state = std::make_shared<gui::NodesFoldStatePort>(folds_, app.Preferences());
  deps.loop = gui::CreateControllerLoop();
  // The function itself is passed, not its result: the controller gets the means to make its
  // actions.
  deps.make_actions = gui::CreateActionTable;
  deps.service_log_folder = tarvo::Core::Tools::GetDataFolder(true);
  deps.client_log_folder = ClientLogFolder();
  // The dependencies are moved out, so `deps` must not be read after this line.
  controller_ = std::make_unique<gui::CController>(std::move(deps));
  // A task manager set before this method ran was only remembered; it reaches the controller here.
  if (tasks_) controller_->SetTaskManager(tasks_);
  // Only a raw pointer is handed over; model_port_ keeps the adapter alive.
  controller_->SetModel(model_port_.get());
}

// Nothing is created here but recipes: a page or the panel comes into being when its maker is
// called. The makers capture `this`, so the view must not call them once this object is gone.
CChildView::Parts CClientController::ViewParts() {
  CMultipageView::PageMakers pages = {
      {kSplashPage,
       [this] {
         // Asked again at each call, so the page sees the current preference; without an
         // application the answer is false.
         return std::make_shared<CSplashPage>([this] { return app_ && app_->Preferences().IsDefaultSize(); });
       }},
      {kNoServicePage,
       [this] {
         return std::make_shared<CNoServicePage>([this] { return controller_->IsServiceBusy(); }, nullptr);
       }},
      {kOfflinePage, [] { return std::make_shared<COfflinePage>(nullptr); }},
      {kDevicesPage, [this] { return std::make_shared<CDevicesPage>(*this); }},
      {kUpgradeRequiredPage, MakeUpgradePage},
      {kActivityPage, [this] { return std::make_shared<CActivityPage>(*this); }},
      {kProxySettingsPage, MakeProxyPage},
      {kLoginStubPage, [this] {
         // Gives the page the panel as it is at the time of the call, or null when there is none.
         // The raw pointer does not keep the panel alive, so it should not be stored.
         return std::make_shared<CLoginVelmoraStubPage>([this] { return menu_panel_.lock().get(); });
       }}};
  // A pair: the first function makes the panel and subscribes it to the model, the second takes
  // the subscriptions back.
  CMultipageView::MenuPanelSource menu_panel{
      [this] {
        auto panel = std::make_shared<CMenuPanel>(1, *this);
        // Remembered weakly, so the caller that receives the panel decides how long it lives.
        menu_panel_ = panel;
        // The callbacks hold the panel weakly too. A call still queued when the panel goes finds
        // an empty pointer and does nothing, and the subscription alone does not keep the panel
        // alive.
        const std::weak_ptr<CMenuPanel> weak = panel;
        const auto tasks = controller_->GetTaskManager();
        // Wrapped for the GUI thread because the panel is a window object, while the change may be
        // reported elsewhere.
        model_.AddActivityChangedCallback(kMenuPanelKey, tasks->WrapForGuiThread([weak] {
          if (const auto shown = weak.lock()) shown->OnActivityChanged();
        }));
        model_.AddOnlineChangedCallback(kMenuPanelKey, tasks->WrapForGuiThread([weak] {
          if (const auto shown = weak.lock()) shown->OnOnlineChanged();
        }));
        return panel;
      },
      [this](CMenuPanel&) {
        model_.RemoveActivityChangedCallback(kMenuPanelKey);
        model_.RemoveOnlineChangedCallback(kMenuPanelKey);
      }};
  // Besides the makers, the view gets a function that passes its page container to the controller,
  // which from then on knows where the main pages are shown.
  return {this, std::move(pages), std::move(menu_panel),
          [this](IMultipageContainer& container) { controller_->SetMainPageContainer(&container); }};
}

// Works before or after AttachApp: the manager is always kept, and goes straight on if the
// controller already exists. The first assignment copies, since the pointer is moved away on the
// next line.
void CClientController::SetTaskManager(std::shared_ptr<gui::CTaskManager> tasks) {
  tasks_ = tasks;
  if (controller_) controller_->SetTaskManager(std::move(tasks));
}

void CClientController::Start() {
  // Set before the controller starts, so an events-ready call made during the start already finds
  // this object.
  g_running.store(this);
  // A picture on disk shows when the devices page is built again.
  avatars_ = std::make_shared<CAvatarPictures>(CGravatarLoader::Create(), controller_->GetTaskManager(),
                                               [this] { controller_->Impl().Pages().RefreshDevicesPage(); });
  controller_->Start(&CClientController::OnServiceEventsReady);
}

void CClientController::Stop() {
  // Dropped first: from here GetAvatarPath returns an empty path and ReloadAvatars does nothing,
  // even if a page still asks while the controller stops.
  avatars_.reset();
  if (!controller_) return;
  controller_->Stop();
  CClientController* self = this;
  // Cleared after the controller has stopped, so events that arrive during the stop still reach
  // it.
  g_running.compare_exchange_strong(self, nullptr);
}

// The controller has the first say on each command; only kQuit is handled here, and other ids it
// declines return false so that the caller can look further.
bool CClientController::OnCmdMsg(unsigned id, int code, ui::CmdUI* cmd_ui) {
  if (controller_ && controller_->OnCmdMsg(id, code, cmd_ui)) return true;
  // The application's exit command: the main window closes, which ends the
  // program.
  if (id != cmd::kQuit) return false;
  // This code only asks for the command's state, for instance while a menu opens. It must return
  // before the close below, or showing the Quit item would end the program.
  if (code == ui::command_code::kUpdateUi) {
    if (cmd_ui) cmd_ui->Enable();
    return true;
  }
  // Posted rather than sent, so this command finishes before the window begins to close. Without a
  // main window nothing is posted, yet the command still counts as handled.
  if (CMainFrame* frame = app_ ? app_->GetMainFrame() : nullptr) frame->PostMessage(ui::msg::kClose);
  return true;
}

void CClientController::OnPageEvent(int page_id, int event_code, const tarvo::CVariantsMap* params) {
  controller_->OnPageEvent(page_id, event_code, params);
}

// Has no null check, so it may be called only after AttachApp.
ui::Shell& CClientController::Shell() { return *desktop_; }

// Without a main window the result is an empty rectangle, which callers must be ready for.
ui::Rect CClientController::GetMainWindowRect() {
  CMainFrame* frame = app_ ? app_->GetMainFrame() : nullptr;
  return frame ? frame->GetWindowRect() : ui::Rect{};
}

bool CClientController::IsMainWindowMaximized() {
  CMainFrame* frame = app_ ? app_->GetMainFrame() : nullptr;
  return frame && frame->IsMaximized();
}

// The callback is wrapped before the request goes out, and the reply's own parameters are ignored:
// the caller reads the version through GetServerVersion once it is told.
void CClientController::RequestServerVersion(std::function<void()> answered) {
  // The link's results come on its own thread; the box hears on its own.
  controller_->RequestServerVersion(
      [on_window = controller_->GetTaskManager()->WrapForGuiThread(std::move(answered))](const tarvo::CVariantsMap&) {
        on_window();
      });
}

void CClientController::BringToFront(ui::Wnd& window) {
  if (desktop_) desktop_->BringToFront(window);
}

// Before the shell exists no box is shown and the answer is kCancel, so a question is never taken
// as agreed to.
int CClientController::MessageBox(const std::u16string& text, const std::u16string& caption, unsigned type) {
  return shell_ ? shell_->MessageBox(text, caption, type) : ui::id::kCancel;
}

void CClientController::ShowCantOpenChat() {
  if (shell_) shell_->MessageBox(TranslateId(IDS_CANT_OPEN_CHAT), u"", ui::mb::kOk | ui::mb::kIconError);
}

ui::Wnd* CClientController::CommandTarget() { return app_ ? app_->GetMainFrame() : nullptr; }

void CClientController::AddCallback(const std::string& event_id, const std::string& key,
                                    std::function<void()> callback) {
  controller_->AddCallback(event_id, key, std::move(callback));
}

void CClientController::RemoveCallback(const std::string& event_id, const std::string& key) {
  controller_->RemoveCallback(event_id, key);
}

bool CClientController::HasActivity() { return !model_.GetActivities()->empty(); }

// Does nothing without a main window. The result of ShowPopupMenu is dropped, so an id without a
// menu is silently ignored.
void CClientController::ShowMenuAt(unsigned menu_id, ui::Point screen) {
  if (CMainFrame* frame = app_ ? app_->GetMainFrame() : nullptr) app_->Menus().ShowPopupMenu(menu_id, screen, *frame);
}

void CClientController::ShowSettingsMenu(ui::Point screen) { ShowMenuAt(CAppMenus::kSettingsMenu, screen); }

void CClientController::ShowOptionsMenu(ui::Point screen) { ShowMenuAt(CAppMenus::kOptionsMenu, screen); }

// The menu opens where the pointer is at the time of the call, not where it was when the request
// arose.
void CClientController::ShowPopupMenu(unsigned menu_id) { ShowMenuAt(menu_id, ui::Wnd::GetCursorPos()); }

void CClientController::RunShareDialog() {
  // Modal: the host lives as long as the dialog's run.
  ShareDialogHost host(*this, *controller_);
  // Refers to the host, so it is declared after it and destroyed before it.
  CShareDialog dialog(host);
  dialog.Run(app_ ? app_->GetMainFrame() : nullptr);
  // Reached only once Run has returned, so the restore request is not posted while the dialog is
  // open.
  shell_->PostRestoreWindow();
}

// Posts what a click on a button with this id would send to the main window. The command therefore
// runs later, from the message loop, and the caller can finish first; without a main window it is
// lost.
void CClientController::PostCommand(unsigned id) {
  if (CMainFrame* frame = app_ ? app_->GetMainFrame() : nullptr) {
    frame->PostMessage(ui::msg::kCommand, ui::CommandWParam(id, ui::notify::kButtonClicked));
  }
}

std::u16string CClientController::GetSelectedItemId() { return Utf8ToUtf16(controller_->GetSelectedItemId()); }

void CClientController::SetSelectedItemId(const std::u16string& id) { controller_->SetSelectedItemId(Utf16ToUtf8(id)); }

bool CClientController::IsInvitesListShown(const std::u16string& device_id) {
  return controller_->IsInvitesListShown(Utf16ToUtf8(device_id));
}

// Called on with `changed` false as well: the controller decides what an edit that changed nothing
// means.
void CClientController::ApplyEditedName(bool changed, const std::u16string& id, int type, const std::u16string& text) {
  controller_->ApplyEditedName(changed, Utf16ToUtf8(id), type, Utf16ToUtf8(text));
}

void CClientController::ChatOpenToNode(const std::u16string& node_id) {
  controller_->ChatOpenToNode(Utf16ToUtf8(node_id));
}

bool CClientController::AddInvite(const std::u16string& device_id, const std::string& email) {
  return controller_->AddInvite(Utf16ToUtf8(device_id), email);
}

bool CClientController::DeleteInvite(const std::u16string& device_id, const std::string& invite_id) {
  return controller_->DeleteInvite(Utf16ToUtf8(device_id), invite_id);
}

bool CClientController::DisconnectConnection(const std::u16string& device_id, const std::string& connection_id) {
  return controller_->DisconnectConnection(Utf16ToUtf8(device_id), connection_id);
}

bool CClientController::ConnectDevice(const std::u16string& device_id) {
  return controller_->ConnectDevice(Utf16ToUtf8(device_id));
}

bool CClientController::LockDevice(const std::u16string& device_id, bool share, bool flag) {
  return controller_->LockDevice(Utf16ToUtf8(device_id), share, flag);
}

bool CClientController::GetShowNodeId() { return app_ && app_->Preferences().GetShowNodeId(); }

// Empty before Start and after Stop, when no picture store exists.
std::u16string CClientController::GetAvatarPath(const std::u16string& email) {
  return avatars_ ? avatars_->GetAvatarPath(email) : std::u16string();
}

void CClientController::ReloadAvatars() {
  if (avatars_) avatars_->ReloadAll();
}

// Falls back to 0 while no application is attached.
int CClientController::GetShowAvatars() { return app_ ? app_->Preferences().GetShowAvatars() : 0; }
