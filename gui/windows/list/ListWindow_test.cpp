// The device list in real windows on a virtual display: rows kept across
// rebuilds, error rows, keys, the wheel, the header row's fold, chat and
// rename, and screenshots of the list.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "common/Core/Tools.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/images/DrawableImage.h"
#include "gui/windows/list/BasePlate.h"
#include "gui/windows/list/ListDevices.h"
#include "gui/windows/list/ListScrollBar.h"
#include "gui/windows/list/ListScrollWindow.h"
#include "gui/windows/list/VirtualKeys.h"
#include "gui/windows/list/items/DeviceRows.h"
#include "gui/windows/list/items/EmptyRows.h"
#include "gui/windows/list/items/ItemHeader.h"
#include "gui/windows/list/testing/FakeListController.h"
#include "gui/windows/model/testing/ModelForTests.h"
#include "gui/windows/testing/AtScreenScale.h"
#include "gui/windows/widgets/NotificationHtmlStatic.h"
#include "platform/ui/canvas/testing/PixelProbes.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/testing/VirtualInput.h"
#include "platform/ui/window/MessageLoop.h"

namespace tarvo::gui {
namespace {

using namespace platform::ui;
using namespace std::chrono_literals;

std::string Utf8(const std::u16string& text) { return Core::Tools::Utf16StringToUtf8(text); }

class ListWindowTest : public platform::ui::testing::WindowTest {
 protected:
  void SetUp() override {
    // At the screen scale of the test (100 % unless it runs at its scales).
    WindowTest::SetUp();
    SetPictureFolder(VELMORA_GUI_PICTURE_DIR);
    Testing::StoreMixedTree(controller_.model);
    // The list 10 in from the frame's corner, its size scaled.
    const CSize list = ScaledSize(500, 620);
    ASSERT_TRUE(frame_.Create(nullptr, {0, 0, list.cx + 20, list.cy + 20}, style::kVisible, u"Device list"));
    window_.SetRect(Rect::FromOriginSize({10, 10}, list));
    ASSERT_TRUE(window_.Create(&frame_));
    window_.SetList(&list_);
    list_.Attach(&controller_, "CListDevices");
    Pump();
  }
  void TearDown() override {
    list_.DetachModel();
    frame_.DestroyWindow();
    WindowTest::TearDown();
  }
  static void Pump() {
    MessageLoop::PumpUntil([] { return false; }, 50ms);
  }
  // The rows in display order by id.
  std::string Rows() { return Rows(list_); }
  static std::string Rows(IList& list) {
    std::string text;
    for (const DeviceInfoPtr& info : list.GetInfos()) text += (text.empty() ? "" : " ") + Utf8(info->GetId());
    return text;
  }
  std::string Selected() {
    IItem* row = list_.GetSelectedItem();
    return row ? Utf8(row->GetId()) : "";
  }
  void Key(unsigned key) { window_.SendMessage(msg::kKeyDown, key, 1); }
  std::filesystem::path Screenshot(const std::string& name) {
    const auto image = frame_.PrintToImage();
    std::filesystem::create_directories(VELMORA_SCREENSHOT_DIR);
    const auto path = std::filesystem::path(VELMORA_SCREENSHOT_DIR) / (name + ".png");
    image->SavePng(path);
    return path;
  }

  Testing::FakeListController controller_;
  Wnd frame_;
  CListScrollWindow window_;
  CListDevices list_{0, 0xF9F9F9};
};

// The cases whose screenshots show the rows, at each scale of the screenshots.
using ListWindowTestAtScale = gui_testing::AtScreenScale<ListWindowTest>;
INSTANTIATE_TEST_SUITE_P(Scales, ListWindowTestAtScale, gui_testing::ScreenshotScales());

TEST_P(ListWindowTestAtScale, RowsSurviveARebuildAsTheSameObjects) {
  EXPECT_EQ(Rows(), "L L|l-shared L|l-gone-used R R|r-free R|r-used Q O O|o-invited");
  IItem* header = list_.FindRow(u"L");
  IItem* device = list_.FindRow(u"L|l-shared");
  ASSERT_TRUE(header && device);
  const WindowHandle handle = device->Window().Handle();
  const DeviceInfoPtr old_info = device->GetInfo();
  IItem* gone = list_.FindRow(u"R|r-free");
  ASSERT_TRUE(gone);
  const WindowHandle gone_handle = gone->Window().Handle();

  // A published change: the device is locked and renamed, the node R is gone.
  auto tree = controller_.model.LockNodeTree();
  tree->MutableDevice(u"L|l-shared")->access = 0;
  tree->MutableDevice(u"L|l-shared")->name = u"Renamed dongle";
  tree->RemoveNode(u"R");
  controller_.model.StoreNodeTree(tree);
  list_.Rebuild();
  EXPECT_EQ(list_.FindRow(u"L"), header);
  EXPECT_EQ(list_.FindRow(u"L|l-shared"), device);
  EXPECT_EQ(device->Window().Handle(), handle) << "the same window";
  EXPECT_NE(device->GetInfo(), old_info) << "with the new record";
  EXPECT_EQ(Utf8(dynamic_cast<CItemSharedDevice*>(device)->NameLabel().GetDisplayText()), "Renamed dongle")
      << "which it shows";
  EXPECT_EQ(list_.FindRow(u"R"), nullptr) << "the row of a vanished id is gone";
  EXPECT_EQ(Rows(), "L L|l-shared L|l-gone-used Q O O|o-invited");
  // Its window vanishes at once and is destroyed on the window thread's
  // next turn.
  EXPECT_FALSE(gone->Window().IsWindowVisible());
  controller_.tasks->ProcessTasks(10);
  EXPECT_EQ(Wnd::FromHandle(gone_handle), nullptr);
  const auto image = frame_.PrintToImage();
  const int header_y = 10 + header->GetPosition().y + header->GetSize().cy / 2;
  EXPECT_TRUE(platform::ui::testing::Near(image->PixelAt(10 + 300, header_y), 0xACACAC, 8)) << "the local header";
  const int device_y = 10 + device->GetPosition().y + 6;
  EXPECT_TRUE(platform::ui::testing::Near(image->PixelAt(10 + 300, device_y), 0xFFFFFF, 8)) << "its device";
  Screenshot(AtThisScale("device-list-two-nodes"));
}

// The error row is the red warning bar of the notification kit: its
// colours and 12-px text, and a close button that shows only while the
// mouse is over it and removes the error from the model.
TEST_P(ListWindowTestAtScale, AnErrorRowSitsAboveItsDevice) {
  controller_.model.AddError(u"L|l-gone-used", u"", u"The port name could not be set.");
  list_.Rebuild();
  EXPECT_EQ(Rows(), "L L|l-shared error:L|l-gone-used L|l-gone-used R R|r-free R|r-used Q O O|o-invited");
  IItem* error = list_.FindRow(u"error:L|l-gone-used");
  IItem* device = list_.FindRow(u"L|l-gone-used");
  ASSERT_TRUE(error && device);
  EXPECT_EQ(error->GetPosition().y + error->GetSize().cy, device->GetPosition().y) << "directly above";
  EXPECT_EQ(error->GetSize().cy, ScaleY(30));
  auto* bar = dynamic_cast<CNotificationHtmlStatic*>(error);
  ASSERT_TRUE(bar) << "the row is a notification bar";
  EXPECT_EQ(bar->Type(), CNotification::kWarning);
  EXPECT_EQ(bar->TextControl().GetHtml(), u"The port name could not be set.");
  EXPECT_EQ(bar->Font().Spec().height, ScaleY(12));
  EXPECT_EQ(error->Window().GetWindowRect().top, error->GetPosition().y) << "the window stands at the row's place";
  Pump();
  Screenshot(AtThisScale("row-error"));

  // Red (253,123,123) with its darker lines at the top and the bottom.
  const auto image = frame_.PrintToImage();
  const int top = 10 + error->GetPosition().y;
  const int bottom = top + error->GetSize().cy - 1;
  EXPECT_TRUE(platform::ui::testing::Near(image->PixelAt(10 + 5, top + 4), MakeRgb(253, 123, 123), 8));
  EXPECT_TRUE(platform::ui::testing::Near(image->PixelAt(10 + 5, top), MakeRgb(227, 110, 110), 8));
  EXPECT_TRUE(platform::ui::testing::Near(image->PixelAt(10 + 5, bottom), MakeRgb(227, 110, 110), 8));

  // The close button: hidden until the mouse is over the bar, gone again
  // when it leaves.
  platform::ui::testing::VirtualInput input;
  EXPECT_FALSE(bar->CloseButton().IsWindowVisible());
  input.MoveTo(device->Window(), {100, 20});
  input.MoveTo(error->Window(), {100, 10});
  ASSERT_TRUE(MessageLoop::PumpUntil([&] { return bar->CloseButton().IsWindowVisible(); }, 5s));
  input.MoveTo(device->Window(), {100, 20});
  ASSERT_TRUE(MessageLoop::PumpUntil([&] { return !bar->CloseButton().IsWindowVisible(); }, 5s));

  // Its click removes the error; the device row stays.
  input.MoveTo(error->Window(), {100, 10});
  ASSERT_TRUE(MessageLoop::PumpUntil([&] { return bar->CloseButton().IsWindowVisible(); }, 5s));
  input.MoveTo(bar->CloseButton(), {ScaleX(15), ScaleY(15)});
  input.LeftDown();
  input.LeftUp();
  ASSERT_TRUE(MessageLoop::PumpUntil([&] { return !controller_.model.FindError(u"L|l-gone-used"); }, 5s));
  list_.Rebuild();
  EXPECT_EQ(list_.FindRow(u"L|l-gone-used"), device);
  EXPECT_EQ(list_.FindRow(u"error:L|l-gone-used"), nullptr);
}

TEST_F(ListWindowTest, ArrowKeysSkipHeaders) {
  Key(vk::kUp);
  EXPECT_EQ(Selected(), "L|l-shared") << "Up with nothing selected takes the first selectable row";
  Key(vk::kDown);
  EXPECT_EQ(Selected(), "L|l-gone-used");
  Key(vk::kDown);
  EXPECT_EQ(Selected(), "R|r-free") << "header R is skipped";
  Key(vk::kDown);
  Key(vk::kDown);
  EXPECT_EQ(Selected(), "O|o-invited") << "headers Q and O are skipped";
  Key(vk::kDown);
  EXPECT_EQ(Selected(), "O|o-invited") << "Down on the last keeps it";
  EXPECT_EQ(Utf8(controller_.selected_id), "O|o-invited");
  Key(vk::kAdd);
  Key(vk::kOemMinus);
  EXPECT_EQ(controller_.calls, (std::vector<std::string>{"PostCommand 36868", "PostCommand 36869"}));

  // The selection comes back by id after a rebuild.
  list_.Rebuild();
  EXPECT_EQ(Selected(), "O|o-invited");
  // A click on the filler clears it.
  list_.GetLastRow()->Window().SendMessage(msg::kLButtonDown, 0, 0);
  EXPECT_EQ(Selected(), "");
}

TEST_F(ListWindowTest, ThreeWheelLinesScrollOneStep) {
  window_.SetSize({500, 150});
  Pump();
  ASSERT_GT(window_.GetContentSize().cy, 150);
  const WPARAM notch_down = static_cast<WPARAM>(static_cast<uint16_t>(-120)) << 16;
  window_.SendMessage(msg::kMouseWheel, notch_down, 0);
  EXPECT_EQ(window_.GetScrollPosition().y, 30);
  window_.SetWheelScrollLines(9);
  window_.SendMessage(msg::kMouseWheel, notch_down, 0);
  EXPECT_EQ(window_.GetScrollPosition().y, 120);
  window_.SendMessage(msg::kMouseWheel, static_cast<WPARAM>(120) << 16, 0);
  EXPECT_EQ(window_.GetScrollPosition().y, 30);
  // Keys the list handles never scroll the window by themselves.
  Key(vk::kHome);
  EXPECT_EQ(window_.GetScrollPosition().y, 0);
  // A notch over a row, which the mouse is over, scrolls the list too.
  list_.FindRow(u"L")->Window().SendMessage(msg::kMouseWheel, notch_down, 0);
  EXPECT_EQ(window_.GetScrollPosition().y, 90);
  Key(vk::kEnd);
  EXPECT_EQ(window_.GetScrollPosition().y, window_.GetContentSize().cy - window_.GetPage().cy);
}

TEST_F(ListWindowTest, ScrollBarsShowWhatDoesNotFit) {
  CListScrollBar& bar = window_.VerticalBar();
  EXPECT_FALSE(bar.IsWindowVisible()) << "the rows fit";
  EXPECT_FALSE(window_.HorizontalBar().IsWindowVisible());
  window_.SetSize({500, 150});
  Pump();
  const int content = window_.GetContentSize().cy;
  ASSERT_GT(content, 300);
  EXPECT_TRUE(bar.IsWindowVisible());
  EXPECT_FALSE(window_.HorizontalBar().IsWindowVisible()) << "the rows take the width the bar leaves";
  EXPECT_EQ(window_.GetViewSize(), (CSize{500 - CListScrollBar::kThickness, 150}));
  EXPECT_EQ(list_.FindRow(u"L")->GetSize().cx, 500 - CListScrollBar::kThickness);
  EXPECT_EQ(bar.GetClientRect().Height(), 150);
  EXPECT_EQ(window_.GetPage().cy, 150);
  Wnd* plate = nullptr;
  for (Wnd* child : window_.Children()) {
    if (child != &bar && child != &window_.HorizontalBar()) plate = child;
  }
  ASSERT_TRUE(plate);
  auto plate_top = [&] { return plate->GetWindowRect().top; };

  // A press on the track below the thumb pages down; a line message moves
  // one 30-pixel step.
  ThumbSpan thumb = bar.Thumb();
  EXPECT_EQ(thumb, ThumbOf(ScrollAxis{150, 0, content - 1}, content, 150));
  bar.SendMessage(msg::kLButtonDown, 0, PointToLParam({8, thumb.start + thumb.length + 2}));
  EXPECT_EQ(window_.GetScrollPosition().y, 150);
  window_.SendMessage(kVScrollMessage, scroll_code::kLineDown, 0);
  EXPECT_EQ(window_.GetScrollPosition().y, 180);
  EXPECT_EQ(plate_top(), -180) << "the plate moves with the position";

  // Dragging the thumb scrolls as it goes and stays where it is let go.
  thumb = bar.Thumb();
  const int grab = thumb.start + thumb.length / 2;
  bar.SendMessage(msg::kLButtonDown, 0, PointToLParam({8, grab}));
  EXPECT_TRUE(bar.Dragging());
  bar.SendMessage(msg::kMouseMove, 0, PointToLParam({8, grab + 20}));
  const int dragged = PositionForThumb(ScrollAxis{150, 180, content - 1}, content, 150, thumb.start + 20);
  EXPECT_GT(dragged, 180);
  EXPECT_EQ(window_.GetScrollPosition().y, dragged);
  EXPECT_EQ(bar.Thumb().start, thumb.start + 20);
  bar.SendMessage(msg::kLButtonUp, 0, PointToLParam({8, grab + 1000}));
  EXPECT_FALSE(bar.Dragging());
  EXPECT_EQ(window_.GetScrollPosition().y, content - 150) << "let go beyond the end: at the end";
  EXPECT_EQ(plate_top(), -(content - 150));

  // Three wheel lines scroll one step on a shown bar too.
  window_.SendMessage(msg::kMouseWheel, static_cast<WPARAM>(120) << 16, 0);
  EXPECT_EQ(window_.GetScrollPosition().y, content - 180);
  Pump();
  const auto image = frame_.PrintToImage();
  thumb = bar.Thumb();
  const Point on_thumb{10 + 500 - CListScrollBar::kThickness / 2, 10 + thumb.start + thumb.length / 2};
  EXPECT_TRUE(platform::ui::testing::Near(image->PixelAt(on_thumb.x, on_thumb.y), 0xC1C1C1, 8));
  const Point on_track{on_thumb.x, thumb.start > 20 ? 10 + 5 : 10 + 145};
  EXPECT_TRUE(platform::ui::testing::Near(image->PixelAt(on_track.x, on_track.y), 0xF0F0F0, 8));
  Screenshot("device-list-scroll-bar");

  // When all fits again, the bar goes and the contents scroll back.
  window_.SetSize({500, 620});
  Pump();
  EXPECT_FALSE(bar.IsWindowVisible());
  EXPECT_EQ(window_.GetScrollPosition().y, 0);
  EXPECT_EQ(plate_top(), 0);
  EXPECT_EQ(list_.FindRow(u"L")->GetSize().cx, 500);
}

// Rows that a change shifts while out of sight keep their windows where
// they were until scrolling or a taller view shows them; nothing on screen
// differs.
TEST_F(ListWindowTest, RowsOutOfSightMoveWhenTheyComeIntoSight) {
  window_.SetSize({500, 150});
  Pump();
  IItem* first = list_.FindRow(u"L");
  ASSERT_TRUE(first);
  auto* plate = dynamic_cast<CBasePlate*>(first->Window().GetParent());
  ASSERT_TRUE(plate);
  auto placed_in_view = [&] {
    const int top = window_.GetScrollPosition().y;
    std::string wrong;
    for (const DeviceInfoPtr& info : list_.GetInfos()) {
      IItem* row = list_.FindRow(info->GetId());
      const int y = row->GetPosition().y;
      if (y + row->GetSize().cy <= top || y >= top + window_.GetViewSize().cy) continue;
      if (row->Window().GetWindowRect().top != y) wrong += Utf8(info->GetId()) + " ";
    }
    return wrong;
  };

  // An error row above the first device pushes every row below it down.
  controller_.model.AddError(u"L|l-shared", u"", u"The device could not be shared.");
  list_.Rebuild();
  EXPECT_GT(plate->DeferredCount(), 0u) << "the rows far below wait";
  EXPECT_EQ(placed_in_view(), "");

  // Scrolled to the end, the last rows are where the layout put them.
  Key(vk::kEnd);
  ASSERT_GT(window_.GetScrollPosition().y, 0);
  EXPECT_EQ(placed_in_view(), "");
  Pump();
  IItem* last = list_.FindRow(u"O|o-invited");
  IItem* header = list_.FindRow(u"O");
  ASSERT_TRUE(last && header);
  const int scroll = window_.GetScrollPosition().y;
  const auto image = frame_.PrintToImage();
  const int header_y = 10 + header->GetPosition().y - scroll + header->GetSize().cy / 2;
  if (header_y > 10) {
    EXPECT_TRUE(platform::ui::testing::Near(image->PixelAt(10 + 300, header_y), 0xDCDCDC, 8)) << "the header O";
  }
  const int device_y = 10 + last->GetPosition().y - scroll + 6;
  EXPECT_TRUE(platform::ui::testing::Near(image->PixelAt(10 + 300, device_y), 0xFFFFFF, 8)) << "its device";

  // A view that shows everything places every row.
  window_.SetSize({500, 620});
  EXPECT_EQ(plate->DeferredCount(), 0u);
  EXPECT_EQ(placed_in_view(), "");
}

TEST_F(ListWindowTest, RowBaseMovesOnlyOnChangesAndSelectsOnClicks) {
  struct CountingRow : CItemEmpty {
    CountingRow() : CItemEmpty({50, 20}) {}
    int moves = 0;
    LRESULT WindowProc(unsigned message, WPARAM w, LPARAM l) override {
      if (message == msg::kWindowPosChanged) ++moves;
      return CItemEmpty::WindowProc(message, w, l);
    }
  };
  struct CountingLayout : CHLayout {
    int sizings = 0;
    void SetSize(CSize size) override {
      ++sizings;
      CHLayout::SetSize(size);
    }
  };
  struct CountingColumn : CVLayout {
    int layouts = 0;
    void Layout() override {
      ++layouts;
      CVLayout::Layout();
    }
  };
  // The layouts let go of the row before it dies.
  CountingRow row;
  CountingLayout inner;
  CountingColumn column;
  inner.AddFixedSpacer({80, 10});
  ASSERT_TRUE(row.CreateItemWindow(&frame_));
  EXPECT_EQ(row.GetId(), u"") << "a row without a record";

  row.SetLayout(&inner);
  EXPECT_EQ(row.GetSize(), (CSize{80, 20})) << "grows to what its layout needs, never shrinks";
  EXPECT_EQ(inner.sizings, 1);
  const int moves = row.moves;
  row.SetSize({80, 20});
  row.SetPosition({0, 0});
  EXPECT_EQ(row.moves, moves) << "the same size and position move nothing";
  EXPECT_EQ(inner.sizings, 1) << "nor size the layout";
  row.SetPosition({5, 7});
  EXPECT_EQ(row.moves, moves + 1);
  EXPECT_EQ(row.GetWindowRect().top, 7);

  column.AddItem(&row, false);
  column.layouts = 0;
  row.SetVisible(false);
  EXPECT_FALSE(row.IsWindowVisible());
  EXPECT_EQ(column.layouts, 1) << "hiding tells the layout, so that the rows below move up";
  row.SetVisible(false);
  EXPECT_EQ(column.layouts, 1);

  row.SendMessage(msg::kLButtonDown, 0, 0);
  EXPECT_EQ(list_.GetSelectedItem(), nullptr) << "a row without a list ignores clicks";
  row.SetOwnerList(&list_);
  row.SendMessage(msg::kLButtonDown, 0, 0);
  EXPECT_EQ(list_.GetSelectedItem(), &row);
  list_.GetLastRow()->Window().SendMessage(msg::kRButtonDown, 0, 0);
  EXPECT_EQ(list_.GetSelectedItem(), nullptr) << "a right click on the filler clears the selection";

  // A selection whose id vanished is forgotten by the controller too.
  controller_.selected_id = u"R|r-free";
  list_.Rebuild();
  EXPECT_EQ(Selected(), "R|r-free");
  auto tree = controller_.model.LockNodeTree();
  tree->RemoveNode(u"R");
  controller_.model.StoreNodeTree(tree);
  list_.Rebuild();
  EXPECT_EQ(Selected(), "");
  EXPECT_EQ(Utf8(controller_.selected_id), "");

  // The list never sizes its rows below what they need.
  list_.SetSize({100, 50});
  const Rect plate = list_.FindRow(u"L")->Window().GetParent()->GetClientRect();
  EXPECT_GE(plate.Width(), 100);
  EXPECT_EQ(plate.Height(), window_.GetContentSize().cy);
  EXPECT_GT(plate.Height(), 50);
}

// A node's menu opens by a real right click on its header row, which it
// selects, and from the keys on the list for the selected row.
TEST_F(ListWindowTest, RightClickAndKeysOpenTheHeaderMenu) {
  platform::ui::testing::VirtualInput input;
  const struct {
    const char* node;
    const char* menu;
  } kCases[] = {{"R", "ShowPopupMenu 343"}, {"Q", "ShowPopupMenu 412"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.node);
    IItem* header = list_.FindRow(Core::Tools::Utf8StringToUtf16(c.node));
    ASSERT_TRUE(header);
    controller_.calls.clear();
    input.MoveTo(header->Window(), {header->Window().GetClientRect().Width() / 2, 5});
    input.RightClick();
    ASSERT_TRUE(MessageLoop::PumpUntil([&] { return !controller_.calls.empty() && controller_.calls.back() == c.menu; }, 5s));
    EXPECT_EQ(Selected(), c.node);
  }
  // What the window layer sends the focused list for Shift+F10.
  list_.SelectItem(list_.FindRow(u"R"));
  controller_.calls.clear();
  window_.SendMessage(msg::kContextMenu, window_.Handle(), msg::kContextMenuFromKeys);
  ASSERT_FALSE(controller_.calls.empty());
  EXPECT_EQ(controller_.calls.back(), "ShowPopupMenu 343");
}

TEST_P(ListWindowTestAtScale, HeaderRowFoldsChatsAndRenames) {
  auto* header = dynamic_cast<CItemHeader*>(list_.FindRow(u"R"));
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->ChatButton().IsVisible()) << "an online node of the own account";
  EXPECT_FALSE(dynamic_cast<CItemHeader*>(list_.FindRow(u"L"))->ChatButton().IsVisible());
  EXPECT_FALSE(dynamic_cast<CItemHeader*>(list_.FindRow(u"O"))->ChatButton().IsVisible());
  EXPECT_FALSE(dynamic_cast<CItemHeader*>(list_.FindRow(u"Q"))->FoldButton().IsEnable()) << "no devices";

  auto* local = dynamic_cast<CItemHeader*>(list_.FindRow(u"L"));
  local->Window().SendMessage(msg::kCommand, CommandWParam(CItemHeader::kFoldButtonId, 0), 0);
  EXPECT_EQ(Rows(), "L R R|r-free R|r-used Q O O|o-invited") << "the folded node shows its header only";
  EXPECT_EQ(list_.FindRow(u"L"), local);
  local->Window().SendMessage(msg::kLButtonDblClk, 0, 0);
  EXPECT_EQ(Rows(), "L L|l-shared L|l-gone-used R R|r-free R|r-used Q O O|o-invited");

  header->Window().SendMessage(msg::kCommand, CommandWParam(CItemHeader::kChatButtonId, 0), 0);
  EXPECT_EQ(controller_.calls.back(), "ChatOpenToNode R");

  list_.SelectItem(header);
  Key(vk::kApps);
  EXPECT_EQ(controller_.calls.back(), "ShowPopupMenu 343");
  list_.SelectItem(list_.FindRow(u"Q"));
  Key(vk::kApps);
  EXPECT_EQ(controller_.calls.back(), "ShowPopupMenu 412") << "an offline node of the own account";
  list_.SelectItem(header);
  Key(vk::kF2);
  ASSERT_TRUE(header->IsEditing());
  EXPECT_FALSE(header->ChatButton().IsVisible()) << "no chat button while renaming";
  EXPECT_EQ(Utf8(header->RenameEdit().GetText()), "desk");
  header->RenameEdit().SetText(u"new desk");
  header->EndEdit();
  EXPECT_EQ(controller_.calls.back(), "ApplyEditedName changed R 1 new desk");
  EXPECT_TRUE(header->ChatButton().IsVisible());
  header->BeginEdit();
  header->EndEdit();
  EXPECT_EQ(controller_.calls.back(), "ApplyEditedName unchanged R 1 desk");
  Pump();
  Screenshot(AtThisScale("row-headers"));
}

// The keys typed into the rename box take the way a key pressed in it
// takes: Enter ends the rename with the typed name, Escape with the old.
TEST_F(ListWindowTest, EnterAndEscapeEndTheRename) {
  auto* header = dynamic_cast<CItemHeader*>(list_.FindRow(u"R"));
  ASSERT_TRUE(header);
  struct Case {
    unsigned key;
    const char* call;
  } const kCases[] = {{vk::kReturn, "ApplyEditedName changed R 1 new desk"},
                      {vk::kEscape, "ApplyEditedName unchanged R 1 desk"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.call);
    list_.SelectItem(header);
    Key(vk::kF2);
    ASSERT_TRUE(header->IsEditing());
    header->RenameEdit().SetText(u"new desk");
    controller_.calls.clear();
    EXPECT_TRUE(header->RenameEdit().OfferKeyDown(c.key)) << "the row takes the key";
    EXPECT_FALSE(header->IsEditing());
    EXPECT_FALSE(header->RenameEdit().IsWindowVisible());
    EXPECT_EQ(controller_.calls, (std::vector<std::string>{c.call}));
  }
}

TEST_F(ListWindowTest, NothingToShowIsTheEmptyState) {
  controller_.model.ResetNodes();
  list_.Rebuild();
  EXPECT_EQ(Rows(), "");
  ASSERT_TRUE(dynamic_cast<CItemEmptyState*>(list_.GetLastRow()));
  EXPECT_EQ(list_.GetLastRow()->GetSize().cy, window_.GetClientRect().Height()) << "stretched over the window";
  ASSERT_TRUE(controller_.tasks->TryBeginModal());
  list_.GetLastRow()->Window().SendMessage(msg::kCommand, CommandWParam(CItemEmptyState::kShareButtonId, 0), 0);
  EXPECT_TRUE(controller_.calls.empty()) << "another modal window holds the modal state";
  controller_.tasks->EndModal();
  list_.GetLastRow()->Window().SendMessage(msg::kCommand, CommandWParam(CItemEmptyState::kShareButtonId, 0), 0);
  EXPECT_EQ(controller_.calls, (std::vector<std::string>{"RunShareDialog"}));
  Pump();
  Screenshot("row-empty-state");
}

TEST_F(ListWindowTest, ShareDialogChoiceOfDevices) {
  CListScrollWindow window;
  window.SetRect({10, 10, 510, 630});
  ASSERT_TRUE(window.Create(&frame_));
  window_.ShowWindow(false);
  CListDevices choice(1, 0xFFFFFF);
  window.SetList(&choice);
  choice.Attach(&controller_, "ShareDialogDevices");
  EXPECT_EQ(Rows(choice), "L L|l-gone-used") << "the local node's multi-client devices";
  auto* row = dynamic_cast<CItemSelectDevice*>(choice.FindRow(u"L|l-gone-used"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->GetBkColor(), 0xFFFFFFu);
  choice.SelectItem(row);
  EXPECT_EQ(row->GetBkColor(), 0xFFF3E7u) << "a selected choice is highlighted";
  EXPECT_TRUE(controller_.selected_id.empty()) << "the share dialog's list does not tell the controller";
  Pump();
  Screenshot("row-select-device");
  controller_.model.ResetNodes();
  choice.Rebuild();
  ASSERT_TRUE(dynamic_cast<CItemEmptyShare*>(choice.GetLastRow()));
  Pump();
  Screenshot("row-empty-share");
  choice.DetachModel();
}

// Model changes reported on another thread wait in the window thread's
// queue; a list that has gone before they run leaves them nothing to do.
TEST_F(ListWindowTest, ChangesQueuedForAListThatHasGoneFindNothing) {
  CListScrollWindow window;
  window.SetRect({10, 10, 510, 630});
  ASSERT_TRUE(window.Create(&frame_));
  auto doomed = std::make_unique<CListDevices>(0, 0xFFFFFF);
  window.SetList(doomed.get());
  doomed->Attach(&controller_, "Doomed");
  std::thread([this] {
    controller_.model.NotifyActionChanged(u"L|l-shared");
    controller_.model.NotifyDeviceChanged(u"L|l-shared");
  }).join();
  window.SetList(nullptr);
  doomed.reset();
  EXPECT_TRUE(controller_.tasks->ProcessTasks(1)) << "the action change was queued";
  EXPECT_TRUE(controller_.tasks->ProcessTasks(1)) << "the device change was queued";
  EXPECT_EQ(Rows(), "L L|l-shared L|l-gone-used R R|r-free R|r-used Q O O|o-invited") << "the other list is untouched";
}

}  // namespace
}  // namespace tarvo::gui
