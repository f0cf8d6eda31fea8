#pragma once

#include <functional>
#include <map>
#include <memory>

#include "gui/windows/view/IPage.h"
#include "gui/windows/view/IMultipageContainer.h"
#include "gui/windows/view/PageIds.h"
#include "gui/windows/widgets/MenuPanel.h"

// The page container of the main window: start page 8 (splash). It keeps
// the page shown before the current one, so that two pages can alternate
// without being made again, and keeps the devices and activity pages for
// its whole life.
class CMultipageView : public IMultipageContainer {
 public:
  // Makes the page object of an id; the window is made by the container.
  using PageMaker = std::function<std::shared_ptr<IPage>()>;
  using PageMakers = std::map<int, PageMaker>;
  // How the menu panel is made (subscribed to the model's changes) and
  // let go of when the container goes.
  struct MenuPanelSource {
    std::function<std::shared_ptr<CMenuPanel>()> make;
    std::function<void(CMenuPanel&)> unsubscribe;
  };

  // `makers`: the page classes by id; an id without a maker names no page
  // (ShowPage then changes nothing). The invalid page needs none.
  explicit CMultipageView(PageMakers makers);
  ~CMultipageView() override;

  void Create(platform::ui::Wnd* parent) override;
  void SetSize(platform::ui::Size size) override;
  void SetAllowedPages(const std::set<int>& ids) override { allowed_ = ids; }
  void ShowPage(int id) override;
  int GetCurrentPageId() const override { return current_id_; }
  void RefreshPage(int id) override;
  void SetFocus() override;
  void ShowInfo(const std::u16string& text) override;
  void ShowError(const std::u16string& text) override;
  void ClearNotifications() override;
  void SetPageMode(int id, int mode) override;
  int GetPageMode(int id) const override;
  void ShowPageWithMode(int id, int mode) override;
  void SetParam(const std::string& key, const tarvo::CVariantsMap::Value& value) override;
  std::optional<tarvo::CVariantsMap::Value> GetParam(const std::string& key) override;
  void EnableMenuPanel() override { menu_panel_enabled_ = true; }
  std::shared_ptr<CMenuPanel> GetMenuPanel() override;
  int GetStartPageId() const override { return kSplashPage; }

  // Before the first GetMenuPanel.
  void SetMenuPanelSource(MenuPanelSource source) { menu_source_ = std::move(source); }

  IPage* CurrentPage() const { return current_.get(); }
  platform::ui::Size GetSize() const { return size_; }

 protected:
  // The factory: the invalid page for an id the allowed set refuses, the
  // cached object for 11 and 17, else a new page; null for an unknown id.
  virtual std::shared_ptr<IPage> CreatePageById(int id);

 private:
  void UpdateLayout();
  // A new page's container and window; null when its window failed.
  std::shared_ptr<IPage> Attach(std::shared_ptr<IPage> page);

  PageMakers makers_;
  platform::ui::Wnd* parent_ = nullptr;
  int current_id_ = kNoPage;
  std::shared_ptr<IPage> current_;
  int previous_id_ = kNoPage;
  std::shared_ptr<IPage> previous_;
  std::shared_ptr<IPage> devices_;
  std::shared_ptr<IPage> activity_;
  platform::ui::Size size_;
  bool menu_panel_enabled_ = false;
  MenuPanelSource menu_source_;
  std::shared_ptr<CMenuPanel> menu_panel_;
  std::set<int> allowed_;
  tarvo::CVariantsMap params_;
};

// The login dialog's container: start page 21 (e-mail sign-in).
class CMultiPageViewLoginDialog : public CMultipageView {
 public:
  using CMultipageView::CMultipageView;
  int GetStartPageId() const override { return kLoginEmailPage; }
};
