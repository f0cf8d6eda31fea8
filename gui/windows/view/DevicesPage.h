#pragma once

#include <memory>

#include "gui/windows/list/ListDevices.h"
#include "gui/windows/list/ListScrollWindow.h"
#include "gui/windows/view/IPage.h"
#include "gui/windows/view/PagesHost.h"
#include "gui/windows/widgets/BannersPanel.h"
#include "gui/windows/widgets/OfflinePanels.h"

// Page 11, what the signed-in user sees: the banners on top and the
// scrolling device list below them. Made once and kept by the container,
// so the list keeps its scroll position and selection while other pages
// are shown. Banners follow the model only while the page is visible.
// Window thread only.
class CDevicesPage : public IPage {
 public:
  static constexpr platform::ui::ColorRef kListBackground = 0xF9F9F9;
  // Shows only where the layout leaves a gap.
  static constexpr platform::ui::ColorRef kGapColor = 0xFF00FF;
  static constexpr char kBannersKey[] = "CDevicePage";
  // Modes: 0 normal, 5 edit the selected row, 10 rebuild the rows.
  static constexpr int kModeEditSelected = 5;
  static constexpr int kModeRebuild = 10;

  // The host is not owned and outlives the page.
  explicit CDevicesPage(IPagesHost& host);
  ~CDevicesPage() override;

  bool CreatePage(platform::ui::Wnd* parent) override;
  void Show() override;
  void Hide() override;
  void Refresh() override;
  void LoadParams(const tarvo::CVariantsMap&) override {}
  void SaveParams(tarvo::CVariantsMap&) override {}
  void SetParam(const std::string&, const tarvo::CVariantsMap::Value&) override {}
  bool GetParam(const std::string&, tarvo::CVariantsMap::Value&) override { return false; }
  void SetSize(platform::ui::Size size) override;
  void ShowInfo(const std::u16string& text) override;
  void ShowError(const std::u16string& text) override;
  void SetPageMode(int mode) override;
  int GetPageMode() override { return mode_; }

  tarvo::gui::CListDevices& List() { return *list_; }
  tarvo::gui::CListScrollWindow& ScrollWindow() { return *scroll_; }
  CBannersPanel& Banners() { return *banners_; }
  OfflineNodesPanel& OfflineNodes() { return offline_; }

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  bool OnCreate();
  void LayoutPage();

  IPagesHost& host_;
  std::unique_ptr<tarvo::gui::CListDevices> list_;
  std::unique_ptr<tarvo::gui::CListScrollWindow> scroll_;
  int mode_ = 0;
  platform::ui::Size size_;
  // Shared with the banners callback, which may be queued when the page goes.
  std::shared_ptr<CBannersPanel> banners_;
  OfflineNodesPanel offline_;
};
