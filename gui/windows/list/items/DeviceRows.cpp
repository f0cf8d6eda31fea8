/*
 * Builds, fills and draws two kinds of device row. CreateChildren puts the member elements into
 * nested layouts and ends with UpdateContent, which turns the current record into texts, images
 * and colours and lays the row out again. SetInfo stores a new record and leads to the same
 * UpdateContent, so a record may arrive before or after the window exists. The shared row also
 * remembers what it last showed and skips equal updates; the choice row depends on its selected
 * state instead.
 */
#include "gui/windows/list/items/DeviceRows.h"

#include <cassert>

#include "gui/windows/Fonts.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/images/ImageCache.h"
#include "gui/windows/list/IList.h"
#include "gui/windows/list/IListController.h"
#include "gui/windows/list/items/RowTexts.h"

namespace tarvo::gui {

using namespace platform::ui;

namespace {
constexpr unsigned kDeviceIcon = 1115;
constexpr unsigned kRemoteStatusIcon = 1116;
constexpr unsigned kLocalStatusIcon = 1117;
// In both pairs the first image is for the normal and disabled button, the second for the hovered
// and pressed one.
constexpr unsigned kInvitesClosed[2] = {1118, 1119};
constexpr unsigned kInvitesOpen[2] = {1120, 1121};
constexpr unsigned kChecked = 1045;
constexpr unsigned kUnchecked = 1046;
constexpr unsigned kSerialPortIcon = 1004;

// A device row's layout: its line above the separator, full width. The
// list asks each of a thousand rows for its minimum size on every rebuild;
// every change of what the row shows reports to the box or lays it out.
std::unique_ptr<CVLayout> DeviceRowBox(std::unique_ptr<CHLayout> line, CHLine& separator) {
  auto box = std::make_unique<CVLayout>();
  box->CacheMinSize();
  box->AddFixedSpacer(ScaledSize(1, 0))->SetStretchX(1);
  // The box takes over the released line, whereas the separator is a member of the row and is
  // added with false, so the row keeps it.
  box->AddItem(line.release(), true)->SetStretchX(1);
  box->AddItem(&separator, false)->SetStretchX(1);
  return box;
}

void SetButtonImages(nembris::gui::CODImageButton& button, const unsigned (&ids)[2]) {
  CImageCache& images = GetImageCache();
  button.SetNormalImage(images.GetImage(ids[0]), false);
  button.SetDisabledImage(images.GetImage(ids[0]), false);
  button.SetHoverImage(images.GetImage(ids[1]), false);
  button.SetPressedImage(images.GetImage(ids[1]), true);
}
}  // namespace

// The window goes while the members and this class's overrides still exist; the base destructor
// would run too late for that.
CItemSharedDevice::~CItemSharedDevice() {
  if (Exists()) DestroyWindow();
}

void CItemSharedDevice::CreateChildren() {
  auto status_line = std::make_unique<CHLayout>();
  status_line->AddItem(&status_icon_, false)->SetAlignV(1)->SetStretchY(1);
  // A member rather than a fixed spacer, because UpdateContent hides it together with the status
  // icon.
  status_spacer_ = CSpacer(ScaledSize(8, 17), ScaledSize(8, 17));
  status_line->AddItem(&status_spacer_, false);
  status_line->AddItem(&status_, false)->SetAlignV(1)->SetStretchX(1)->SetStretchY(1);

  auto column = std::make_unique<CVLayout>();
  column->AddFixedSpacer(ScaledSize(0, 12));
  column->AddItem(&name_, false)->SetAlignV(1)->SetStretchX(1);
  column->AddFixedSpacer(ScaledSize(0, 6));
  column->AddItem(status_line.release(), true)->SetStretchX(1)->SetStretchY(1);
  column->AddFixedSpacer(ScaledSize(0, 12));

  invites_.Create(this, kInvitesButtonId);
  invites_.SetBackgroundColor(0xFFFFFF);
  SetButtonImages(invites_, kInvitesClosed);
  // The size comes from the closed image alone, and UpdateContent does not change it when it swaps
  // in the open pair. Without an image the size stays as it was.
  if (auto image = GetImageCache().GetImage(kInvitesClosed[0])) invites_.SetSize(image->GetSize());

  auto line = std::make_unique<CHLayout>();
  line->AddFixedSpacer(ScaledSize(16, 64));
  line->AddItem(&device_icon_, false)->SetAlignV(1);
  line->AddFixedSpacer(ScaledSize(14, 1));
  line->AddItem(column.release(), true)->SetStretchX(1)->SetStretchY(1);
  line->AddItem(&invites_, false)->SetAlignH(2)->SetAlignV(1);
  line->AddFixedSpacer(ScaledSize(18, 0));

  layout_box_ = DeviceRowBox(std::move(line), separator_);
  // The layout has to be in place before UpdateContent, which lays it out once the texts are set.
  SetLayout(layout_box_.get());
  UpdateContent();
}

// The constructor comes through here before there is a window. The record is then only stored, and
// CreateChildren shows it later.
void CItemSharedDevice::SetInfo(const DeviceInfoPtr& info) {
  info_ = info;
  UpdateContent();
}

void CItemSharedDevice::UpdateContent() {
  if (!Exists()) return;
  IList* list = GetOwnerList();
  IListController* controller = list ? list->GetController() : nullptr;
  assert(controller);
  const auto device = ToBaseDeviceInfo(info_);
  if (!device) {
    // Forgetting the last content makes the next valid record show in full, even if it equals the
    // one shown before the device became unknown.
    shown_.reset();
    status_icon_.SetStubSize({0, 0});
    status_.SetText({});
    status_.SetTextColor(0);
    name_.SetText(TranslateId(IDSP_LABEL_UNKNOWN_DEVICE));
    Invalidate();
    return;
  }
  const DeviceStatusLine line = DeviceStatusOf(*device);
  const bool open = controller && controller->IsInvitesListShown(GetId());
  // A rebuild hands every row a new record; most show the same as before.
  const Shown shown{device->name, line.Text(), line.color, line.active, device->isLocal != 0, open};
  // The open state is part of the comparison, so opening the invitations swaps the button images
  // even when the record is unchanged. Anything more that the row takes from the record must also
  // go into Shown, or a change of it alone would be skipped here.
  if (shown_ && *shown_ == shown) return;
  shown_ = shown;
  device_icon_.SetImageById(kDeviceIcon);
  status_icon_.SetImageById(device->isLocal ? kLocalStatusIcon : kRemoteStatusIcon);
  status_icon_.SetVisible(line.active);
  status_spacer_.SetVisible(line.active);
  CFontCache& fonts = CFontCache::Instance();
  name_.SetFont(fonts.GetFont(ScaleY(15), false, false), false);
  name_.SetText(device->name);
  status_.SetFont(fonts.GetFont(ScaleY(13), false, false), false);
  status_.SetText(line.Text());
  status_.SetTextColor(line.color);
  SetButtonImages(invites_, open ? kInvitesOpen : kInvitesClosed);
  // New texts and a hidden or shown status icon change the widths, so the layout runs before the
  // repaint.
  if (layout_box_) layout_box_->Layout();
  Invalidate();
}

void CItemSharedDevice::ToggleInvites() {
  // ToggleInvitesList takes no device, so the row selects itself before calling it. The
  // UpdateContent at the end asks the controller for the new open state and picks the button
  // images by it.
  SelectInList();
  IList* list = GetOwnerList();
  IListController* controller = list ? list->GetController() : nullptr;
  assert(controller);
  if (controller) controller->ToggleInvitesList();
  UpdateContent();
}

// The invitations button is not drawn here, as it is a child window created with this row as its
// parent.
void CItemSharedDevice::DrawElements(Canvas& canvas) {
  name_.Draw(canvas);
  status_.Draw(canvas);
  device_icon_.Draw(canvas);
  if (status_icon_.IsVisible()) status_icon_.Draw(canvas);
  separator_.Draw(canvas);
}

LRESULT CItemSharedDevice::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  // A left press on the row itself does the same as the button's command. Both end here and do not
  // reach CItemBase.
  if (message == msg::kLButtonDown || (message == msg::kCommand && CommandId(w) == kInvitesButtonId)) {
    ToggleInvites();
    return 0;
  }
  return CItemBase::WindowProc(message, w, l);
}

CItemSelectDevice::~CItemSelectDevice() {
  if (Exists()) DestroyWindow();
}

void CItemSelectDevice::CreateChildren() {
  // The font does not depend on the record, so it is set once here and UpdateContent leaves it
  // alone.
  name_.SetFont(CFontCache::Instance().GetFont(ScaleY(14), true, false), false);
  auto line = std::make_unique<CHLayout>();
  line->AddFixedSpacer(ScaledSize(12, 56));
  line->AddItem(&check_, false)->SetAlignV(1);
  line->AddFixedSpacer(ScaledSize(16, 0));
  line->AddItem(&class_icon_, false)->SetAlignV(1);
  line->AddFixedSpacer(ScaledSize(16, 0));
  line->AddItem(&name_, false)->SetAlignV(1)->SetStretchX(1);
  layout_box_ = DeviceRowBox(std::move(line), separator_);
  SetLayout(layout_box_.get());
  UpdateContent();
}

void CItemSelectDevice::OnSelected() {
  selected_ = true;
  UpdateContent();
  Invalidate();
}

void CItemSelectDevice::OnDeselected() {
  selected_ = false;
  UpdateContent();
  Invalidate();
}

void CItemSelectDevice::SetInfo(const DeviceInfoPtr& info) {
  info_ = info;
  // The window check stands here and not in UpdateContent, which the selection handlers call
  // directly. That is why UpdateContent itself tests layout_box_, null until CreateChildren has
  // run.
  if (Exists()) UpdateContent();
}

void CItemSelectDevice::UpdateContent() {
  SetBkColor(selected_ ? 0xFFF3E7 : 0xFFFFFF);
  check_.SetImageById(selected_ ? kChecked : kUnchecked);
  const auto usb = ToUsbInfo(info_);
  // A record that yields no USB info gets the serial port icon.
  class_icon_.SetImageById(usb ? DeviceClassImage(usb->usbClass, usb->usbSubClass, usb->usbProtocol, true)
                               : kSerialPortIcon);
  const auto device = ToBaseDeviceInfo(info_);
  name_.SetText(device ? device->name : TranslateId(IDSP_LABEL_UNKNOWN_DEVICE));
  if (layout_box_) layout_box_->Layout();
}

void CItemSelectDevice::DrawElements(Canvas& canvas) {
  check_.Draw(canvas);
  class_icon_.Draw(canvas);
  name_.Draw(canvas);
  separator_.Draw(canvas);
}

}  // namespace tarvo::gui
