/*
 * Runs one address row in either of two modes, chosen by whether its record's id is empty: an edit
 * with an add button, or a label with a remove button. Typed text is copied into the record on
 * each change, and UpdateContent fills the edit from there. The button and the Enter key both end
 * in OnButton, which validates and adds through CanLeave or removes the row. The owner list
 * supplies the enabled state, the addresses already present and, through its controller, the
 * account's own address.
 */
#include "gui/windows/list/items/ItemEmail.h"

#include "common/Core/Tools.h"
#include "gui/windows/Fonts.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/images/ImageCache.h"
#include "gui/windows/list/IList.h"
#include "gui/windows/list/IListController.h"
#include "gui/windows/list/VirtualKeys.h"
#include "gui/windows/list/items/InvitesContent.h"
#include "gui/windows/model/Model.h"

namespace tarvo::gui {

using namespace platform::ui;

// The layout goes first because it points at the edit item, label and button, which are members.
CItemEmail::~CItemEmail() {
  layout_box_.reset();
  if (Exists()) DestroyWindow();
}

void CItemEmail::CreateChildren() {
  SetBkColor(0xFFFFFF);
  layout_box_ = std::make_unique<CHLayout>();
  layout_box_->AddFixedSpacer({0, ScaleY(25)});
  // Edit and label share the row's space; UpdateContent shows one and hides the other.
  edit_.Create(this, {0, 0, 0, ScaleY(20)}, style::kChild, {}, kEditId);
  layout_box_->AddItem(&edit_item_, false)->SetStretchX(1)->SetStretchY(1)->SetAlignV(1);
  label_.SetFont(CFontCache::Instance().GetFont(ScaleY(15), false, false), false);
  label_.SetTextColor(0);
  layout_box_->AddFixedSpacer({8, 0});
  layout_box_->AddItem(&label_, false)->SetStretchX(1)->SetAlignV(1);
  button_.Create(this, kButtonId);
  button_.SetBackgroundColor(0xFFFFFF);
  layout_box_->AddItem(&button_, false)->SetAlignH(2)->SetAlignV(1);
  SetLayout(layout_box_.get());
  UpdateContent();
}

// A record of another type is ignored and the present one stays.
void CItemEmail::SetInfo(const DeviceInfoPtr& info) {
  if (auto email = ToSpecialInfoEmail(info)) info_ = email;
  if (Exists()) UpdateContent();
}

void CItemEmail::UpdateContent() {
  if (!info_) return;
  const bool entry = IsEntryRow();
  // Each mode has three images in a row: normal, then pressed and hover, then disabled. The entry
  // row uses 1107, 1108 and 1109, an address row 1110, 1111 and 1112.
  const unsigned first = entry ? 1107 : 1110;
  CImageCache& images = GetImageCache();
  button_.SetNormalImage(images.GetImage(first), false);
  button_.SetPressedImage(images.GetImage(first + 1), false);
  button_.SetHoverImage(images.GetImage(first + 1), false);
  button_.SetDisabledImage(images.GetImage(first + 2), false);
  if (auto image = images.GetImage(first)) button_.SetSize(image->GetSize());
  if (entry) {
    label_.SetText({});
    label_.SetVisible(false);
    edit_.SetCueBanner(u"Enter email");
    edit_.SetText(info_->email);
    edit_item_.SetVisible(true);
    edit_.SetFocus();
    // Puts the caret behind the restored text, so typing goes on where it stopped after the list
    // has rebuilt the row.
    edit_.SetSel(static_cast<int>(info_->email.size()), static_cast<int>(info_->email.size()));
  } else {
    edit_item_.SetVisible(false);
    label_.SetText(info_->email);
    label_.SetVisible(true);
  }
  // A row without an owner list counts as disabled.
  const bool enabled = GetOwnerList() && GetOwnerList()->IsEnabled();
  edit_item_.SetEnable(enabled);
  button_.SetEnable(enabled);
  label_.SetTextColor(enabled ? 0 : 0xB2B2B2);
  if (layout_box_) layout_box_->Layout();
  Invalidate();
}

// More than a query: a valid address is added to the list as a new row before true is returned. An
// empty edit also returns true but adds nothing; a refused address returns false, with the reason
// in refusal_ and the tooltip, and the focus back in the edit.
bool CItemEmail::CanLeave() {
  if (!info_) return false;
  refusal_.clear();
  const std::string address = Core::Tools::Utf16StringToUtf8(edit_.GetText());
  if (address.empty()) return true;
  IList* list = GetOwnerList();
  IListController* controller = list ? list->GetController() : nullptr;
  std::vector<std::string> listed;
  if (list) {
    for (const DeviceInfoPtr& info : list->GetInfos()) {
      const auto email = ToSpecialInfoEmail(info);
      // The entry row is among the list's records too. Its empty id keeps it out; otherwise the
      // address being typed, already copied into that record, would count as listed.
      if (email && !email->GetId().empty()) listed.push_back(Core::Tools::Utf16StringToUtf8(email->email));
    }
  }
  // Without a controller or model the own address is passed as empty.
  const std::u16string own = controller && controller->GetModel() ? controller->GetModel()->GetAccountEmail() : u"";
  if (const int refusal = CheckInviteAddress(address, own, listed)) {
    refusal_ = FormatPlaceholder(TranslateId(refusal), "{email}", Core::Tools::Utf8StringToUtf16(address));
    edit_.SetToolTipText(refusal_);
    edit_.SetFocus();
    return false;
  }
  if (list) list->AddRow(std::make_shared<CSpecialInfoEmail>(Core::Tools::Utf8StringToUtf16(address)), nullptr, true);
  return true;
}

// The record is cleared before UpdateContent, which would otherwise put the old text back into the
// edit.
void CItemEmail::EndEdit() {
  if (info_) info_->email.clear();
  UpdateContent();
}

void CItemEmail::DrawElements(Canvas& canvas) {
  // Only the label is painted here; edit and button are child windows.
  if (label_.IsVisible()) label_.Draw(canvas);
}

void CItemEmail::OnButton() {
  if (IsEntryRow()) {
    CanLeave();
  } else if (IList* list = GetOwnerList()) {
    list->RemoveRow(info_);
  }
}

// Returning true marks Enter as handled; other keys go on as usual.
bool CItemEmail::PreTranslateKeyDown(Wnd*, WPARAM key) {
  if (key != vk::kReturn) return false;
  OnButton();
  return true;
}

LRESULT CItemEmail::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  if (message == msg::kCommand && CommandId(w) == kButtonId) {
    OnButton();
    return 0;
  }
  if (message == msg::kCommand && CommandId(w) == kEditId) {
    // The list builds its rows anew whenever its owner enables it, and the
    // share dialog does so on every change of the model: what is typed so
    // far lives in the entry's record, from which the new row takes it.
    if (CommandCode(w) == notify::kEditChange && IsEntryRow()) info_->email = edit_.GetText();
    return 0;
  }
  return CItemBase::WindowProc(message, w, l);
}

}  // namespace tarvo::gui
