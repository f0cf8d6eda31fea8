#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gui/windows/Fonts.h"
#include "gui/windows/elements/MultilineText.h"
#include "gui/windows/login/PageWithIconTitle.h"
#include "gui/windows/widgets/BEdit.h"
#include "gui/windows/widgets/Hyperlink.h"
#include "gui/windows/widgets/ODImageButton.h"
#include "gui/windows/widgets/Throbber.h"
#include "platform/ui/window/HtmlStatic.h"

// Page 22: sign-in with an access token. The token is cleaned (blanks and
// tabs dropped) and checked (ASCII letters and digits only); 32 or 40
// characters go to the page flow as soon as they are typed or pasted, any
// other length with Enter. Modes: 0 idle, 1 busy, 7 token refused. Window
// thread only.
class CLoginTokenPage : public CPageWithIconTitle {
 public:
  static constexpr int kPageId = 22;
  static constexpr int kHelpTextId = 3;
  static constexpr int kTokenId = 45079;
  static constexpr int kBackButtonId = 1;
  static constexpr int kBackLinkId = 2;
  static constexpr int kSubmitEvent = 45059;
  static constexpr int kBackEvent = 45058;
  static constexpr int kProxySettingsEvent = 45067;

  enum Mode { kIdle = 0, kBusy = 1, kTokenRefused = 7 };

  // `open_user_guide` opens the user guides in the browser; null opens
  // the product site's "/wiki/user-guides/".
  explicit CLoginTokenPage(std::function<void()> open_user_guide = nullptr);

  bool CreatePage(platform::ui::Wnd* parent) override;
  void Hide() override;
  void SetInitialFocus() override;
  void LoadParams(const tarvo::CVariantsMap& params) override;
  void SaveParams(tarvo::CVariantsMap& params) override;
  void ShowInfo(const std::u16string& text) override;
  void ShowError(const std::u16string& text) override;
  void SetPageMode(int mode) override;
  int GetPageMode() override { return mode_; }
  void OnEnter() override;

  // The field's text without blanks and tabs; false when a character is
  // not an ASCII letter or digit (`token` then holds what was cleaned).
  bool GetCleanToken(std::string& token) const;
  void OnTokenTextChanged(int control_id);
  void OnBack();

  CBEdit& TokenField() { return token_; }
  platform::ui::HtmlStatic& HelpText() { return help_; }
  nembris::gui::CODImageButton& BackButton() { return back_button_; }
  CHyperlink& BackLink() { return back_link_; }
  CThrobber& BusyIndicator() { return busy_; }
  CMultilineText& TroubleText() { return trouble_; }
  int ContentHeight() const { return content_height_; }

 protected:
  platform::ui::Point GetIconPos() override;
  platform::ui::Point GetTitlePos() override;
  void OnEditErrorReset(int control_id) override;
  std::vector<platform::ui::AppCommand> NotificationCommands() override;
  void CreateChildren() override;
  void LayoutChildren() override;
  void DrawContent(platform::ui::Canvas& canvas) override;
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;

 private:
  platform::ui::Point GetHelpTextPos();
  void UpdateBackButtonPos();
  void SetTokenError(bool on);
  void Submit(const std::string& token);
  void SendEvent(int code, const tarvo::CVariantsMap* params);

  std::function<void()> open_user_guide_;
  platform::ui::HtmlStatic help_;
  CFontX font_;
  CSize help_size_;
  CBEdit token_;
  CThrobber busy_;
  CMultilineText trouble_;
  nembris::gui::CODImageButton back_button_;
  CHyperlink back_link_;
  int content_height_ = 0;
  int min_content_height_ = 0;
  int mode_ = kIdle;
};

// The help text's markup: "{url}" and "{/url}" around the words that open
// the user guides, when both are there in that order; else the text as it is.
std::u16string TokenHelpMarkup(const std::u16string& text);
