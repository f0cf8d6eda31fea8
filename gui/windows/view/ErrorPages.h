#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gui/windows/Fonts.h"
#include "gui/windows/elements/MultilineText.h"
#include "gui/windows/view/BasePage.h"
#include "gui/windows/widgets/Hyperlink.h"
#include "gui/windows/widgets/ODButton.h"
#include "gui/windows/widgets/StaticPng.h"
#include "gui/windows/widgets/StaticText.h"

// The full-page messages: a centred icon, title and text, and a "Contact
// support" link near the bottom. They send no page events.
class CBaseErrorPage : public CBasePage {
 public:
  static constexpr platform::ui::ColorRef kBackground = 0xF9F9F9;
  static constexpr platform::ui::ColorRef kTextColor = 0x646464;
  static constexpr int kContactSupportId = 45063;

  // `contacts_url`: the support contacts address, or empty for the
  // built-in one.
  explicit CBaseErrorPage(std::function<std::u16string()> contacts_url);
  bool CreatePage(platform::ui::Wnd* parent) override;
  // With the container's menu panel above the page.
  void Show() override;
  void Hide() override;

  const CStaticPng& Icon() const { return icon_; }
  const CStaticText& Title() const { return title_; }
  CMultilineText& Text() { return text_; }
  const CHyperlink& Link() const { return link_; }

 protected:
  // What the subclass shows: icon image, title and text.
  void SetContent(unsigned image, std::u16string title, std::u16string text);
  void CreateChildren() override;
  void LayoutChildren() override;
  void DrawContent(platform::ui::Canvas& canvas) override;
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  // The subclass's own children, after the common ones.
  virtual void CreateMoreChildren() {}
  virtual void OnCommand(unsigned) {}

 private:
  std::function<std::u16string()> contacts_url_;
  unsigned image_ = 0;
  CStaticPng icon_;
  CStaticText title_;
  CMultilineText text_;
  CHyperlink link_;
  CFontX text_font_;
};

// Page 9: the client cannot reach the service, or another program holds it.
class CNoServicePage : public CBaseErrorPage {
 public:
  // `is_service_busy` is asked once, when the page is made.
  CNoServicePage(std::function<bool()> is_service_busy, std::function<std::u16string()> contacts_url);

 protected:
  void CreateChildren() override;

 private:
  std::function<bool()> is_service_busy_;
};

// Page 10: the service has no connection to the account server.
class COfflinePage : public CBaseErrorPage {
 public:
  explicit COfflinePage(std::function<std::u16string()> contacts_url);
};

// Page 14: the account server requires a newer client; a Download button
// below the text opens the download address.
class CRequiredSoftwareUpgradePage : public CBaseErrorPage {
 public:
  static constexpr int kDownloadId = 1;
  explicit CRequiredSoftwareUpgradePage(std::function<std::u16string()> contacts_url);
  const CBlueButton& Button() const { return button_; }
  int ButtonTop() const { return button_y_; }

 protected:
  void CreateMoreChildren() override;
  void LayoutChildren() override;
  void OnCommand(unsigned id) override;

 private:
  CBlueButton button_;
  // Chosen at creation from the text's measured end.
  int button_y_ = 0;
};

// A button's size for its caption: wide enough at the button font, never
// below the minimum.
CSize CalcButtonSize(const std::u16string& caption, CSize minimum);
