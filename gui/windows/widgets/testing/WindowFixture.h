#pragma once

#include <chrono>
#include <functional>

#include "platform/ui/testing/RecordingWnd.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/testing/VirtualInput.h"
#include "platform/ui/window/MessageLoop.h"

namespace widgets_testing {

// Widget window tests: a frame on the test's own virtual display, real
// input, and waiting on the message loop with a time-out (generous: the
// machine may be busy with other builds).
class WidgetWindowTest : public platform::ui::testing::WindowTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  static bool Pump(const std::function<bool()>& done) {
    return platform::ui::MessageLoop::PumpUntil(done, std::chrono::seconds(15));
  }
  // How many button-clicked commands with the id the frame received.
  size_t Clicks(int id) const;

  platform::ui::testing::RecordingWnd frame_;
  platform::ui::testing::VirtualInput input_;
};

}  // namespace widgets_testing
