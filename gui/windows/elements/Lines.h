#pragma once

#include "gui/windows/elements/Element.h"
#include "platform/ui/canvas/Color.h"

// A horizontal line at the top edge of its rectangle, one scaled pixel thick.
class CHLine : public CElement {
 public:
  explicit CHLine(platform::ui::ColorRef color = 0);
  void SetColor(platform::ui::ColorRef color) { color_ = color; }
  // Takes the width as the length; the thickness stays.
  void SetSize(CSize size) override { length_ = size.cx; }
  CSize GetSize() override { return {length_, thickness_}; }
  CSize GetMinSize() override { return {0, thickness_}; }
  void Draw(platform::ui::Canvas& canvas) override;

 private:
  int length_ = 0;
  int thickness_;
  platform::ui::ColorRef color_;
};

// The vertical twin, at the left edge of its rectangle.
class CVLine : public CElement {
 public:
  explicit CVLine(platform::ui::ColorRef color = 0);
  void SetColor(platform::ui::ColorRef color) { color_ = color; }
  void SetSize(CSize size) override { height_ = size.cy; }
  CSize GetSize() override { return {thickness_, height_}; }
  CSize GetMinSize() override { return {thickness_, 0}; }
  void Draw(platform::ui::Canvas& canvas) override;

 private:
  int height_ = 0;
  int thickness_;
  platform::ui::ColorRef color_;
};
