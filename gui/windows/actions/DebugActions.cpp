/*
 * Binds a block of command ids to developer actions that open pages in fixed modes, raise sample
 * notifications, add and remove banners, show error boxes and drive a sample chat window.
 * RegisterDebugActions builds an action object for each id and hands it to the table through the
 * add callback. Parameters are fixed at construction, so one class can serve several ids. The two
 * notification actions share a counter and the chat actions share a window holder, both through
 * shared_ptr, so the shared object lives until the last action holding it is gone.
 */
#include <cstdio>

#include "gui/windows/actions/ActionTable.h"
#include "gui/windows/chat/ChatDialog.h"
#include "gui/windows/controller/ControllerImpl.h"
#include "gui/windows/controller/ControllerPages.h"
#include "gui/windows/controller/ServiceCommands.h"
#include "gui/windows/view/IMultipageContainer.h"
#include "platform/text/Unicode.h"

namespace tarvo::gui {
namespace {

using namespace action_rules;

// Developer commands that put the client into states hard to reach
// otherwise; no menu of the program carries their ids.
class CActionDebugShowNodeId : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  void OnUpdate(platform::ui::CmdUI& ui) override {
    ui.Enable(IsEnabled());
    // Reads the stored setting on each update, so the mark also follows a change made elsewhere.
    ui.SetCheck(owner_->Deps().settings->GetShowNodeId());
  }
  bool IsEnabled() const override { return WorkingMode2(*owner_); }

 protected:
  void Run() override {
    IAppSettings& settings = *owner_->Deps().settings;
    settings.SetShowNodeId(!settings.GetShowNodeId());
    // Comes after the setter, because the page must refresh from the new value.
    owner_->Pages().RefreshDevicesPage();
  }
};

// Passes page and mode on unchanged, so a new debug page needs only a row in the table of
// RegisterDebugActions.
class CActionDebugPage : public IAction {
 public:
  CActionDebugPage(CControllerImpl* owner, int page, int mode) : IAction(owner), page_(page), mode_(mode) {}
  void Execute() override { owner_->Pages().ShowPageFixed(page_, mode_); }

 private:
  int page_, mode_;
};

// Counts the notifications of both kinds, so that each shows its number.
class CActionDebugShowNotification : public IAction {
 public:
  CActionDebugShowNotification(CControllerImpl* owner, int kind, std::shared_ptr<int> counter)
      : IAction(owner), kind_(kind), counter_(std::move(counter)) {}
  void Execute() override {
    // The longer text has 26 characters before the number, and an int takes at most 11, so 38
    // bytes with the terminator always fit.
    char text[64];
    // The counter goes up before it is printed, so the first notification is #1. An info followed
    // by an error shows #1 and then #2.
    std::snprintf(text, sizeof(text), kind_ == 1 ? "Debug info notification #%d" : "Debug error notification #%d",
                  ++*counter_);
    IMultipageContainer& main = owner_->Pages().GetPageContainer(false);
    // Kind 1 is info; every other value takes the error branch, and registration passes 0 for it.
    kind_ == 1 ? main.ShowInfo(platform::text::Utf8ToUtf16(text)) : main.ShowError(platform::text::Utf8ToUtf16(text));
  }

 private:
  int kind_;
  std::shared_ptr<int> counter_;
};

class CActionDebugAddBanner : public IAction {
 public:
  CActionDebugAddBanner(CControllerImpl* owner, std::string id) : IAction(owner), id_(std::move(id)) {}
  void Execute() override {
    // The id serves as key, as part of the text and as the end of the link. With id "2" the text
    // reads "Debug banner with id 2" and the link ends in banner_id=2. The id is appended as it
    // stands, so it must be valid inside a query.
    owner_->GetModel()->AddBanner(id_, platform::text::Utf8ToUtf16("Debug banner with id " + id_),
                                  owner_->Deps().product_site + "/?banner_id=" + id_, 0);
  }

 private:
  std::string id_;
};

class CActionDebugDelBanner : public IAction {
 public:
  CActionDebugDelBanner(CControllerImpl* owner, std::string id) : IAction(owner), id_(std::move(id)) {}
  // Finds the banner by id alone, so the id must equal the one given to the matching
  // CActionDebugAddBanner.
  void Execute() override { owner_->GetModel()->RemoveBanner(id_, true); }

 private:
  std::string id_;
};

// Each runs one fixed operation of the controller or its window side.
using CActionDebugShowDialog = CPlainAction;
using CActionDebugShowLoginDialog = CPlainAction;

// The one chat window of the debug commands: made on first use, without a
// controller, and kept as long as the table.
class CDebugChatWindow {
 public:
  static constexpr char16_t kSampleComputer[] = u"DEBUG-PC";
  // CreateDebug runs once, on the first call. Later calls return the same dialog, so whatever one
  // debug command set is still there when the next one runs.
  chat::CChatDialog& Get() {
    if (!window_) {
      window_ = std::make_unique<chat::CChatDialog>();
      window_->CreateDebug(kSampleComputer, 0, false);
    }
    return *window_;
  }

 private:
  std::unique_ptr<chat::CChatDialog> window_;
};

// Puts the debug chat window into one state and brings it forward.
class CActionDebugChat : public IAction {
 public:
  using Change = void (*)(chat::CChatDialog&);
  CActionDebugChat(CControllerImpl* owner, std::shared_ptr<CDebugChatWindow> window, Change change)
      : IAction(owner), window_(std::move(window)), change_(change) {}
  void Execute() override {
    chat::CChatDialog& window = window_->Get();
    // The change is applied before the window is shown, so it comes forward already in the new
    // state.
    change_(window);
    window.ShowAndActivate();
  }

 private:
  std::shared_ptr<CDebugChatWindow> window_;
  // A plain function pointer cannot carry data, which is why the status and connection values are
  // template arguments of the functions below.
  Change change_;
};

// Each instantiation has the Change signature with its values built in: SetChatStatus<3, true>
// calls SetDebugStatus(3, true).
template <int kStatus, bool kWithSample>
void SetChatStatus(chat::CChatDialog& window) {
  window.SetDebugStatus(kStatus, kWithSample);
}

template <bool kConnected>
void SetServiceConnection(chat::CChatDialog& window) {
  window.OnServiceConnectionChanged(kConnected);
}

}  // namespace

void RegisterDebugActions(CControllerImpl* owner, const AddAction& add) {
  add(36889, std::make_unique<CActionDebugShowNodeId>(owner));
  // One row per command: id, then page and mode for ShowPageFixed. Row {36893, 8, 6} opens page 8
  // in mode 6.
  const struct {
    unsigned id;
    int page, mode;
  } pages[] = {{36890, 8, 0},  {36891, 8, 3},  {36892, 8, 4},  {36893, 8, 6},  {36894, 10, 0},
               {36895, 9, 0},  {36896, 14, 0}, {36903, 21, 0}, {36904, 21, 1}, {36905, 22, 0},
               {36906, 11, 0}, {36907, 13, 0}, {36908, 30, 0}};
  for (const auto& page : pages) add(page.id, std::make_unique<CActionDebugPage>(owner, page.page, page.mode));
  // Both notification actions must get this same counter, or each kind would count from 1 by
  // itself.
  const auto counter = std::make_shared<int>(0);
  add(36920, std::make_unique<CActionDebugShowNotification>(owner, 1, counter));
  add(36921, std::make_unique<CActionDebugShowNotification>(owner, 0, counter));
  add(36922, std::make_unique<CActionDebugAddBanner>(owner, "1"));
  add(36923, std::make_unique<CActionDebugDelBanner>(owner, "1"));
  add(36924, std::make_unique<CActionDebugAddBanner>(owner, "2"));
  add(36925, std::make_unique<CActionDebugDelBanner>(owner, "2"));
  // The missing-driver box for a USB device without a name.
  add(36912,
      std::make_unique<CActionDebugShowDialog>(owner, [](CControllerImpl& o) { o.Commands().ShowNoDriverError(true, {}); }));
  add(36914, std::make_unique<CActionDebugShowDialog>(
                 owner, [](CControllerImpl& o) { o.Deps().shell->ShowLoginBannedError(); }));
  add(36919, std::make_unique<CActionDebugShowLoginDialog>(
                 owner, [](CControllerImpl& o) { o.Deps().shell->ShowDebugLoginDialog(); }));
  // Only the holder is made here; the dialog itself waits until one of the chat commands runs.
  const auto chat_window = std::make_shared<CDebugChatWindow>();
  const struct {
    unsigned id;
    CActionDebugChat::Change change;
  } chats[] = {{36926, SetChatStatus<0, false>},  {36927, SetChatStatus<1, false>}, {36928, SetChatStatus<3, true>},
               {36929, SetChatStatus<4, true>},   {36930, SetChatStatus<5, true>},  {36931, SetChatStatus<6, false>},
               {36932, SetChatStatus<7, false>},  {36933, SetServiceConnection<false>},
               {36934, SetServiceConnection<true>}};
  for (const auto& chat : chats) add(chat.id, std::make_unique<CActionDebugChat>(owner, chat_window, chat.change));
}

}  // namespace tarvo::gui
