/*
 * Supplies the window handling that pages share. Messages enter through WindowProc, which turns
 * creation into CreateChildren and focus messages into the two focus handlers; SetSize leads to
 * LayoutChildren and painting to DrawContent. Derived pages fill in those hooks. The last focused
 * child is remembered as a handle and gets the focus whenever the page receives it.
 */
#include "gui/windows/view/BasePage.h"

#include "gui/windows/WindowMessages.h"
#include "gui/windows/view/IMultipageContainer.h"
#include "gui/windows/widgets/MenuPanel.h"

namespace ui = platform::ui;

void IPage::SetPosition(ui::Point at) {
  if (Exists()) {
    SetWindowPos(nullptr, at.x, at.y, 0, 0,
                 ui::swp::kNoSize | ui::swp::kNoZOrder | ui::swp::kNoCopyBits | ui::swp::kNoOwnerZOrder);
  }
}

void IPage::SetMenuPanelVisible(bool visible) {
  if (!container) return;
  if (const auto panel = container->GetMenuPanel()) panel->SetVisible(visible);
}

bool CBasePage::CreatePageWindow(ui::Wnd* parent, std::u16string_view name) {
  // Uses the size from an earlier SetSize, or the initial one if none came.
  return Create(parent, {0, 0, size_.cx, size_.cy}, ui::style::kChild, name, 0);
}

void CBasePage::Show() { ShowWindow(true); }

void CBasePage::Hide() { ShowWindow(false); }

void CBasePage::SetSize(ui::Size size) {
  if (Exists() && GetClientRect().GetSize() != size) {
    SetWindowPos(nullptr, 0, 0, size.cx, size.cy,
                 ui::swp::kNoMove | ui::swp::kNoZOrder | ui::swp::kNoCopyBits | ui::swp::kNoOwnerZOrder);
  }
  size_ = size;
  // Also runs before the window exists, so overrides must cope with children that are not made
  // yet.
  LayoutChildren();
  if (Exists()) Invalidate();
}

void CBasePage::SetBackgroundColor(ui::ColorRef color) {
  background_ = color;
  if (Exists()) Invalidate();
}

ui::LRESULT CBasePage::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  if (message == ui::msg::kCreate) {
    if (Wnd::WindowProc(message, w, l) == -1) return -1;
    // Returns no result, so a child that fails to be created does not stop the page.
    CreateChildren();
    return 0;
  }
  if (message == ui::msg::kSetFocus) {
    SetFocusHandler();
    return 0;
  }
  if (message == UWM_NOTIFY_CHANGE_FOCUS) {
    // The child's handle comes in l, and a nonzero w means it gained the focus.
    ChildChangeFocusHandler(static_cast<ui::WindowHandle>(l), w != 0);
    return 0;
  }
  return Wnd::WindowProc(message, w, l);
}

void CBasePage::OnPaint(ui::Canvas& canvas) {
  canvas.FillRect(GetClientRect(), background_);
  DrawContent(canvas);
}

void CBasePage::ChildChangeFocusHandler(ui::WindowHandle child, bool gained) {
  if (gained) {
    focus_child_ = child;
    return;
  }
  // The focus went to another window of the program: the user moved it, so
  // it is not pulled back. Gone to another program: it comes back later.
  if (ui::Wnd::GetFocus()) focus_child_ = 0;
}

void CBasePage::SetFocusHandler() {
  // With no child remembered, or none found for the handle, nothing is focused.
  if (ui::Wnd* child = FocusChild()) child->SetFocus();
}
