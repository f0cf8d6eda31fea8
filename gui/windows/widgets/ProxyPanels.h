#pragma once

#include <array>
#include <string>

#include "gui/windows/widgets/BEdit.h"
#include "gui/windows/widgets/CheckBox.h"
#include "gui/windows/widgets/StaticText.h"
#include "platform/ui/window/Wnd.h"

// The white panel of the proxy settings page for the proxy server: type
// (HTTP, SOCKS4, SOCKS5 radio buttons), host and port. It posts its parent
// UWM_PROXY_CHANGED when the user picks another type. Window thread only.
class CMWProxySettings : public platform::ui::Wnd {
 public:
  static constexpr int kHostId = 45070;
  static constexpr int kPortId = 45071;
  static constexpr int kHttpId = 45076;
  static constexpr int kSocks4Id = 45077;
  static constexpr int kSocks5Id = 45078;

  bool Create(const platform::ui::Rect& rect, platform::ui::Wnd* parent);
  void SetRect(const platform::ui::Rect& rect);
  int GetBottom() const { return position_.y + size_.cy; }
  void SetEnable(bool enable);
  // "http", "socks4", "socks5" or "none".
  std::string GetProxyType();
  std::string GetHost() const { return host_.GetTextUtf8(true); }
  std::string GetPort() const { return port_.GetTextUtf8(true); }
  bool IsValid() const { return true; }
  // An unknown type leaves the radio buttons as they are.
  void SetValues(const std::string& type, const std::string& host, const std::string& port);

  // Texts, fonts and sizes of the children, before their windows exist;
  // creation runs it.
  void InitChildren();
  // Places the children in the panel's stored width.
  void LayoutChildren();
  CStaticText& ServerLabel() { return server_label_; }
  CBEdit& HostEdit() { return host_; }
  CBEdit& PortEdit() { return port_; }
  CCustomRadioButton& Radio(int index) { return radios_[index]; }

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  CPoint position_;
  CSize size_;
  CStaticText server_label_;
  CBEdit host_;
  CBEdit port_;
  CStaticText type_label_;
  std::array<CCustomRadioButton, 3> radios_;
};

// The white panel for the proxy login: user name and password.
class CMWProxyAuth : public platform::ui::Wnd {
 public:
  static constexpr int kUserId = 45072;
  static constexpr int kPasswordId = 45073;

  bool Create(const platform::ui::Rect& rect, platform::ui::Wnd* parent);
  void SetRect(const platform::ui::Rect& rect);
  int GetBottom() const { return position_.y + size_.cy; }
  void SetEnable(bool user_part, bool password_part);
  std::string GetUser() const { return user_.GetTextUtf8(true); }
  std::string GetPassword() const { return password_.GetTextUtf8(true); }
  void SetValues(const std::string& user, const std::string& password);

  void InitChildren();
  void LayoutChildren();
  CStaticText& UserLabel() { return user_label_; }
  CStaticText& PasswordLabel() { return password_label_; }
  CBEdit& UserEdit() { return user_; }
  CBEdit& PasswordEdit() { return password_; }

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  CPoint position_;
  CSize size_;
  CStaticText user_label_;
  CStaticText password_label_;
  CBEdit user_;
  CBEdit password_;
};
