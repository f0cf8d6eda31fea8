#pragma once

#include <functional>

#include "gui/windows/layouts/LayoutItem.h"
#include "gui/windows/list/ListScrollBar.h"
#include "gui/windows/list/ScrollAxis.h"
#include "platform/ui/window/Wnd.h"

// The window a list of rows is shown in: it knows the content size, scrolls
// the list's plate (its child) by moving it, shows a scroll bar on each
// axis whose content does not fit, and offers keys to the list first.
// Window thread only.
namespace tarvo::gui {

class IList;

class CListScrollWindow : public platform::ui::Wnd, public ILayoutItem {
 public:
  // Line step of the scroll bars and keys, at 96 DPI.
  static constexpr int kLineStep = 30;
  // Private message that runs the deferred callback.
  static constexpr unsigned kRunCallback = platform::ui::msg::kApp + 1;

  CListScrollWindow();
  ~CListScrollWindow() override;

  bool Create(platform::ui::Wnd* parent);
  void SetList(IList* list);
  IList* GetList() const { return list_; }
  void SetContentSize(CSize size);
  CSize GetContentSize() const { return content_; }
  CPoint GetScrollPosition() const { return {horizontal_.pos, vertical_.pos}; }
  CSize GetPage() const { return {horizontal_.page, vertical_.page}; }
  // The client area less the scroll bars shown: what the list shows in.
  CSize GetViewSize() const { return view_; }
  CListScrollBar& VerticalBar() { return vertical_bar_; }
  CListScrollBar& HorizontalBar() { return horizontal_bar_; }
  void ScrollTo(CPoint position);
  // A positive offset moves towards the top-left.
  void ScrollBy(CPoint offset);
  // Line up (-1) or down (+1) on the vertical axis, or a page (-2, +2).
  void ScrollLines(int lines);
  void SetRect(const platform::ui::Rect& rect);
  // The system's wheel lines per notch; 3 unless a test sets it.
  void SetWheelScrollLines(int lines) { wheel_lines_ = lines; }
  // Runs later on the window thread, after the current message.
  void SetCallback(std::function<void()> callback) { callback_ = std::move(callback); }
  void Trigger();

  // ILayoutItem
  void SetPosition(CPoint position) override;
  CPoint GetPosition() override { return position_; }
  void SetSize(CSize size) override;
  CSize GetSize() override { return size_; }
  CSize GetMinSize() override { return min_size_; }
  void SetVisible(bool visible) override;
  bool IsVisible() override { return visible_; }
  void SetEnable(bool enable) override;
  bool IsEnable() override { return enabled_; }

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  void UpdateScrollBars();
  // Shows the bars the content needs at the edges and gives them the axes.
  void PlaceBars(bool vertical, bool horizontal);
  void ShowAxes();
  // The bars are made again after the list's plate, so that they lie over it.
  void CreateBars();
  void ScrollContents(int dx, int dy);
  void OnScrollMessage(bool vertical, int code);
  void TellListTheViewSize();
  bool OnKeyDown(unsigned key, unsigned repeat);
  void OnWheel(int delta);

  IList* list_ = nullptr;
  ScrollAxis horizontal_;
  ScrollAxis vertical_;
  CSize content_;
  CSize view_;
  CListScrollBar vertical_bar_{true};
  CListScrollBar horizontal_bar_{false};
  CPoint position_;
  CSize size_;
  CSize min_size_;
  bool visible_ = true;
  bool enabled_ = true;
  int wheel_lines_ = 3;
  std::function<void()> callback_;
};

}  // namespace tarvo::gui
