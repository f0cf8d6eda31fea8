/*
 * Implements the view, avatar, language, proxy, account and autostart commands. Most state lives
 * in the application settings: an action reads it to draw its mark, writes it when run, and then
 * refreshes the devices page or restarts the program where the change calls for it. Because
 * actions hold only fixed parameters, two ids can run the same command and still show the same
 * mark. The order is the same in each: store the new value first, then trigger whatever reads it.
 */
#include "gui/windows/actions/ActionTable.h"
#include "gui/windows/controller/ControllerImpl.h"
#include "gui/windows/controller/ControllerPages.h"
#include "gui/windows/i18n/StringIds.h"
#include "platform/ui/window/Dialog.h"

namespace tarvo::gui {
namespace {

using namespace action_rules;

// Gives writable settings even from a const controller, so that the same helper serves both the
// update and the run methods.
IAppSettings& Settings(const CControllerImpl& owner) { return *owner.Deps().settings; }

// A view setting of the devices page: enabled while the page is shown;
// the setting changes, then the page rebuilds its content.
class CViewSettingAction : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  bool IsEnabled() const override { return DevicesPageShown(*owner_); }

 protected:
  void Refresh() { owner_->Pages().RefreshDevicesPage(); }
};

class CActionViewOffline : public CViewSettingAction {
 public:
  using CViewSettingAction::CViewSettingAction;
  void OnUpdate(platform::ui::CmdUI& ui) override {
    ui.Enable(IsEnabled());
    ui.SetCheck(Settings(*owner_).GetShowOfflineNodes());
  }

 protected:
  void Run() override {
    // Writes the opposite of the stored value, so running the command twice restores the first
    // state.
    Settings(*owner_).SetShowOfflineNodes(!Settings(*owner_).GetShowOfflineNodes());
    Refresh();
  }
};

class CActionViewTraffic : public CViewSettingAction {
 public:
  using CViewSettingAction::CViewSettingAction;
  void OnUpdate(platform::ui::CmdUI& ui) override {
    ui.Enable(IsEnabled());
    ui.SetCheck(Settings(*owner_).GetShowTraffic());
  }

 protected:
  void Run() override {
    Settings(*owner_).SetShowTraffic(!Settings(*owner_).GetShowTraffic());
    Refresh();
  }
};

// 1 all devices, 2 USB devices, 3 serial ports.
class CActionViewFilter : public CViewSettingAction {
 public:
  CActionViewFilter(CControllerImpl* owner, int filter) : CViewSettingAction(owner), filter_(filter) {}
  void OnUpdate(platform::ui::CmdUI& ui) override {
    ui.Enable(IsEnabled());
    // CActionViewOnlyConnected reads the same setting, so the four filters form one group in which
    // at most one is marked.
    ui.SetRadio(Settings(*owner_).GetViewDevFilter() == filter_);
  }

 protected:
  void Run() override {
    Settings(*owner_).SetViewDevFilter(filter_);
    Refresh();
  }

 private:
  int filter_;
};

// The filter's values: all devices, USB devices, serial ports.
using CActionViewAll = CFamilyAction<CActionViewFilter, 1>;
using CActionViewUsb = CFamilyAction<CActionViewFilter, 2>;
using CActionViewSerial = CFamilyAction<CActionViewFilter, 3>;

class CActionViewOnlyConnected : public CViewSettingAction {
 public:
  // Carries on from the filter values 1 to 3. Since there is one stored value, choosing this drops
  // a USB or serial filter, and the reverse.
  static constexpr int kFilter = 4;
  using CViewSettingAction::CViewSettingAction;
  void OnUpdate(platform::ui::CmdUI& ui) override {
    ui.Enable(IsEnabled());
    ui.SetRadio(Settings(*owner_).GetViewDevFilter() == kFilter);
  }
  // Replaces the inherited rule with a stricter one: besides the page, the model must have remote
  // nodes.
  bool IsEnabled() const override { return DevicesPageShown(*owner_) && owner_->GetModel()->HasRemoteNodes(); }

 protected:
  void Run() override {
    // Nodes are unfolded only on the switch to this filter. Choosing it again leaves the folding
    // the user has made since and just refreshes the page.
    if (Settings(*owner_).GetViewDevFilter() != kFilter) {
      Settings(*owner_).SetViewDevFilter(kFilter);
      // Must come before the list is rebuilt, so that the rebuild meets the unfolded state.
      owner_->FoldState().UnfoldAll();
      owner_->Pages().RebuildDevicesList();
    }
    Refresh();
  }
};

class CActionViewExpandCollapse : public CViewSettingAction {
 public:
  CActionViewExpandCollapse(CControllerImpl* owner, int fold) : CViewSettingAction(owner), fold_(fold) {}

 protected:
  // Changes the fold state and rebuilds the list without touching a setting, so it does not call
  // Refresh.
  void Run() override {
    owner_->FoldState().SetAllNodes(fold_);
    owner_->Pages().RebuildDevicesList();
  }

 private:
  // Passed as it is to SetAllNodes; registration uses 0 and 1.
  int fold_;
};

class CActionViewAvatar : public IAction {
 public:
  CActionViewAvatar(CControllerImpl* owner, int mode) : IAction(owner), mode_(mode) {}
  void OnUpdate(platform::ui::CmdUI& ui) override {
    ui.Enable(true);
    ui.SetRadio(Settings(*owner_).GetShowAvatars() == mode_);
  }
  void Execute() override {
    // The public avatar service's mode fetches every known picture again.
    if (mode_ == 1) owner_->Deps().shell->ReloadAvatars();
    if (Settings(*owner_).GetShowAvatars() == mode_) return;
    Settings(*owner_).SetShowAvatars(mode_);
    owner_->Pages().RefreshDevicesPage();
  }

 private:
  int mode_;
};

using CActionViewAvatarOff = CFamilyAction<CActionViewAvatar, 0>;
using CActionViewAvatarGravatar = CFamilyAction<CActionViewAvatar, 1>;
using CActionViewAvatarAuto = CFamilyAction<CActionViewAvatar, 2>;

class CActionProxySettings : public IAction {
 public:
  using IAction::IAction;
  void OnUpdate(platform::ui::CmdUI& ui) override {
    // Does not depend on the devices page; it needs the service connection and a page that is
    // idle.
    ui.Enable(owner_->IsServiceConnected() && owner_->Pages().IsPageIdle());
  }
  void Execute() override { owner_->Pages().ShowProxySettings(); }
};

class CActionLanguage : public IAction {
 public:
  CActionLanguage(CControllerImpl* owner, int language) : IAction(owner), language_(language) {}
  void OnUpdate(platform::ui::CmdUI& ui) override {
    ui.SetCheck(Settings(*owner_).GetLangId() == language_);
    ui.Enable(true);
  }
  // Choosing the current language ends at once, without a question. Otherwise the user must
  // confirm the restart, and on cancel nothing is stored, so the mark stays on the old language.
  void Execute() override {
    if (Settings(*owner_).GetLangId() == language_) return;
    if (owner_->Deps().shell->MessageBox(TranslateId(IDS_RESTART_CHANGE_LANG), TranslateId(IDS_APP_NAME),
                                         platform::ui::mb::kOkCancel) != IControllerShell::kIdOk) {
      return;
    }
    // Must be stored before the restart, because the new language is meant for the next run.
    Settings(*owner_).SetLangId(language_);
    owner_->Deps().shell->RestartAndQuit();
  }

 private:
  int language_;
};

// Windows language identifiers; Portuguese is that of Portugal.
using CActionLanguageEnglish = CFamilyAction<CActionLanguage, 1033>;
using CActionLanguageGerman = CFamilyAction<CActionLanguage, 1031>;
using CActionLanguageSpanish = CFamilyAction<CActionLanguage, 3082>;
using CActionLanguageFrench = CFamilyAction<CActionLanguage, 1036>;
using CActionLanguageItalian = CFamilyAction<CActionLanguage, 1040>;
using CActionLanguageJapanese = CFamilyAction<CActionLanguage, 1041>;
using CActionLanguagePortuguese = CFamilyAction<CActionLanguage, 2070>;
using CActionLanguageRussian = CFamilyAction<CActionLanguage, 1049>;
using CActionLanguageVietnamese = CFamilyAction<CActionLanguage, 1066>;
using CActionLanguageChineseChina = CFamilyAction<CActionLanguage, 2052>;
using CActionLanguageChineseTaiwan = CFamilyAction<CActionLanguage, 1028>;

class CActionAccountLogout : public CRuleAction {
 public:
  using CRuleAction::CRuleAction;
  bool IsEnabled() const override {
    // Asks the model itself for the online and login states, and both must hold. The model must
    // therefore exist whenever WorkingMode2 is true.
    return WorkingMode2(*owner_) && owner_->GetModel()->IsOnline() && owner_->GetModel()->IsLoggedIn();
  }

 protected:
  void Run() override { owner_->Pages().Logout(); }
};

class CActionVlmToggleAutoStart : public IAction {
 public:
  using IAction::IAction;
  void OnUpdate(platform::ui::CmdUI& ui) override {
    ui.Enable(true);
    ui.SetCheck(Settings(*owner_).GetAutostartFlag());
  }
  void Execute() override {
    IAppSettings& settings = Settings(*owner_);
    // Read once before anything changes, since both the call and the new flag depend on the old
    // value. With the flag set, autostart is disabled and false is stored.
    const bool on = settings.GetAutostartFlag();
    on ? settings.DisableAutostart() : settings.EnableAutostart();
    settings.SetAutostartFlag(!on);
  }
};

}  // namespace

void RegisterViewActions(CControllerImpl* owner, const AddAction& add) {
  add(32822, std::make_unique<CPlainAction>(owner, [](CControllerImpl& o) { o.CollectLogs(); }));
  add(32807, std::make_unique<CPlainAction>(owner, [](CControllerImpl& o) { o.Pages().OpenAccountPage(); }));
  add(36866, std::make_unique<CPlainAction>(owner, [](CControllerImpl& o) {
        // The model is tested first, as this command has no enable rule here; without one nothing
        // is opened.
        if (o.GetModel()) o.Deps().shell->OpenUrl(o.GetModel()->GetAccountTokensUrl());
      }));
  add(32808, std::make_unique<CActionAccountLogout>(owner));
  add(32810, std::make_unique<CActionViewOffline>(owner));
  add(32851, std::make_unique<CActionViewTraffic>(owner));
  add(32839, std::make_unique<CActionViewAll>(owner));
  add(32837, std::make_unique<CActionViewUsb>(owner));
  add(32838, std::make_unique<CActionViewSerial>(owner));
  add(36867, std::make_unique<CActionViewOnlyConnected>(owner));
  // The two commands differ only in the fold value, 0 here and 1 for the next id.
  add(36868, std::make_unique<CActionViewExpandCollapse>(owner, 0));
  add(36869, std::make_unique<CActionViewExpandCollapse>(owner, 1));
  add(32868, std::make_unique<CActionViewAvatarOff>(owner));
  add(32866, std::make_unique<CActionViewAvatarGravatar>(owner));
  add(32867, std::make_unique<CActionViewAvatarAuto>(owner));
  add(32840, std::make_unique<CActionProxySettings>(owner));
  add(32856, std::make_unique<CActionLanguageEnglish>(owner));
  add(36872, std::make_unique<CActionLanguageGerman>(owner));
  add(36873, std::make_unique<CActionLanguageSpanish>(owner));
  add(36874, std::make_unique<CActionLanguageFrench>(owner));
  add(36875, std::make_unique<CActionLanguageItalian>(owner));
  add(36876, std::make_unique<CActionLanguageJapanese>(owner));
  add(36877, std::make_unique<CActionLanguagePortuguese>(owner));
  add(36878, std::make_unique<CActionLanguageRussian>(owner));
  add(36879, std::make_unique<CActionLanguageVietnamese>(owner));
  add(36880, std::make_unique<CActionLanguageChineseChina>(owner));
  add(36881, std::make_unique<CActionLanguageChineseTaiwan>(owner));
  add(32772, std::make_unique<CPlainAction>(owner, [](CControllerImpl& o) { o.OpenUserGuide(); }));
  // Second ids for the four filters registered above. They are separate objects but read the same
  // setting, so both sets always show the same choice.
  add(36882, std::make_unique<CActionViewAll>(owner));
  add(36883, std::make_unique<CActionViewUsb>(owner));
  add(36884, std::make_unique<CActionViewSerial>(owner));
  add(36885, std::make_unique<CActionViewOnlyConnected>(owner));
  add(36887, std::make_unique<CActionVlmToggleAutoStart>(owner));
  add(36888, std::make_unique<CPlainAction>(owner, [](CControllerImpl& o) { o.Deps().shell->PostRestoreWindow(); }));
}

}  // namespace tarvo::gui
