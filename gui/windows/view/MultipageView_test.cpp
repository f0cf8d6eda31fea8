#include "gui/windows/view/MultipageView.h"

#include <gtest/gtest.h>

#include "gui/windows/view/InvalidPage.h"
#include "gui/windows/view/PageEvents.h"
#include "platform/text/Unicode.h"
#include "platform/ui/testing/RecordingWnd.h"
#include "platform/ui/testing/VirtualDisplay.h"

namespace {

namespace ui = platform::ui;
using Log = std::vector<std::string>;

// A page that writes what the container asks of it as "<id> <call>" lines.
class FakePage : public IPage {
 public:
  FakePage(int id, Log& log, int& alive) : id_(id), log_(log), alive_(alive) { ++alive_; }
  ~FakePage() override {
    --alive_;
    log_.push_back(Name() + " gone");
  }
  bool CreatePage(ui::Wnd* parent) override {
    log_.push_back(Name() + " create");
    return Create(parent, {0, 0, 10, 10}, ui::style::kChild, u"FakePage");
  }
  void Show() override { log_.push_back(Name() + " show"); }
  void Hide() override { log_.push_back(Name() + " hide"); }
  void Refresh() override { log_.push_back(Name() + " refresh"); }
  void LoadParams(const tarvo::CVariantsMap& params) override {
    log_.push_back(Name() + " load " + params.GetStdString("seen", "-"));
  }
  void SaveParams(tarvo::CVariantsMap& params) override {
    params.SetStdString("seen", Name());
    log_.push_back(Name() + " save");
  }
  void SetParam(const std::string& key, const tarvo::CVariantsMap::Value&) override {
    log_.push_back(Name() + " param " + key);
  }
  bool GetParam(const std::string& key, tarvo::CVariantsMap::Value& value) override {
    if (key != "email") return false;
    value = std::string("page@example.test");
    return true;
  }
  void SetSize(ui::Size) override {}
  void ShowInfo(const std::u16string&) override {}
  void ShowError(const std::u16string&) override {}
  void SetPageMode(int mode) override { mode_ = mode; }
  int GetPageMode() override { return mode_; }

 private:
  std::string Name() const { return std::to_string(id_); }
  int id_;
  Log& log_;
  int& alive_;
  int mode_ = -1;
};

class MultipageViewTest : public ui::testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_TRUE(parent_.Create(nullptr, {0, 0, 360, 480}, 0, u"parent"));
  }
  void TearDown() override {
    view_.reset();
    parent_.DestroyWindow();
    WindowTest::TearDown();
  }
  CMultipageView& View() {
    if (!view_) {
      CMultipageView::PageMakers makers;
      for (int id : {8, 9, 10, 11, 17, 21}) {
        makers[id] = [this, id] { return std::make_shared<FakePage>(id, log_, alive_); };
      }
      view_ = std::make_unique<CMultipageView>(makers);
      view_->Create(&parent_);
      log_.clear();
    }
    return *view_;
  }
  // The calls of `ids` shown one after the other.
  Log Shows(std::initializer_list<int> ids) {
    log_.clear();
    for (int id : ids) View().ShowPage(id);
    return log_;
  }

  ui::testing::RecordingWnd parent_;
  std::unique_ptr<CMultipageView> view_;
  Log log_;
  int alive_ = 0;
};

// What the container does to the pages, call by call, for the sequences
// that matter: going back reuses the previous page, the page before that
// goes, and the devices and activity pages are kept.
TEST_F(MultipageViewTest, ShowSequencesCreateReuseAndReleasePages) {
  const struct {
    const char* name;
    std::initializer_list<int> ids;
    Log calls;
  } cases[] = {
      {"same page again changes nothing", {8}, {}},
      {"a new page", {9},
       {"9 create", "8 hide", "8 save", "9 load 8", "9 show"}},
      {"back to the previous page reuses it", {9, 8},
       {"9 create", "8 hide", "8 save", "9 load 8", "9 show", "9 hide", "9 save", "8 load 9", "8 show"}},
      {"the page before the previous one goes", {9, 10},
       {"9 create", "8 hide", "8 save", "9 load 8", "9 show", "10 create", "9 hide", "9 save", "8 gone", "10 load 9",
        "10 show"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_.reset();
    EXPECT_EQ(Shows(c.ids), c.calls);
  }

  // Devices: the same object after 9 and 10 came and went (9 was released
  // when 10 took its place as the previous page), activity likewise.
  view_.reset();
  View();
  View().ShowPage(11);
  IPage* devices = View().CurrentPage();
  Log calls = Shows({9, 10, 11});
  EXPECT_EQ(View().CurrentPage(), devices);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "11 create"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "9 gone"), 1);
  View().ShowPage(17);
  IPage* activity = View().CurrentPage();
  calls = Shows({9, 10, 17});
  EXPECT_EQ(View().CurrentPage(), activity);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "17 create"), 0);
  EXPECT_EQ(alive_, 3) << "activity (current and cached), 10 (previous) and devices (cached)";
}

// The allowed set decides first: a refused id, cached or not, gets the
// invalid page with its number; an empty set allows every id; an allowed id
// without a page leaves the display as it was.
TEST_F(MultipageViewTest, AllowedSetsChooseTheInvalidPage) {
  const struct {
    std::set<int> allowed;
    int id;
    int current_id;
    std::string invalid_text;  // empty: no invalid page
  } cases[] = {
      {{14, 21, 22, 100}, 11, 11, "Invalid page! (11)"},
      {{14, 21, 22, 100}, 9, 9, "Invalid page! (9)"},
      {{14, 21, 22, 100}, 100, 100, "Invalid page!"},
      {{14, 21, 22, 100}, 21, 21, ""},
      {{}, 9, 9, ""},
      {{}, 100, 100, "Invalid page!"},
      {{}, 14, 8, ""},  // allowed, but no page class here: nothing changes
      {{}, 55, 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    view_.reset();
    View().ShowPage(11);  // cached before the set narrows
    View().ShowPage(10);
    View().ShowPage(8);
    View().SetAllowedPages(c.allowed);
    View().ShowPage(c.id);
    EXPECT_EQ(View().GetCurrentPageId(), c.current_id);
    auto* invalid = dynamic_cast<InvalidPage*>(View().CurrentPage());
    EXPECT_EQ(invalid != nullptr, !c.invalid_text.empty());
    if (invalid) {
      EXPECT_EQ(platform::text::Utf16ToUtf8(invalid->Title().GetText()), c.invalid_text);
    }
  }
}

// Where the container's modes, parameters, refreshes and page events go.
TEST_F(MultipageViewTest, ModesParamsRefreshAndEvents) {
  View().ShowPageWithMode(11, 5);
  EXPECT_EQ(View().GetPageMode(42), 5);
  View().SetPageMode(99, 6);
  EXPECT_EQ(View().GetPageMode(11), 6) << "the id is not consulted";

  View().ShowPage(9);
  log_.clear();
  View().RefreshPage(11);
  View().RefreshPage(9);
  View().RefreshPage(10);
  EXPECT_EQ(log_, (Log{"11 refresh", "9 refresh"}));

  View().SetParam("email", std::string("stored@example.test"));
  View().SetParam("mode", 3);
  EXPECT_EQ(std::get<std::string>(*View().GetParam("email")), "page@example.test") << "the page's fresher value";
  EXPECT_EQ(std::get<int>(*View().GetParam("mode")), 3);
  EXPECT_FALSE(View().GetParam("absent").has_value());

  struct Sink : IPageEventSink {
    std::vector<std::pair<int, int>> events;
    void OnPageEvent(int page, int code, const tarvo::CVariantsMap*) override { events.emplace_back(page, code); }
  } sink;
  View().SendPageEvent(8, 45080, nullptr);  // no controller: dropped
  View().controller = &sink;
  View().SendPageEvent(30, 45058, nullptr);
  EXPECT_EQ(sink.events, (std::vector<std::pair<int, int>>{{30, 45058}}));
  EXPECT_STREQ(GetPageName(-1), "no page");
  EXPECT_STREQ(GetPageName(12), "???");
  EXPECT_STREQ(GetPageName(14), "upgrade_required");
  EXPECT_EQ(CMultiPageViewLoginDialog(CMultipageView::PageMakers{}).GetStartPageId(), 21);
}

}  // namespace
