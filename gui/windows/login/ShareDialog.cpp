/*
 * Runs a modal dialog in two steps: choose a device from a list, then edit its name and the
 * addresses invited to it. OK leads from the first step to the second, and there it compares the
 * edits with the device's data and hands just the differences to the delegate; Cancel sends
 * nothing. Meanwhile a model callback rebuilds the device list and disables the second step when
 * the chosen device is gone. That callback must be removed, and the lists detached from the model,
 * before the dialog goes away.
 */
#include "gui/windows/login/ShareDialog.h"

#include <map>
#include <set>

#include "common/Core/Tools.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/TaskManager.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/list/IItem.h"
#include "gui/windows/list/items/ItemEmail.h"
#include "gui/windows/model/Model.h"
#include "gui/windows/widgets/ControlItem.h"

namespace ui = platform::ui;
using tarvo::gui::CListDevices;
using tarvo::gui::CListInvites;
using tarvo::gui::CListScrollWindow;
using tarvo::gui::DeviceInfoPtr;

namespace {

constexpr unsigned kPicture = 1122;
constexpr unsigned kOverlay = 1113;
constexpr unsigned kPictureUnmounted = 1123;
constexpr unsigned kOverlayUnmounted = 1114;
constexpr ui::ColorRef kTitleColor = 0x272727;
constexpr ui::ColorRef kShareLabelColor = 0x020202;
constexpr ui::ColorRef kShareLabelDisabledColor = 0xC7C7C7;

// Skips windows not created yet, so the steps may be switched at any point of the setup.
void SetControlVisible(ui::Wnd& window, bool visible) {
  if (window.Exists()) window.ShowWindow(visible);
}

}  // namespace

// Works out the smallest set of changes. With invites 7 for address a and 8 for address b, and b
// and c listed, it adds c and removes invite 7; b is left alone.
ShareChanges ComputeShareChanges(const tarvo::gui::IBaseDeviceInfo& device, const std::vector<std::string>& listed,
                                 const std::u16string& name, const std::u16string& filled) {
  std::map<std::string, std::string> current;
  // Turned round to go from address to invite id. emplace keeps the first id when two invites
  // carry the same address.
  for (const auto& [id, invite] : device.invites) current.emplace(invite.first, id);
  // The set drops addresses listed twice, so each one is added at most once, in sorted order.
  const std::set<std::string> wanted(listed.begin(), listed.end());
  ShareChanges changes;
  for (const std::string& address : wanted) {
    if (!address.empty() && !current.count(address)) changes.add.push_back(address);
  }
  for (const auto& [address, id] : current) {
    // An invite without an id cannot be named in a removal, so it is passed over.
    if (!wanted.count(address) && !id.empty()) changes.remove.push_back(id);
  }
  // Against what the field was filled with, not the stored description:
  // the field shows the device's display name, which is the product name
  // while no description is set, and an untouched field must not make it
  // the description.
  if (name != filled) changes.description = name;
  return changes;
}

CShareDialog::CShareDialog(Delegate& delegate) : delegate_(delegate) {
  tarvo::gui::IListController& lists = delegate_.ListController();
  model_ = lists.GetModel();
  const auto tasks = lists.GetTaskManager();
  if (model_ && tasks) {
    // A weak pointer, so that a queued callback does not keep the dialog alive. The callback locks
    // it before touching `model`.
    const std::weak_ptr<CShareDialog> weak = weak_self_.Get();
    tarvo::gui::CModel* model = model_;
    model_->AddModelChangedCallback(kCallbackKey, tasks->WrapForGuiThread([weak, model] {
      // A change queued before the dialog closed finds the key gone (or the
      // dialog gone) and does nothing.
      const auto dialog = weak.lock();
      if (dialog && model->HasModelChangedCallback(kCallbackKey)) dialog->OnModelChanged();
    }));
  }
}

CShareDialog::~CShareDialog() {
  // Dropped first, so that a callback still queued can no longer lock the dialog while it is being
  // torn down.
  weak_self_.Drop();
  Unregister();
  if (devices_) devices_->DetachModel();
  if (invites_) invites_->DetachModel();
}

ui::Rect CShareDialog::DefaultRect() {
  // 376 x 263 dialog units of an 8-point dialog font.
  const ui::Size size = ScaledSize(376 * 3 / 2, 263 * 13 / 8);
  return {0, 0, size.cx, size.cy};
}

// Blocks until the dialog ends. OnOK ends it with kOk and OnCancel with kCancel.
int CShareDialog::Run(ui::Wnd* owner) { return DoModal(owner, DefaultRect(), TranslateId(IDSD_VLM_SHARE_CAPTION)); }

void CShareDialog::Unregister() {
  // OnOK and OnCancel come here before the destructor does, so the key may already be gone.
  if (model_) model_->RemoveModelChangedCallback(kCallbackKey);
}

void CShareDialog::OnInitDialog() {
  const ui::Size client = GetClientRect().GetSize();
  SetWindowText(TranslateId(IDSD_VLM_SHARE_CAPTION));
  title_.SetText(TranslateId(IDSD_VLM_SHARE_CHOOSE_DEVICE));
  title_.SetFont(ScaleY(20), false, false);
  title_.SetBackgroundColor(kBackground);
  title_.SetTextColor(kTitleColor);
  title_.Create({0, 0}, this);
  help_.SetFont(*CFontCache::Instance().GetFont(ScaleY(15), false, false));
  help_.SetTextColor(kShareLabelColor);
  help_.SetText(TranslateId(IDSD_VLM_SHARE_HELP));
  // The text wraps within the client width less a margin of 24 on both sides. The help text is no
  // child window; OnPaint draws it.
  help_.SetSize(help_.CalcTextSize(help_.GetText(), client.cx - 2 * ScaleX(24), ScaleY(460) / 4));
  more_.SetFontHeight(ScaleY(15));
  more_.SetBackgroundColor(kBackground);
  more_.Create(TranslateId(IDSD_VLM_SHARE_BTN_MORE), {0, 0}, this, kShowMoreId);
  more_.SetTextColors(0xD87900, 0xD87900, 0xD87900, 0xD87900);
  // Has to come before ShowDeviceStep below, which uses the list and its window without a null
  // check.
  MakeDeviceList(1);

  picture_.SetImageById(kPicture);
  overlay_.SetImageById(kOverlay);
  caption_.SetText(TranslateId(IDSD_VLM_SHARE_CAPTION));
  caption_.SetFont(ScaleY(20), false, false);
  caption_.SetBackgroundColor(kBackground);
  caption_.SetTextColor(kTitleColor);
  caption_.Create({0, 0}, this);
  unavailable_.SetText(TranslateId(IDSD_VLM_SHARE_NOT_AVAIL));
  unavailable_.SetFont(ScaleY(13), false, false);
  unavailable_.SetBackgroundColor(kBackground);
  unavailable_.SetTextColor(0x2929C0);
  unavailable_.Create({0, 0}, this);
  for (auto [label, text] : {std::pair{&name_label_, IDSD_VLM_SHARE_NAME_LABEL},
                             std::pair{&invite_label_, IDSD_VLM_SHARE_INVITE_LABEL}}) {
    label->SetText(TranslateId(text));
    label->SetFont(ScaleY(15), false, false);
    label->SetBackgroundColor(kBackground);
    label->SetTextColors(kShareLabelColor, kShareLabelDisabledColor);
    label->Create({0, 0}, this);
    // The name field is created between the two labels, so the creation order follows the layout
    // from top to bottom.
    if (label == &name_label_) {
      const ui::Size field = ScaledSize(300, 23);
      name_.Create({0, 0, field.cx, field.cy}, this, kNameId, false, true, false, true);
      name_.SetBackgroundColors(kBackground, kBackground);
      name_.SetCueBanner(TranslateId(IDSD_VLM_SHARE_NAME_HINT), false);
      name_.SetNotifyFocusChange(true);
    }
  }
  const ui::Size button = ScaledSize(100, 30);
  ok_.Create(TranslateId(IDSD_VLM_SHARE_BTN_SELECT), {0, 0, button.cx, button.cy}, this, kOkId);
  cancel_.Create(TranslateId(IDS_BTN_CANCEL), {0, 0, button.cx, button.cy}, this, kCancelId);
  OnSelectionChanged();
  LayoutChildren();
  ShowDeviceStep();
}

void CShareDialog::MakeDeviceList(int kind) {
  // The old list lets go of the model before the new one is attached to the same controller.
  if (devices_) devices_->DetachModel();
  device_kind_ = kind;
  auto window = std::make_unique<CListScrollWindow>();
  window->Create(this);
  auto list = std::make_unique<CListDevices>(kind, 0xFFFFFF);
  // The window gets a bare pointer while the dialog owns both objects, so a list and its window
  // are replaced together.
  window->SetList(list.get());
  list->Attach(&delegate_.ListController(), "ShareDialogDevices");
  // The old list goes before its window.
  devices_.reset();
  devices_window_ = std::move(window);
  devices_ = std::move(list);
}

void CShareDialog::MakeInvitesList(const DeviceInfoPtr& device) {
  // Follows the same order as MakeDeviceList: detach the old list, build the new pair, destroy the
  // old list, then its window.
  if (invites_) invites_->DetachModel();
  auto window = std::make_unique<CListScrollWindow>();
  window->Create(this);
  auto list = std::make_unique<CListInvites>(device, 0xFFFFFF);
  window->SetList(list.get());
  list->Attach(&delegate_.ListController(), "ShareDialogInvites");
  invites_.reset();
  invites_window_ = std::move(window);
  invites_ = std::move(list);
}

// Places the controls of both steps, shown or not. The buttons come first because the lists fill
// the space left above them. At scale 1, in a client area of 564 x 427 with buttons of 100 x 30,
// Cancel goes to (440, 380) and OK to (332, 380).
void CShareDialog::LayoutChildren() {
  const ui::Size client = GetClientRect().GetSize();
  const int w = client.cx;
  const int h = client.cy;
  const CSize cancel = cancel_.GetSize();
  const CSize ok = ok_.GetSize();
  cancel_.SetPosition({w - ScaleX(24) - cancel.cx, h - ScaleY(17) - cancel.cy});
  ok_.SetPosition({w - ScaleX(24) - cancel.cx - ok.cx - ScaleX(8), h - ScaleY(17) - ok.cy});
  const int buttons_y = ok_.GetPosition().y;

  title_.SetPosition(ScaledPoint(24, 17));
  help_.SetPosition({ScaleX(24), title_.GetBottom() + ScaleY(4)});
  if (devices_window_) {
    const CPoint at{ScaleX(24), help_.GetBottom() + ScaleY(18)};
    devices_window_->SetPosition(at);
    devices_window_->SetSize({w - ScaleX(24) - at.x, buttons_y - at.y - ScaleY(15)});
  }
  more_.SetPosition({ScaleX(24), h - ScaleY(23) - more_.GetSize().cy});

  picture_.SetPosition(ScaledPoint(39, 27));
  const CPoint picture = picture_.GetPosition();
  const CSize picture_size = const_cast<CImageElement&>(picture_).GetSize();
  const CSize overlay_size = overlay_.GetSize();
  // Centres the overlay on the picture, whatever the sizes of the two images.
  overlay_.SetPosition({picture.x + (picture_size.cx - overlay_size.cx) / 2,
                        picture.y + (picture_size.cy - overlay_size.cy) / 2});
  caption_.SetPosition({picture.x + picture_size.cx + ScaleX(39), ScaleY(17)});
  const int x = caption_.GetPosition().x;
  unavailable_.SetPosition({x, caption_.GetBottom() + ScaleY(2)});
  // The warning line takes its own space under the caption, so the name label moves below it.
  // Visibility must be settled before this runs.
  const bool unavailable = unavailable_.IsWindowVisible();
  name_label_.SetPosition(
      {x, unavailable ? unavailable_.GetBottom() + ScaleY(11) : caption_.GetBottom() + ScaleY(19)});
  name_.SetPosition({x, name_label_.GetBottom() + ScaleY(7)});
  invite_label_.SetPosition({name_.GetPosition().x, name_.GetBottom() + ScaleY(20)});
  if (invites_window_) {
    const CPoint at{invite_label_.GetPosition().x, invite_label_.GetBottom() + ScaleY(7)};
    invites_window_->SetPosition(at);
    // The list reaches to the right margin and stops 38 above the buttons, or 28 while the warning
    // line is shown.
    invites_window_->SetSize({w - ScaleX(24) - at.x, buttons_y - at.y - (unavailable ? ScaleY(28) : ScaleY(38))});
  }
}

// The current step is not stored anywhere: it is read from the visibility of the device list.
// Hiding or showing that window therefore also changes what OnOK and the focus handling do.
bool CShareDialog::IsDeviceStep() const { return devices_window_ && devices_window_->IsVisible(); }

void CShareDialog::ShowDeviceStep() {
  picture_.SetVisible(false);
  overlay_.SetVisible(false);
  for (ui::Wnd* window : std::initializer_list<ui::Wnd*>{&caption_, &unavailable_, &name_label_, &name_, &invite_label_}) {
    SetControlVisible(*window, false);
  }
  if (invites_window_) invites_window_->SetVisible(false);
  SetControlVisible(title_, true);
  help_.SetVisible(true);
  more_.SetVisible(true);
  devices_window_->SetVisible(true);
  ok_.SetCaption(TranslateId(IDSD_VLM_SHARE_BTN_SELECT));
  cancel_.SetCaption(TranslateId(IDS_BTN_CANCEL));
  // Fills the list from the model as it stands now, as the window becomes visible.
  devices_->CreateListFromModel();
  Invalidate();
  LayoutChildren();
}

void CShareDialog::ShowShareStep() {
  SetControlVisible(title_, false);
  help_.SetVisible(false);
  more_.SetVisible(false);
  devices_window_->SetVisible(false);
  picture_.SetVisible(true);
  overlay_.SetVisible(true);
  for (ui::Wnd* window : std::initializer_list<ui::Wnd*>{&caption_, &name_label_, &name_, &invite_label_}) {
    SetControlVisible(*window, true);
  }
  // A device has just been selected, so the step starts without the warning; SetMounted brings it
  // back if the device disappears.
  SetControlVisible(unavailable_, false);
  ok_.SetCaption(TranslateId(IDSD_VLM_SHARE_BTN_SHARE));
  cancel_.SetCaption(TranslateId(IDS_BTN_CANCEL));
  if (tarvo::gui::IItem* row = devices_->GetSelectedItem()) {
    // Kept apart from the row, because OnModelChanged rebuilds the rows and then looks for this
    // device by its id.
    device_ = row->GetInfo();
    MakeInvitesList(device_);
    if (const auto device = tarvo::gui::ToBaseDeviceInfo(device_)) {
      // Remembers what the field starts with. ComputeShareChanges needs this same text to tell an
      // edit from an untouched field.
      filled_name_ = device->GetName();
      name_.SetText(filled_name_);
    }
  }
  if (invites_window_) invites_window_->SetVisible(true);
  Invalidate();
  LayoutChildren();
}

// OK is usable only with a selected row. OnOK tests the button's state, so this governs the Enter
// key as well.
void CShareDialog::OnSelectionChanged() { ok_.SetEnable(devices_ && devices_->GetSelectedItem() != nullptr); }

void CShareDialog::OnShowMore() {
  // Read before MakeDeviceList changes the kind. Kind 1 becomes 2 and back again, and the link
  // names what the next click will do.
  const bool more = device_kind_ == 1;
  more_.SetText(more ? u"Show less" : u"Show more");
  MakeDeviceList(more ? 2 : 1);
  devices_->CreateListFromModel();
  // The list is a new object, so the OK button must follow its selection and not that of the old
  // list.
  OnSelectionChanged();
  LayoutChildren();
}

std::vector<std::string> CShareDialog::ListedAddresses() const {
  std::vector<std::string> listed;
  if (!invites_) return listed;
  for (const DeviceInfoPtr& info : invites_->GetInfos()) {
    // Rows that are not email entries are skipped. The text becomes UTF-8 because the device's
    // invites hold their addresses as byte strings, and the two are compared exactly.
    if (const auto email = tarvo::gui::ToSpecialInfoEmail(info)) {
      listed.push_back(tarvo::Core::Tools::Utf16StringToUtf8(email->email));
    }
  }
  return listed;
}

void CShareDialog::OnOK() {
  // Enter comes here too: it does what the button does, so nothing while
  // there is no device to select or the chosen one is unplugged.
  if (!ok_.IsEnable()) return;
  if (IsDeviceStep()) {
    ShowShareStep();
    return;
  }
  // Stays open while the entry row is missing or refuses to be left, so a half-typed address does
  // not get lost.
  if (invites_ && (!invites_->EntryRow() || !invites_->EntryRow()->CanLeave())) return;
  // Comes before the delegate calls, so that model changes they cause do not rebuild the lists of
  // a closing dialog.
  Unregister();
  devices_->DetachModel();
  if (const auto device = tarvo::gui::ToBaseDeviceInfo(device_)) {
    const std::u16string id = device->GetId();
    // The comparison is finished before the first delegate call, so nothing those calls do can
    // alter its result.
    const ShareChanges changes = ComputeShareChanges(*device, ListedAddresses(), name_.GetText(), filled_name_);
    delegate_.LockDevice(id, true, true);
    for (const std::string& address : changes.add) delegate_.AddInvite(id, address);
    for (const std::string& invite : changes.remove) delegate_.DeleteInvite(id, invite);
    // Set only when the name was edited. A field that was emptied counts as edited and sends an
    // empty description.
    if (changes.description) delegate_.SetDeviceDescription(id, *changes.description);
    if (model_) model_->SetInvitesDevice(id);
  }
  EndDialog(ui::id::kOk);
}

void CShareDialog::OnCancel() {
  Unregister();
  // Ends a running edit before the dialog closes. In the first step there is no invites list yet.
  if (invites_ && invites_->EntryRow()) invites_->EntryRow()->EndEdit();
  devices_->DetachModel();
  EndDialog(ui::id::kCancel);
}

// Switches the share step between its normal look and that of an unplugged device, and works both
// ways, so a device that returns makes the fields usable again. The caller has to lay out the
// children afterwards, since the warning line appears or goes.
void CShareDialog::SetMounted(bool mounted) {
  const std::u16string caption = TranslateId(mounted ? IDSD_VLM_SHARE_CAPTION : IDSD_VLM_SHARE_CAPTION_UNMOUNTED);
  SetWindowText(caption);
  caption_.SetText(caption);
  picture_.SetImageById(mounted ? kPicture : kPictureUnmounted);
  overlay_.SetImageById(mounted ? kOverlay : kOverlayUnmounted);
  SetControlVisible(unavailable_, !mounted);
  name_label_.EnableWindow(mounted);
  name_.SetEnable(mounted);
  invite_label_.EnableWindow(mounted);
  if (invites_) invites_->SetEnabled(mounted);
  ok_.SetEnable(mounted);
}

void CShareDialog::OnModelChanged() {
  if (!devices_) return;
  devices_->CreateListFromModel();
  // The rebuilt list has new rows, so the chosen device is selected again by its id.
  if (device_) devices_->SelectItemById(device_->GetId());
  // The share step takes a missing selection to mean that the device is unplugged.
  if (invites_window_ && invites_window_->IsVisible()) SetMounted(devices_->GetSelectedItem() != nullptr);
  Invalidate();
  LayoutChildren();
}

// The help text and the two images are drawn here, not by child windows, which is why a change of
// step calls Invalidate. The overlay comes last, so it lies on top of the picture.
void CShareDialog::OnPaint(ui::Canvas& canvas) {
  canvas.FillRect(GetClientRect(), kBackground);
  if (help_.IsVisible()) help_.Draw(canvas);
  picture_.Draw(canvas);
  overlay_.Draw(canvas);
}

bool CShareDialog::PreTranslateKeyDown(ui::Wnd* target, ui::WPARAM key) {
  constexpr ui::WPARAM kReturn = 0x0D;
  constexpr ui::WPARAM kEscape = 0x1B;
  // Escape cancels from anywhere, even from within the invites list.
  if (key == kEscape) {
    OnCancel();
    return true;
  }
  if (key != kReturn) return false;
  // Walks up from the focused window. Enter inside the invites list is left to that list, and
  // elsewhere it acts as the OK button.
  for (ui::Wnd* window = target; window; window = window->GetParent()) {
    if (window == invites_window_.get()) return false;
  }
  OnOK();
  return true;
}

ui::LRESULT CShareDialog::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  if (message == UWM_LIST_DEVICES_SELECTING) {
    OnSelectionChanged();
    return 0;
  }
  // Passes the focus on to the list of the current step, so the keyboard works there without a
  // click.
  if (message == ui::msg::kSetFocus) {
    if (IsDeviceStep()) {
      devices_window_->SetFocus();
    } else if (invites_window_) {
      invites_window_->SetFocus();
    }
    return 0;
  }
  if (message == ui::msg::kCommand && ui::CommandCode(w) == ui::notify::kButtonClicked) {
    switch (ui::CommandId(w)) {
      case kShowMoreId:
        OnShowMore();
        return 0;
      case kOkId:
        OnOK();
        return 0;
      case kCancelId:
        OnCancel();
        return 0;
    }
  }
  if (message == ui::msg::kClose) {
    // Closing the window takes the same path as Cancel, so the model callback is removed here too.
    OnCancel();
    return 0;
  }
  return Dialog::WindowProc(message, w, l);
}
