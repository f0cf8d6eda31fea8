#pragma once

#include <optional>

#include "gui/windows/view/BasePage.h"
#include "gui/windows/widgets/StaticPng.h"
#include "gui/windows/widgets/StaticText.h"

// The container's answer to page 100 and to every page id its allowed set
// refuses: a dark red page with an icon and the refused number.
class InvalidPage : public CBasePage {
 public:
  static constexpr platform::ui::ColorRef kBackground = 0x2020AA;
  static constexpr platform::ui::ColorRef kTitleColor = 0x00FFFF;

  InvalidPage() : InvalidPage(std::nullopt) {}
  explicit InvalidPage(std::optional<int> refused);

  bool CreatePage(platform::ui::Wnd* parent) override;
  const CStaticText& Title() const { return title_; }
  const CStaticPng& Icon() const { return icon_; }

 protected:
  void CreateChildren() override;

 private:
  std::optional<int> refused_;
  CStaticPng icon_;
  CStaticText title_;
};
