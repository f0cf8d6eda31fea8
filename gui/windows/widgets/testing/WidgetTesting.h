#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/canvas/Canvas.h"
#include "platform/ui/canvas/Image.h"
#include "platform/ui/window/OwnerDrawButton.h"

namespace widgets_testing {

// Headless widget tests: the client's picture set, the screen at 96 DPI,
// and each widget painted onto a picture of its own.
class HeadlessWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// The states a widget is shown in by the gallery and probed in by tests.
enum class State { kNormal, kHover, kPressed, kDisabled, kFocused, kError };
inline constexpr State kAllStates[] = {State::kNormal,   State::kHover,   State::kPressed,
                                       State::kDisabled, State::kFocused, State::kError};
const char* StateName(State state);
// The owner-draw state of a button in that state (error shows as normal).
platform::ui::OwnerDrawState ButtonState(State state);

// A picture of `size` filled with `background`, painted by `paint`.
std::shared_ptr<platform::ui::Image> Render(platform::ui::Size size,
                                            const std::function<void(platform::ui::Canvas&)>& paint,
                                            platform::ui::ColorRef background = 0xFFFFFF);

// Expects the pixel at (x, y) within 2 of `expected` in every channel.
void ExpectColor(const platform::ui::Image& image, int x, int y, platform::ui::ColorRef expected,
                 const std::string& what);

}  // namespace widgets_testing
