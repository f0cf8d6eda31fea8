#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/windows/view/IPage.h"
#include "gui/windows/view/IMultipageContainer.h"
#include "gui/windows/view/PageEvents.h"
#include "platform/ui/canvas/Image.h"
#include "platform/ui/window/Wnd.h"
#include "platform/ui/testing/VirtualDisplay.h"

// Window tests of one page: the page in a frame on the test's own display,
// in a container that only passes the page's events on, which the test
// records.
namespace login_testing {

struct PageEvent {
  int page = 0;
  int code = 0;
  std::optional<tarvo::CVariantsMap> params;
};

class RecordingSink : public IPageEventSink {
 public:
  void OnPageEvent(int page_id, int event_code, const tarvo::CVariantsMap* params) override;
  std::vector<PageEvent> events;
};

// The container of a single page: nothing but the page events.
class EventOnlyContainer : public IMultipageContainer {
 public:
  void Create(platform::ui::Wnd*) override {}
  void SetSize(platform::ui::Size) override {}
  void SetAllowedPages(const std::set<int>&) override {}
  void ShowPage(int) override {}
  int GetCurrentPageId() const override { return -1; }
  void RefreshPage(int) override {}
  void SetFocus() override {}
  void ShowInfo(const std::u16string&) override {}
  void ShowError(const std::u16string&) override {}
  void ClearNotifications() override {}
  void SetPageMode(int, int) override {}
  int GetPageMode(int) const override { return -1; }
  void ShowPageWithMode(int, int) override {}
  void SetParam(const std::string&, const tarvo::CVariantsMap::Value&) override {}
  std::optional<tarvo::CVariantsMap::Value> GetParam(const std::string&) override { return std::nullopt; }
  void EnableMenuPanel() override {}
  std::shared_ptr<CMenuPanel> GetMenuPanel() override { return nullptr; }
  int GetStartPageId() const override { return -1; }
};

class PageTest : public platform::ui::testing::WindowTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Creates the page in the frame at the size (96 DPI units scaled) and
  // shows it as the container would.
  void Host(IPage& page, int width, int height);
  // Runs the message loop until `done` (15 s at most under load).
  static bool Pump(const std::function<bool()>& done);
  // Lets posted messages and paints through.
  static void Settle();
  // The frame as painted, kept in the build folder under `name`.
  std::shared_ptr<platform::ui::Image> Screenshot(const std::string& name);

  platform::ui::Wnd frame_;
  EventOnlyContainer container_;
  RecordingSink sink_;
};

}  // namespace login_testing
