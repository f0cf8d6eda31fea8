#pragma once

#include <memory>
#include <string>

#include "gui/windows/elements/ImageElement.h"
#include "gui/windows/elements/TextLabel.h"
#include "gui/windows/layouts/BoxLayout.h"
#include "gui/windows/widgets/Hyperlink.h"
#include "platform/ui/window/Menu.h"
#include "platform/ui/window/Wnd.h"

// How many nodes and devices the device list shows under a filter, and how
// many there are.
struct SNodeDeviceCounts {
  int shown_nodes = 0;
  int shown_devices = 0;
  int all_nodes = 0;
  int all_devices = 0;
};

// What the filter panel reads: the application's device filter (1 all, 2
// USB, 3 serial, 4 connected to this computer) and the model's counts.
// Window thread.
class IFilterSource {
 public:
  virtual int GetViewDevFilter() = 0;
  virtual SNodeDeviceCounts CountNodesAndDevices(int filter) = 0;

 protected:
  virtual ~IFilterSource() = default;
};

// Commands of the controller's view actions.
inline constexpr unsigned kCmdViewAll = 36882;
inline constexpr unsigned kCmdViewUsb = 36883;
inline constexpr unsigned kCmdViewSerial = 36884;
inline constexpr unsigned kCmdViewOnlyConnected = 36885;
inline constexpr unsigned kCmdShowAll = 32839;

// The button of the filter strip: the filter's title with a chevron, and
// the counts it shows, with a "Show all" link while something is hidden.
// A click posts UWM_FILTER_BTN_CLICK to the parent. Window thread only.
class FilterButton2 : public platform::ui::Wnd {
 public:
  static constexpr int kLinkId = 101;

  FilterButton2();
  // The main window receives the link's command; not owned.
  void SetCommandTarget(platform::ui::Wnd* target) { command_target_ = target; }
  bool Create(platform::ui::Wnd* parent, int id);
  void SetController(IFilterSource* source);
  // Refreshes title, summary, link and size from the source.
  void UpdateText();
  // Builds the labels, image and layout; creation runs it.
  void InitContent();

  const std::u16string& Title() const { return title_.GetDisplayText(); }
  const std::u16string& Summary() const { return summary_.GetDisplayText(); }
  bool IsLinkShown() { return link_.IsVisible(); }
  CSize ComputedSize() const { return computed_size_; }
  platform::ui::ColorRef Background() const { return background_; }

  // Paints background, texts and image; also what a headless test calls.
  void OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& client);

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override { OnDraw(canvas, GetClientRect()); }
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  void SetHighlight(bool highlight);

  IFilterSource* source_ = nullptr;
  platform::ui::Wnd* command_target_ = nullptr;
  CSize initial_size_;
  CSize computed_size_;
  platform::ui::ColorRef background_;
  CTextLabel title_;
  CTextLabel summary_;
  CImageElement image_;
  CHyperlink link_;
  std::unique_ptr<CVLayout> root_;
  bool tracking_ = false;
  bool pressed_ = false;
};

// The coloured strip above the device list: the filter button, and the
// menu of the four filters it opens. Window thread only.
class FilterPanel : public platform::ui::Wnd {
 public:
  FilterPanel();
  // The main window receives the menu's and the link's commands; not owned.
  void SetCommandTarget(platform::ui::Wnd* target);
  bool Create(platform::ui::Wnd* parent, int id);
  void SetController(IFilterSource* source);
  void SetWidth(int width);
  void SetTop(int y);
  int GetBottom() const { return position_.y + size_.cy; }
  void UpdateFilterText() { button_.UpdateText(); }
  FilterButton2& Button() { return button_; }
  // Null before creation.
  platform::ui::Menu* FilterMenu() { return menu_.get(); }
  // Enables the four filter commands in the menu.
  bool OnCmdMsg(unsigned id, int code, platform::ui::CmdUI* ui) override;

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  bool OnEraseBackground(platform::ui::Canvas& canvas) override;

 private:
  void OpenMenu();

  bool visible_ = true;
  CPoint position_;
  CSize size_;
  FilterButton2 button_;
  std::unique_ptr<platform::ui::Menu> menu_;
  IFilterSource* source_ = nullptr;
  platform::ui::Wnd* command_target_ = nullptr;
};
