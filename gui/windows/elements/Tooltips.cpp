/*
 * Keeps elements by address and calls them on every query, so each must stay alive as long as the
 * group is queried.
 */
#include "gui/windows/elements/Tooltips.h"

#include <cassert>

void CTooltipsGroup::AddElement(IElementWithTooltip* element) {
  assert(element && "a tooltip element must not be null");
  elements_[reinterpret_cast<std::uintptr_t>(element)] = element;
}

std::uintptr_t CTooltipsGroup::HitTest(CPoint point) {
  for (auto& [id, element] : elements_) {
    if (element->HasTooltip() && element->HitTest(point)) {
      return id;
    }
  }
  // No element has this id, since a null element is refused when added.
  return 0;
}

std::u16string CTooltipsGroup::GetTooltipText(std::uintptr_t id) {
  const auto found = elements_.find(id);
  return found == elements_.end() ? std::u16string() : found->second->GetTooltipText();
}
