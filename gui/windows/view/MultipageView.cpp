#include "gui/windows/view/MultipageView.h"

#include "common/Core/Logging.h"
#include "gui/windows/view/InvalidPage.h"
#include "gui/windows/view/PageEvents.h"

namespace ui = platform::ui;

const char* GetPageName(int id) {
  switch (id) {
    case kNoPage: return "no page";
    case kSplashPage: return "splash";
    case kNoServicePage: return "no_service";
    case kOfflinePage: return "offline";
    case kDevicesPage: return "devices";
    case kProxySettingsPage: return "proxy";
    case kUpgradeRequiredPage: return "upgrade_required";
    case kActivityPage: return "activity";
    case kLoginEmailPage: return "login_email";
    case kLoginTokenPage: return "login_token";
    case kLoginStubPage: return "login_stub";
    case kInvalidPage: return "invalid";
    default: return "???";
  }
}

void IMultipageContainer::SendPageEvent(int page_id, int event_code, const tarvo::CVariantsMap* params) {
  if (controller) controller->OnPageEvent(page_id, event_code, params);
}

CMultipageView::CMultipageView(PageMakers makers) : makers_(std::move(makers)) {}

CMultipageView::~CMultipageView() {
  if (!menu_panel_) return;
  menu_panel_->SetResizeCallback({});
  if (menu_source_.unsubscribe) menu_source_.unsubscribe(*menu_panel_);
}

std::shared_ptr<CMenuPanel> CMultipageView::GetMenuPanel() {
  if (!menu_panel_enabled_) return nullptr;
  if (!menu_panel_ && menu_source_.make && parent_) {
    menu_panel_ = menu_source_.make();
    menu_panel_->SetVisible(false);
    menu_panel_->Create({0, 0}, 360, parent_);
    menu_panel_->SetResizeCallback([this] { UpdateLayout(); });
  }
  return menu_panel_;
}

void CMultipageView::Create(ui::Wnd* parent) {
  parent_ = parent;
  size_ = parent->GetClientRect().GetSize();
  ShowPage(GetStartPageId());
}

void CMultipageView::SetSize(ui::Size size) {
  size_ = size;
  UpdateLayout();
}

std::shared_ptr<IPage> CMultipageView::Attach(std::shared_ptr<IPage> page) {
  page->container = this;
  if (!page->CreatePage(parent_)) return nullptr;
  return page;
}

std::shared_ptr<IPage> CMultipageView::CreatePageById(int id) {
  // The allowed set comes first: a refused id gets the invalid page even
  // when its page is cached.
  if (!allowed_.empty() && !allowed_.count(id)) return Attach(std::make_shared<InvalidPage>(id));
  if (id == kInvalidPage) return Attach(std::make_shared<InvalidPage>());
  std::shared_ptr<IPage>* cache = id == kDevicesPage ? &devices_ : id == kActivityPage ? &activity_ : nullptr;
  if (cache && *cache) return *cache;
  const auto maker = makers_.find(id);
  if (maker == makers_.end()) return nullptr;
  std::shared_ptr<IPage> page = Attach(maker->second());
  if (cache) *cache = page;
  return page;
}

void CMultipageView::ShowPage(int id) {
  TARVO_LOGGER(logger);
  if (id == current_id_) {
    logger.Info("Still show page %s", GetPageName(id));
    return;
  }
  logger.Info("Show page %s (previous page: %s)", GetPageName(id), GetPageName(current_id_));
  std::shared_ptr<IPage> page = id == previous_id_ && previous_ ? previous_ : CreatePageById(id);
  if (!page) return;
  if (current_) {
    current_->Hide();
    current_->SaveParams(params_);
  }
  // The page shown before the current one goes with its window, unless it
  // is the one coming back or a cached one (both still held). The current
  // page stays current until the new one is shown: a page's Show asks for
  // the mode of the page it replaces.
  previous_ = current_;
  previous_id_ = current_id_;

  page->LoadParams(params_);
  page->Show();
  page->Wnd::SetFocus();
  page->SetInitialFocus();
  current_ = std::move(page);
  current_id_ = id;
  UpdateLayout();
}

void CMultipageView::UpdateLayout() {
  // The menu panel, while shown, sits on top across the whole width and
  // the page fills the rest below it.
  int top = 0;
  if (menu_panel_ && menu_panel_->GetBottom() > 0) {
    top = menu_panel_->GetBottom();
    // A new size runs this again through the panel's resize callback: only
    // a changed width is passed on.
    if (menu_panel_->GetSize().cx != size_.cx) menu_panel_->SetWidth(size_.cx);
  }
  if (!current_) return;
  current_->SetSize({size_.cx, size_.cy - top});
  current_->SetPosition({0, top});
}

void CMultipageView::RefreshPage(int id) {
  if (id == kDevicesPage) {
    if (devices_) devices_->Refresh();
  } else if (id == current_id_ && current_) {
    current_->Refresh();
  } else if (id == previous_id_ && previous_) {
    previous_->Refresh();
  }
}

void CMultipageView::SetFocus() {
  if (current_ && current_->Exists()) current_->Wnd::SetFocus();
}

void CMultipageView::ShowInfo(const std::u16string& text) {
  if (current_) current_->ShowInfo(text);
}

void CMultipageView::ShowError(const std::u16string& text) {
  if (current_) current_->ShowError(text);
}

void CMultipageView::ClearNotifications() {
  if (current_) current_->ClearNotifications();
}

void CMultipageView::SetPageMode(int, int mode) {
  if (current_) current_->SetPageMode(mode);
}

int CMultipageView::GetPageMode(int) const { return current_ ? current_->GetPageMode() : -1; }

void CMultipageView::ShowPageWithMode(int id, int mode) {
  ShowPage(id);
  SetPageMode(id, mode);
}

void CMultipageView::SetParam(const std::string& key, const tarvo::CVariantsMap::Value& value) {
  params_.Set(key, value);
  if (current_) current_->SetParam(key, value);
}

std::optional<tarvo::CVariantsMap::Value> CMultipageView::GetParam(const std::string& key) {
  std::optional<tarvo::CVariantsMap::Value> value;
  if (params_.GetType(key) >= 0) value = params_.Get(key);
  tarvo::CVariantsMap::Value fresher;
  if (current_ && current_->GetParam(key, fresher)) {
    params_.Set(key, fresher);
    value = fresher;
  }
  return value;
}
