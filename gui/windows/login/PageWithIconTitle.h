#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gui/windows/view/BasePage.h"
#include "gui/windows/widgets/NotificationHtmlStatic.h"
#include "gui/windows/widgets/StaticPng.h"
#include "gui/windows/widgets/StaticText.h"
#include "platform/ui/window/HtmlStatic.h"

// The common look of the sign-in pages: an icon and a title centred near
// the top, a thin grey line along the top edge, a notification bar for
// information and error texts, and Enter and Escape for the whole page
// (Tab and the editing keys stay with the toolkit's own navigation and
// fields). Window thread only.
class CPageWithIconTitle : public CBasePage {
 public:
  static constexpr unsigned kDefaultIcon = 1100;
  static constexpr platform::ui::ColorRef kTopLineColor = 0xACACAC;
  static constexpr int kVirtualKeyReturn = 0x0D;
  static constexpr int kVirtualKeyEscape = 0x1B;

  CPageWithIconTitle();

  void ShowInfo(const std::u16string& text) override;
  void ShowError(const std::u16string& text) override;
  // Hides the bar when its type is `type`, or any bar for -1.
  void HideNotification(int type);

  const CStaticPng& Icon() const { return icon_; }
  const CStaticText& Title() const { return title_; }
  // The bar shown last, or null.
  CNotificationHtmlStatic* Notification() const { return notification_.get(); }
  // True when a bar exists and is shown.
  bool IsNotificationShown(int type) const;

  // The page's answer to Enter and Escape pressed anywhere on it.
  virtual void OnEnter() {}
  virtual void OnEscape() {}

 protected:
  virtual platform::ui::Point GetIconPos();
  virtual platform::ui::Point GetTitlePos();
  // A field of the page was edited while it showed its error.
  virtual void OnEditErrorReset(int /*control_id*/) {}
  // The link commands the page's bars carry; none by default.
  virtual std::vector<platform::ui::AppCommand> NotificationCommands() { return {}; }
  // Makes a new bar of `type` (the previous one goes).
  void ShowNotification(int type, const std::u16string& text);

  void CreateChildren() override;
  void LayoutChildren() override;
  void DrawContent(platform::ui::Canvas& canvas) override;
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  bool PreTranslateKeyDown(platform::ui::Wnd* target, platform::ui::WPARAM key) override;

  CStaticPng icon_;
  CStaticText title_;
  std::shared_ptr<CNotificationHtmlStatic> notification_;
};
