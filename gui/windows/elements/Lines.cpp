/*
 * Draws straight lines from the element's position along one axis; the thickness is scaled once,
 * in the constructor, so a later change of screen scale leaves existing lines as they are.
 */
#include "gui/windows/elements/Lines.h"

#include "gui/windows/Scaling.h"

CHLine::CHLine(platform::ui::ColorRef color) : thickness_(ScaleY(1)), color_(color) {}

void CHLine::Draw(platform::ui::Canvas& canvas) {
  if (visible_) {
    canvas.Line(position_, {position_.x + length_, position_.y}, color_, thickness_);
  }
}

// Both lines take their thickness from the vertical factor.
CVLine::CVLine(platform::ui::ColorRef color) : thickness_(ScaleY(1)), color_(color) {}

void CVLine::Draw(platform::ui::Canvas& canvas) {
  if (visible_) {
    canvas.Line(position_, {position_.x, position_.y + height_}, color_, thickness_);
  }
}
