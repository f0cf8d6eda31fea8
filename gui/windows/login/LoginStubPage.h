#pragma once

#include <functional>

#include "gui/windows/view/BasePage.h"
#include "gui/windows/widgets/MenuPanel.h"
#include "gui/windows/widgets/ODButton.h"
#include "gui/windows/widgets/StaticPng.h"
#include "gui/windows/widgets/StaticText.h"

// Page 30 of the main window: the placeholder shown while the service asks
// for a sign-in, whose "Log In" button opens the login dialog again. The
// container's menu panel is shown while the page is. Window thread only.
class CLoginVelmoraStubPage : public CBasePage {
 public:
  static constexpr int kPageId = 30;
  static constexpr int kLoginId = 45059;
  static constexpr unsigned kIcon = 1099;
  static constexpr platform::ui::ColorRef kBackground = 0xF9F9F9;
  static constexpr platform::ui::ColorRef kTextColor = 0x646464;

  // `menu_panel` gives the container's menu panel, or null when it has none.
  explicit CLoginVelmoraStubPage(std::function<CMenuPanel*()> menu_panel);

  bool CreatePage(platform::ui::Wnd* parent) override;
  void Show() override;
  void Hide() override;

  const CStaticPng& Icon() const { return icon_; }
  const CStaticText& Title() const { return title_; }
  const CStaticText& Text() const { return text_; }
  CBlueButton& Button() { return button_; }

 protected:
  void CreateChildren() override;
  void LayoutChildren() override;
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;

 private:
  void SetMenuPanelVisible(bool visible);

  std::function<CMenuPanel*()> menu_panel_;
  CStaticPng icon_;
  CStaticText title_;
  CStaticText text_;
  CBlueButton button_;
};
