/*
 * Hosts one page in a real frame window, pumps messages while the test waits, and records the
 * page's events. SetUp ties the container to the sink; Host then gives the page that container and
 * brings it up in the frame.
 */
#include "gui/windows/login/testing/PageHost.h"

#include "gui/windows/Scaling.h"
#include "gui/windows/app/testing/Screenshots.h"
#include "gui/windows/images/ImageCache.h"
#include "platform/ui/window/MessageLoop.h"

namespace login_testing {

namespace ui = platform::ui;
using namespace std::chrono_literals;

void RecordingSink::OnPageEvent(int page_id, int event_code, const tarvo::CVariantsMap* params) {
  // The map is copied so that a record outlives the caller's params; null stays nullopt, distinct
  // from an empty map.
  events.push_back({page_id, event_code, params ? std::optional<tarvo::CVariantsMap>(*params) : std::nullopt});
}

void PageTest::SetUp() {
  WindowTest::SetUp();
  SetPictureFolder(VELMORA_GUI_PICTURE_DIR);
  container_.controller = &sink_;
}

void PageTest::TearDown() {
  frame_.DestroyWindow();
  SetScreenScale(ScreenScale{});
  WindowTest::TearDown();
}

void PageTest::Host(IPage& page, int width, int height) {
  const ui::Size size = ScaledSize(width, height);
  // A failed ASSERT leaves Host only, so the calling test runs on.
  ASSERT_TRUE(frame_.Create(nullptr, {0, 0, size.cx, size.cy}, ui::style::kVisible, u"page"));
  SetClientSize(frame_, size);
  page.container = &container_;
  ASSERT_TRUE(page.CreatePage(&frame_));
  page.SetSize(size);
  page.Show();
  Settle();
}

bool PageTest::Pump(const std::function<bool()>& done) { return ui::MessageLoop::PumpUntil(done, 15s); }

// The condition is never true, so the loop runs the full 150 ms.
void PageTest::Settle() { ui::MessageLoop::PumpUntil([] { return false; }, 150ms); }

std::shared_ptr<ui::Image> PageTest::Screenshot(const std::string& name) {
  Settle();
  auto shot = frame_.PrintToImage();
  if (shot) gui_app_testing::KeepScreenshot(*shot, name);
  return shot;
}

}  // namespace login_testing
