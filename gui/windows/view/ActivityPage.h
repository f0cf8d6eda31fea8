#pragma once

#include <memory>

#include "gui/windows/elements/Lines.h"
#include "gui/windows/elements/TextLabel.h"
#include "gui/windows/layouts/BoxLayout.h"
#include "gui/windows/list/ListActivity.h"
#include "gui/windows/list/ListScrollWindow.h"
#include "gui/windows/view/IPage.h"
#include "gui/windows/view/PagesHost.h"
#include "gui/windows/widgets/ButtonVlmImgHover.h"

// Page 17, the activity log: a white header with the title and the done
// button, the list of past actions and their results, and a footer with
// the clear button. Made once and kept by the container. Window thread
// only.
class CActivityPage : public IPage {
 public:
  static constexpr int kDoneId = 45058;
  static constexpr int kClearId = 45066;
  // Mode 5 edits the selected row; others are only kept.
  static constexpr int kModeEditSelected = 5;
  // Neither height is scaled.
  static constexpr int kHeaderHeight = 38;
  static constexpr int kFooterHeight = 44;
  static constexpr platform::ui::ColorRef kBackground = 0xF1F1F1;
  static constexpr platform::ui::ColorRef kHeaderColor = 0xFFFFFF;
  static constexpr platform::ui::ColorRef kLineColor = 0xD8D8D8;

  // The host is not owned and outlives the page.
  explicit CActivityPage(IPagesHost& host);
  ~CActivityPage() override;

  bool CreatePage(platform::ui::Wnd* parent) override;
  void Show() override;
  void Hide() override;
  void Refresh() override;
  void LoadParams(const tarvo::CVariantsMap&) override {}
  void SaveParams(tarvo::CVariantsMap&) override {}
  void SetParam(const std::string&, const tarvo::CVariantsMap::Value&) override {}
  bool GetParam(const std::string&, tarvo::CVariantsMap::Value&) override { return false; }
  void SetSize(platform::ui::Size size) override;
  void ShowInfo(const std::u16string&) override {}
  void ShowError(const std::u16string&) override {}
  void SetPageMode(int mode) override;
  int GetPageMode() override { return mode_; }

  tarvo::gui::CListActivity& List() { return *list_; }
  tarvo::gui::CListScrollWindow& ScrollWindow() { return *scroll_; }
  CTextLabel& Title() { return title_; }
  ODButtonVlmImgHover& DoneButton() { return done_; }
  ODButtonVlmImgHover& ClearButton() { return clear_; }
  CHLayout& Header() { return *header_; }
  CHLayout& Footer() { return *footer_; }

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  bool OnCreate();
  // Marks every entry shown as seen, rebuilds, and asks the page flow for
  // the usual page.
  void OnDone();

  IPagesHost& host_;
  std::unique_ptr<tarvo::gui::CListActivity> list_;
  std::unique_ptr<tarvo::gui::CListScrollWindow> scroll_;
  CTextLabel title_;
  ODActivityDone done_;
  ODActivityClear clear_;
  CHLine top_line_;
  CHLine bottom_line_;
  // The layouts point at the items above and go first.
  std::unique_ptr<CHLayout> header_;
  std::unique_ptr<CHLayout> footer_;
  std::unique_ptr<CVLayout> layout_;
  int mode_ = -1;
  platform::ui::Size size_;
};
