#pragma once

#include <array>
#include <string>

#include "gui/windows/widgets/BEdit.h"
#include "gui/windows/widgets/CheckBox.h"
#include "gui/windows/widgets/StaticText.h"
#include "platform/ui/window/Wnd.h"

// What the two white panels of the proxy settings page share: position and
// size, a white background, and children built, placed and created in that
// order when the window is created.
class CWhitePanel : public platform::ui::Wnd {
 public:
  bool Create(const platform::ui::Rect& rect, platform::ui::Wnd* parent);
  // Moves and sizes the window, then places the children again.
  void SetRect(const platform::ui::Rect& rect);
  int GetBottom() const { return position_.y + size_.cy; }
  // Texts, fonts and sizes of the children, before their windows exist.
  virtual void InitChildren() = 0;
  // Places the children in the panel's stored width.
  virtual void LayoutChildren() = 0;

 protected:
  // The window text that names the panel's class.
  virtual std::u16string_view ClassText() const = 0;
  virtual void CreateChildren() = 0;
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

  CPoint position_;
  CSize size_;
};

// The white panel of the proxy settings page for the proxy server: type
// (HTTP, SOCKS4, SOCKS5 radio buttons), host and port. It posts its parent
// UWM_PROXY_CHANGED when the user picks another type. Window thread only.
class CMWProxySettings : public CWhitePanel {
 public:
  static constexpr int kHostId = 45070;
  static constexpr int kPortId = 45071;
  static constexpr int kHttpId = 45076;
  static constexpr int kSocks4Id = 45077;
  static constexpr int kSocks5Id = 45078;

  void SetEnable(bool enable);
  // "http", "socks4", "socks5" or "none".
  std::string GetProxyType();
  std::string GetHost() const { return host_.GetTextUtf8(true); }
  std::string GetPort() const { return port_.GetTextUtf8(true); }
  bool IsValid() const { return true; }
  // An unknown type leaves the radio buttons as they are.
  void SetValues(const std::string& type, const std::string& host, const std::string& port);

  void InitChildren() override;
  void LayoutChildren() override;
  CStaticText& ServerLabel() { return server_label_; }
  CBEdit& HostEdit() { return host_; }
  CBEdit& PortEdit() { return port_; }
  CCustomRadioButton& Radio(int index) { return radios_[index]; }

 protected:
  std::u16string_view ClassText() const override { return u"MWProxySettings"; }
  void CreateChildren() override;
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;

 private:
  CStaticText server_label_;
  CBEdit host_;
  CBEdit port_;
  CStaticText type_label_;
  std::array<CCustomRadioButton, 3> radios_;
};

// The white panel for the proxy login: user name and password.
class CMWProxyAuth : public CWhitePanel {
 public:
  static constexpr int kUserId = 45072;
  static constexpr int kPasswordId = 45073;

  void SetEnable(bool user_part, bool password_part);
  std::string GetUser() const { return user_.GetTextUtf8(true); }
  std::string GetPassword() const { return password_.GetTextUtf8(true); }
  void SetValues(const std::string& user, const std::string& password);

  void InitChildren() override;
  void LayoutChildren() override;
  CStaticText& UserLabel() { return user_label_; }
  CStaticText& PasswordLabel() { return password_label_; }
  CBEdit& UserEdit() { return user_; }
  CBEdit& PasswordEdit() { return password_; }

 protected:
  std::u16string_view ClassText() const override { return u"MWProxyAuth"; }
  void CreateChildren() override;

 private:
  CStaticText user_label_;
  CStaticText password_label_;
  CBEdit user_;
  CBEdit password_;
};
