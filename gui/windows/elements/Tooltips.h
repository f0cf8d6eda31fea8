#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "gui/windows/layouts/LayoutItem.h"

// An element that may show a tooltip.
class IElementWithTooltip {
 public:
  // The element has a tooltip to show now.
  virtual bool HasTooltip() = 0;
  // The point, in the host window's client coordinates, lies on the element.
  virtual bool HitTest(CPoint point) = 0;
  virtual std::u16string GetTooltipText() = 0;

 protected:
  virtual ~IElementWithTooltip() = default;
};

// Serves the tooltips of several elements of one host window.
class ITooltipsGroup {
 public:
  virtual void AddElement(IElementWithTooltip* element) = 0;
  // The tool id of the element under the point that has a tooltip, or 0.
  virtual std::uintptr_t HitTest(CPoint point) = 0;
  // Empty for an unknown id.
  virtual std::u16string GetTooltipText(std::uintptr_t id) = 0;

 protected:
  virtual ~ITooltipsGroup() = default;
};

// Elements (not owned) by tool id, the element's address; where elements
// overlap, the lower address wins.
class CTooltipsGroup : public ITooltipsGroup {
 public:
  // A null element is a programming error; adding one twice keeps one entry.
  void AddElement(IElementWithTooltip* element) override;
  std::uintptr_t HitTest(CPoint point) override;
  std::u16string GetTooltipText(std::uintptr_t id) override;

 private:
  std::map<std::uintptr_t, IElementWithTooltip*> elements_;
};
