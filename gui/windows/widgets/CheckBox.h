#pragma once

#include <array>
#include <memory>
#include <string>

#include "gui/windows/Fonts.h"
#include "gui/windows/images/DrawableImage.h"
#include "gui/windows/widgets/ControlBackground.h"
#include "gui/windows/widgets/ControlItem.h"
#include "platform/ui/window/Wnd.h"

// A button window with a caption and a font of its own, placed as a layout
// item. Window thread only.
class CWCheckBox : public platform::ui::Wnd, public CControlItem {
 public:
  CWCheckBox();

  // At the stored position and size; then sized to its caption. False
  // when the window cannot be created (font and size stay as they were).
  bool Create(platform::ui::Wnd* parent, int id);
  void SetText(std::u16string text);
  const std::u16string& Text() const { return caption_; }
  void SetFont(int height, bool bold, bool italic);
  // A blank's width and height, the caption's width, and 2 pixels.
  CSize GetMinSize() override;

 protected:
  platform::ui::Size CaptionExtent() const { return font_.GetTextExtent(caption_); }

  std::u16string caption_;
  CFontX font_;
};

// The check box that draws its state as one of four pictures (checked,
// unchecked, each also disabled) with the caption to its right, and keeps
// the check state itself. The parent hears of a click (mouse, or the space
// bar) by the button-clicked command, after the state changed.
class CODCheckBox : public CWCheckBox {
 public:
  enum ImageIndex { kChecked, kUnchecked, kCheckedDisabled, kUncheckedDisabled };
  using Images = std::array<std::shared_ptr<IDrawableImage>, 4>;

  CODCheckBox();

  bool CreateWithImages(platform::ui::Wnd* parent, int id, Images images);
  bool CreateWithDefaultImages(platform::ui::Wnd* parent, int id);
  void SetTextColor(platform::ui::ColorRef color);
  // Also switches to the solid background.
  void SetBackgroundColor(platform::ui::ColorRef color);
  void SetBackgroundMode(int mode);
  // Places picture and caption and sets the size.
  void RecalcLayout();
  bool IsChecked() const { return checked_; }
  // What the check message does; repaints.
  void SetChecked(bool checked);
  // The pictures by ImageIndex, without creating the window.
  void SetImages(Images images) { images_ = std::move(images); }
  // The pictures of the table of this kind of box, by image id.
  virtual Images DefaultImages() const;
  CPoint ImagePosition() const { return image_position_; }
  CPoint CaptionPosition() const { return caption_position_; }

  // Paints the whole control; also what a headless test calls.
  void OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& client, bool focused);

 protected:
  // What a click or a released space bar does to the state.
  virtual void OnActivated();
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }
  void OnEnableChanging(bool enable) override { disabled_ = !enable; }

 private:
  void Activate();

  Images images_;
  bool checked_ = false;
  bool disabled_ = false;
  bool focused_ = false;
  bool space_held_ = false;
  bool mouse_held_ = false;
  CControlBackground background_;
  platform::ui::ColorRef caption_color_;
  CPoint image_position_{-1, -1};
  CPoint caption_position_{-1, -1};
  CSize caption_size_;
};

// The same control as a radio button: a click checks it, nothing but the
// check message unchecks it; keeping one of a group checked is the owner's
// work.
class CODRadioButton : public CODCheckBox {
 public:
  bool CreateWithImages(platform::ui::Wnd* parent, int id, Images images);
  bool CreateWithDefaultImages(platform::ui::Wnd* parent, int id);

 public:
  Images DefaultImages() const override;

 protected:
  void OnActivated() override { SetChecked(true); }
};

// The classes the pages instantiate.
class CCustomCheckbox : public CODCheckBox {};
class CCustomRadioButton : public CODRadioButton {};
