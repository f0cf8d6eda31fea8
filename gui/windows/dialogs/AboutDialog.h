#pragma once

#include <functional>
#include <string>

#include "gui/windows/Fonts.h"
#include "gui/windows/elements/MultilineText.h"
#include "gui/windows/widgets/StaticPng.h"
#include "gui/windows/widgets/StaticText.h"
#include "platform/ui/window/Dialog.h"

namespace tarvo::gui {

// The About box: logo, product name, the client's and the account server's
// versions and the maker's notice, centred; Ctrl+C copies the texts.
// Window thread only.
class CAboutDialog : public platform::ui::Dialog {
 public:
  static constexpr unsigned kCopyInfoCommand = 32769;

  // Where the account server's version comes from (the controller).
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Empty until the model knows it.
    virtual std::u16string GetServerVersion() = 0;
    // Asks the server; `answered` runs on the window thread afterwards.
    virtual void RequestServerVersion(std::function<void()> answered) = 0;
  };

  // `delegate` may be null: no server version then.
  explicit CAboutDialog(Delegate* delegate = nullptr) : delegate_(delegate) {}
  ~CAboutDialog() override;
  int Run(platform::ui::Wnd* owner);
  // The program's version text, replaceable by tests.
  void SetModuleVersion(std::u16string version) { module_version_ = std::move(version); }

  std::u16string GetVersionText() const;
  std::u16string GetServerVersionText(bool request);
  // The texts as Ctrl+C puts them on the clipboard.
  std::u16string InfoText() const;
  void OnCopyInfo();

  const CStaticText& ServerVersionLine() const { return server_version_; }
  const CStaticText& VersionLine() const { return version_; }
  const CMultilineText& Notice() const { return notice_; }
  // Its size and place, which an element measures on request.
  CMultilineText& Notice() { return notice_; }

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  bool PreTranslateKeyDown(platform::ui::Wnd* target, platform::ui::WPARAM key) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas& canvas) override;

 private:
  void CreateChildren();
  void OnServerVersionInfo();
  void Centre(CStaticText& text, int top);

  Delegate* delegate_;
  std::u16string module_version_;
  CStaticPng logo_;
  CStaticText title_;
  CStaticText version_;
  CStaticText server_version_;
  CMultilineText notice_;
  CFontX notice_font_;
};

// The maker's notice with every "(c)" and "(C)" as the copyright sign.
std::u16string WithCopyrightSign(std::u16string text);

}  // namespace tarvo::gui
