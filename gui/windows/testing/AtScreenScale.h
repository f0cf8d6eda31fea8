#pragma once

#include <gtest/gtest.h>

#include <string>

#include "gui/windows/Scaling.h"

// Window tests run at each screen scale of their parameter (a percentage),
// so that what they check and the screenshots they keep hold at 150 % as
// at 100 %.
namespace gui_testing {

template <typename Fixture>
class AtScreenScale : public Fixture, public ::testing::WithParamInterface<int> {
 protected:
  // The scale is set before the fixture's own set-up, which may lay out at
  // once, and again after it, which may have set 100 %.
  void SetUp() override {
    SetScale();
    Fixture::SetUp();
    SetScale();
  }
  void TearDown() override {
    Fixture::TearDown();
    SetScreenScale(ScreenScale{});
  }
  // A screenshot's name at this scale: "about-150".
  std::string AtThisScale(const std::string& name) const { return name + "-" + std::to_string(this->GetParam()); }

 private:
  void SetScale() {
    const int dpi = 96 * this->GetParam() / 100;
    SetScreenScale(ScreenScale::FromDpi(dpi, dpi));
  }
};

// The scales of the client's screenshots.
inline auto ScreenshotScales() { return ::testing::Values(100, 150); }

}  // namespace gui_testing
