#pragma once

#include <string>

#include "gui/windows/Fonts.h"
#include "gui/windows/widgets/StaticPng.h"
#include "gui/windows/widgets/StaticText.h"
#include "platform/ui/desktop/Shell.h"
#include "platform/ui/window/HtmlStatic.h"
#include "platform/ui/window/Wnd.h"

// The red banner that says the account server cannot be reached, with a
// link that opens the contacts page. Window thread only.
class OfflineBanner : public platform::ui::Wnd {
 public:
  static constexpr int kBodyId = 100;

  // The shell is not owned and outlives the banner.
  OfflineBanner(platform::ui::Shell& shell, std::u16string contacts_url);
  bool Create(platform::ui::Wnd* parent);
  void SetVisible(bool visible);
  void SetWidth(int width);
  int GetBottom() const { return position_.y + size_.cy; }
  CSize GetSize() const { return size_; }

  // The body's markup: "{url}" and "{/url}" become the contact link when
  // both occur in that order.
  static std::u16string BodyMarkup(std::u16string text);

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas& canvas) override;

 private:
  void PlaceIcon();
  int BodyWidth() const;
  int MeasureBody(int width) const;

  platform::ui::Shell& shell_;
  std::u16string contacts_url_;
  bool visible_ = true;
  CPoint position_;
  CSize size_;
  std::u16string body_;
  int body_height_ = 0;
  CStaticPng icon_;
  CStaticText title_;
  platform::ui::HtmlStatic body_control_;
  CFontX body_font_;
};
