#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/windows/Fonts.h"
#include "gui/windows/elements/MultilineText.h"
#include "gui/windows/widgets/ODButton.h"
#include "gui/windows/widgets/StaticText.h"
#include "platform/ui/window/Dialog.h"

namespace tarvo::gui {

// One button of an error dialog: a blue one when primary, else grey.
struct ErrorDialogButton {
  std::u16string caption;
  bool primary = false;
  int command_id = 0;
};

// The left edges of `count` buttons `width` wide (one to three), centred in
// a client `client_width` wide with a gap between ScaleX(10) and ScaleX(50).
std::vector<int> GetButtonXPositions(int client_width, int width, int count);

// The client's modal error dialog: a light background, a large centred
// title, a wrapped message and a row of up to three buttons. A long title
// widens it, a long message heightens it. Command 2 closes it with kCancel;
// command 1 runs OnButton1. Subclasses fill in texts and buttons in
// CreateChildren. Window thread only.
class CCustomErrorDialog : public platform::ui::Dialog {
 public:
  // How a subclass opens a web page; the system's browser unless a test
  // sets another.
  using UrlOpener = std::function<void(const std::u16string& url)>;

  CCustomErrorDialog();
  // Modal over `owner`; kCancel for OK, Escape and the close box.
  int Run(platform::ui::Wnd* owner);
  void SetUrlOpener(UrlOpener opener) { open_url_ = std::move(opener); }

  void SetCaption(const std::u16string& text) { SetWindowText(text); }
  void SetTitle(const std::u16string& text);
  void SetMessage(const std::u16string& text);
  void CreateButtons(const std::vector<ErrorDialogButton>& buttons);
  void LayoutChildren();
  void SetBackgroundColor(platform::ui::ColorRef color) { background_ = color; }
  platform::ui::ColorRef GetBackgroundColor() const { return background_; }

  CSize GetClientSize() const { return client_size_; }
  const CStaticText& Title() const { return title_; }
  CMultilineText& Message() { return message_; }
  const std::vector<std::shared_ptr<CODButton>>& Buttons() const { return buttons_; }

 protected:
  virtual void OnButton1() { EndDialog(platform::ui::id::kOk); }
  virtual void CreateChildren();
  CPoint GetTitlePosition() const;
  CPoint GetMessagePosition();
  CSize GetMessageSize();
  int GetButtonsTop(int button_height) const;
  void OpenUrl(const std::u16string& url);

  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas& canvas) override;

 private:
  void ResizeClient(CSize client);
  void LayoutButtons();

  CSize client_size_;
  platform::ui::ColorRef background_ = 0xF1F1F1;
  CStaticText title_;
  std::vector<std::shared_ptr<CODButton>> buttons_;
  CMultilineText message_;
  CFontX message_font_;
  CSize message_size_{-1, -1};
  UrlOpener open_url_;
};

// A device cannot be connected: the virtual USB or serial port driver is
// missing on this or the other computer. Help opens the user guide.
class CNoDriverErrorDialog : public CCustomErrorDialog {
 public:
  bool remote = true;
  bool usb = true;
  std::u16string node_name;
  // The product's web site, before "/wiki/user-guides/".
  std::string site = "https://www.velmora.net";

 protected:
  void OnButton1() override;
  void CreateChildren() override;
};

// The account server refused the sign-in: the account is blocked. Contact
// us opens the contacts page.
class CLoginBannedErrorDialog : public CCustomErrorDialog {
 public:
  // The contacts page; without one, the site's "/contacts/".
  std::u16string contacts_url;
  std::string site = "https://www.velmora.net";

 protected:
  void OnButton1() override;
  void CreateChildren() override;
};

}  // namespace tarvo::gui
