/*
 * Stacks a banner panel, the device list and an offline-nodes strip in one page. Creation makes
 * the children in OnCreate, and LayoutPage then divides the height among those that are visible;
 * it runs again after a resize, a refresh or a notification message. Show and Hide form a pair:
 * the first registers a banner callback with the host and shows the menu panel, the second undoes
 * both. Showing, refreshing and the info and error texts use the children unchecked, so the window
 * must be created first.
 */
#include "gui/windows/view/DevicesPage.h"

#include <algorithm>

#include "common/Core/Logging.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/view/IMultipageContainer.h"

namespace ui = platform::ui;

namespace {
constexpr char kBannersChanged[] = "BannersChanged";
constexpr char kDevicesListKey[] = "CListDevices";
}  // namespace

CDevicesPage::CDevicesPage(IPagesHost& host)
    : host_(host), offline_(&host.OfflineNodes(), host.CommandTarget()) {}

CDevicesPage::~CDevicesPage() {
  // The list's rows are windows inside the scroll window: the list goes
  // first.
  list_.reset();
  scroll_.reset();
}

bool CDevicesPage::CreatePage(ui::Wnd* parent) {
  return Create(parent, {0, 0, 0, 0}, ui::style::kChild, u"DevicesPage", 0);
}

bool CDevicesPage::OnCreate() {
  // Shared ownership lets the callback made in Show hold a weak pointer to the panel.
  banners_ = std::make_shared<CBannersPanel>(&host_.Banners(), host_.Shell());
  if (!banners_->Create({0, 0}, size_.cx, this)) return false;
  offline_.SetVisible(false);
  if (!offline_.Create(this)) return false;
  list_ = std::make_unique<tarvo::gui::CListDevices>(0, kListBackground);
  scroll_ = std::make_unique<tarvo::gui::CListScrollWindow>();
  if (!scroll_->Create(this)) return false;
  scroll_->SetList(list_.get());
  list_->Attach(&host_.Lists(), kDevicesListKey);
  // Places the children by a size that may have been set before they existed.
  LayoutPage();
  return true;
}

void CDevicesPage::Show() {
  ShowWindow(true);
  SetMenuPanelVisible(true);
  // A mode the container holds for this page is applied on showing, which may start an edit or
  // rebuild the list.
  if (container) SetPageMode(container->GetPageMode(kDevicesPage));
  banners_->ReloadBanners();
  // The host keeps the callback until Hide removes it. Holding the panel weakly, the callback does
  // nothing once the panel is gone and does not keep it alive.
  std::weak_ptr<CBannersPanel> banners = banners_;
  host_.AddCallback(kBannersChanged, kBannersKey, [banners] {
    if (const auto panel = banners.lock()) panel->ReloadBanners();
  });
}

void CDevicesPage::Hide() {
  host_.RemoveCallback(kBannersChanged, kBannersKey);
  SetMenuPanelVisible(false);
  ShowWindow(false);
}

void CDevicesPage::Refresh() {
  list_->CreateListFromModel();
  banners_->ReloadBanners();
  // Comes before LayoutPage, which gives the strip room only if it is visible by then.
  offline_.UpdateState();
  LayoutPage();
}

void CDevicesPage::SetPageMode(int mode) {
  TARVO_LOGGER(logger);
  logger.Debug("prev_mode = %d, new mode = %d", mode_, mode);
  mode_ = mode;
  if (mode == kModeEditSelected) list_->EditSelected();
  if (mode == kModeRebuild) list_->CreateListFromModel();
}

void CDevicesPage::SetSize(ui::Size size) {
  if (Exists() && GetClientRect().GetSize() != size) {
    SetWindowPos(nullptr, 0, 0, size.cx, size.cy,
                 ui::swp::kNoMove | ui::swp::kNoZOrder | ui::swp::kNoCopyBits | ui::swp::kNoOwnerZOrder);
  }
  size_ = size;
  LayoutPage();
}

void CDevicesPage::ShowInfo(const std::u16string& text) { banners_->ShowInfo(text); }

void CDevicesPage::ShowError(const std::u16string& text) { banners_->ShowError(text); }

void CDevicesPage::LayoutPage() {
  // Before the scroll window is made there is nothing to place; SetSize has then only kept the
  // size.
  if (!scroll_) return;
  int top = 0;
  int bottom = size_.cy;
  if (banners_ && banners_->IsWindowVisible()) {
    // With the top at 0, the panel's bottom edge equals its height and is where the list starts.
    banners_->SetTop(0);
    top = banners_->GetBottom();
  }
  // The offline-nodes strip, when it shows itself, gets its own room under
  // the list instead of covering the list's first rows.
  if (offline_.IsWindowVisible()) {
    bottom -= offline_.GetWindowRect().Height();
    offline_.SetTop(bottom);
    offline_.SetWidth(size_.cx);
  }
  scroll_->SetPosition({0, top});
  // On a page 600 high with banners of 50 and a strip of 30, the strip sits at 570 and the list
  // gets 570 - 50 = 520 from 50 down. On a page 40 high the difference is 10 - 50, so the height
  // is held at 0.
  scroll_->SetSize({size_.cx, std::max(0, bottom - top)});
  // Set for hidden banners too, so they already have the page's width when they appear.
  if (banners_) banners_->SetWidth(size_.cx);
}

void CDevicesPage::OnPaint(ui::Canvas& canvas) { canvas.FillRect(GetClientRect(), kGapColor); }

ui::LRESULT CDevicesPage::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  if (message == ui::msg::kCreate) {
    if (Wnd::WindowProc(message, w, l) == -1) return -1;
    return OnCreate() ? 0 : -1;
  }
  if (message == ui::msg::kSetFocus) {
    if (scroll_) scroll_->SetFocus();
    return 0;
  }
  if (message == ui::msg::kMouseWheel) {
    // The focus goes to the list first, then the base class handles the wheel message.
    if (scroll_) scroll_->SetFocus();
    return Wnd::WindowProc(message, w, l);
  }
  if (message == UWM_NOTIFICATION_CHANGED) {
    // Only the positions are worked out again; the list and the banners are not reloaded.
    LayoutPage();
    return 0;
  }
  return Wnd::WindowProc(message, w, l);
}
