#pragma once

#include "gui/windows/view/IPage.h"
#include "platform/ui/canvas/Color.h"

// What most pages share: a solid background, a create-children /
// lay-out-children / draw-content skeleton, and a focus model that gives
// the focus back to the child that had it when the user returns from
// another program. Window thread only.
class CBasePage : public IPage {
 public:
  void Show() override;
  void Hide() override;
  void LoadParams(const tarvo::CVariantsMap&) override {}
  void SaveParams(tarvo::CVariantsMap&) override {}
  void SetParam(const std::string&, const tarvo::CVariantsMap::Value&) override {}
  bool GetParam(const std::string&, tarvo::CVariantsMap::Value&) override { return false; }
  // Resizes the window when its client size differs, then lays out and
  // repaints; the size is kept also before the window exists.
  void SetSize(platform::ui::Size size) override;
  void ShowInfo(const std::u16string&) override {}
  void ShowError(const std::u16string&) override {}
  void SetPageMode(int) override {}
  int GetPageMode() override { return -1; }

  void SetBackgroundColor(platform::ui::ColorRef color);
  platform::ui::ColorRef GetBackgroundColor() const { return background_; }
  platform::ui::Size GetSize() const { return size_; }
  // The child that gets the focus back, or null.
  platform::ui::Wnd* FocusChild() const { return platform::ui::Wnd::FromHandle(focus_child_); }

 protected:
  // The page's window: a hidden child of `parent` at (0, 0) with the
  // page's size, control id 0.
  bool CreatePageWindow(platform::ui::Wnd* parent, std::u16string_view name);
  virtual void CreateChildren() {}
  virtual void LayoutChildren() {}
  virtual void DrawContent(platform::ui::Canvas&) {}

  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

  platform::ui::Size size_;

 private:
  void ChildChangeFocusHandler(platform::ui::WindowHandle child, bool gained);
  void SetFocusHandler();

  platform::ui::ColorRef background_ = 0xF1F1F1;
  platform::ui::WindowHandle focus_child_ = 0;
};
