/*
 * Implements the placeholder rows of empty lists and the row for a device error. The two
 * placeholders build a fixed column of elements once in CreateChildren; the one with a button
 * turns its command into the share dialog, run through the controller. The error row is a
 * notification bar that also acts as a list item: it takes its message from the record it holds,
 * and hiding it removes that error from the model.
 */
#include "gui/windows/list/items/EmptyRows.h"

#include <cassert>

#include "gui/windows/Fonts.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/TaskManager.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/images/ImageCache.h"
#include "gui/windows/list/IList.h"
#include "gui/windows/list/IListController.h"
#include "gui/windows/model/Model.h"

namespace tarvo::gui {

using namespace platform::ui;

namespace {
constexpr ColorRef kHintGrey = 0x646464;

// A wrapped, centred text block in its own font.
void SetUpText(CMultilineText& text, std::u16string value, int height, ColorRef color) {
  CFontX font;
  font.Create(height, false, false);
  text.SetFont(font);
  text.SetText(std::move(value));
  text.SetTextColor(color);
  text.SetAlignment(1);
  // Measured last, since the result depends on the font and text set above. Lines wrap at a scaled
  // width of 288, and the height of 10000 is only a generous limit.
  text.SetSize(text.CalcTextSize(text.GetText(), ScaleX(288), ScaleY(10000)));
}

}  // namespace

CItemEmptyState::~CItemEmptyState() {
  if (Exists()) DestroyWindow();
}

void CItemEmptyState::CreateChildren() {
  SetBkColor(0xF9F9F9);
  button_.Create(this, kShareButtonId);
  button_.SetBackgroundMode(2);
  button_.SetBackgroundColor(0xF9F9F9);
  CImageCache& images = GetImageCache();
  button_.SetNormalImage(images.GetImage(1104), false);
  button_.SetDisabledImage(images.GetImage(1104), false);
  button_.SetHoverImage(images.GetImage(1106), false);
  button_.SetPressedImage(images.GetImage(1106), false);
  if (auto image = images.GetImage(1104)) button_.SetSize(image->GetSize());
  SetUpText(text_, TranslateId(IDS_EMPTY_STATE_TEXT), ScaleY(17), 0);
  layout_box_ = std::make_unique<CVLayout>();
  layout_box_->AddVSpace(ScaleY(120));
  layout_box_->AddItem(&button_, false)->SetAlignH(1)->SetAlignV(1);
  layout_box_->AddVSpace(ScaleY(24));
  layout_box_->AddItem(&text_, false)->SetAlignH(1);
  SetLayout(layout_box_.get());
}

void CItemEmptyState::OnShare() {
  IList* list = GetOwnerList();
  IListController* controller = list ? list->GetController() : nullptr;
  assert(controller);
  if (!controller) return;
  const auto tasks = controller->GetTaskManager();
  // TryBeginModal comes last among the checks, so no early return leaves a modal state open. Once
  // it succeeds, EndModal has to follow on every path, so a return added between the two must call
  // it as well.
  if (!tasks || !tasks->TryBeginModal()) return;
  controller->RunShareDialog();
  tasks->EndModal();
}

void CItemEmptyState::DrawElements(Canvas& canvas) { text_.Draw(canvas); }

LRESULT CItemEmptyState::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  if (message == msg::kCommand && CommandId(w) == kShareButtonId) {
    OnShare();
    return 0;
  }
  return CItemFiller::WindowProc(message, w, l);
}

CItemEmptyShare::~CItemEmptyShare() {
  if (Exists()) DestroyWindow();
}

void CItemEmptyShare::CreateChildren() {
  SetBkColor(0xFFFFFF);
  auto* title_font = new CFontX();
  title_font->Create(ScaleY(17), false, false);
  // The label takes the new font with true, and nothing here deletes it. Fonts from the shared
  // cache are passed with false in the device rows.
  title_.SetFont(title_font, true);
  title_.SetText(u"No dongles yet");
  title_.SetTextColor(kHintGrey);
  SetUpText(text_, u"Plug in dongles or click \"Show more\"", ScaleY(13), kHintGrey);
  layout_box_ = std::make_unique<CVLayout>();
  layout_box_->AddVSpace(ScaleY(90));
  layout_box_->AddItem(&title_, false)->SetAlignH(1);
  layout_box_->AddVSpace(ScaleY(8));
  layout_box_->AddItem(&text_, false)->SetAlignH(1);
  // The stretching spacer takes the height left over, which keeps both texts at their distance
  // from the top.
  layout_box_->AddSpacer({1, ScaleY(1)}, {1, ScaleY(1)})->SetStretchX(1)->SetStretchY(1);
  SetLayout(layout_box_.get());
}

void CItemEmptyShare::DrawElements(Canvas& canvas) {
  title_.Draw(canvas);
  text_.Draw(canvas);
}

CItemError::CItemError() : CNotificationHtmlStatic({}) {
  SetSlideIn(false);
  // Gives the bar a height before the list first sizes it; the width is 0 until then.
  size_ = GetMinSize();
}

CItemError::~CItemError() {
  if (Exists()) DestroyWindow();
}

std::u16string CItemError::Message() const {
  const auto error = ToSpecialInfoError(info_);
  return error ? error->message : std::u16string();
}

bool CItemError::CreateItemWindow(Wnd* parent) {
  // The place is copied before Create and set again after it. The call goes to the base because
  // this class's SetPosition does nothing when the position equals position_.
  const CPoint place = position_;
  if (!Create(kWarning, Message(), Rect::FromOriginSize(place, size_), parent)) return false;
  CNotification::SetPosition(place);
  return true;
}

void CItemError::SetInfo(const DeviceInfoPtr& info) {
  info_ = info;
  // Before the window exists the record is only stored, and CreateItemWindow reads the message
  // from it. Afterwards the text is replaced only if it differs, so a rebuild with the same error
  // leaves the bar as it is.
  if (Exists() && TextControl().GetHtml() != Message()) TextControl().SetHtml(Message());
}

void CItemError::SetPosition(CPoint position) {
  // A list layout that leaves the row in place causes no move; SetSize does the same for the size.
  if (position != position_) CNotification::SetPosition(position);
}

void CItemError::SetSize(CSize size) {
  if (size != size_) CNotificationHtmlStatic::SetSize(size);
}

CSize CItemError::GetMinSize() { return {0, ScaleY(30)}; }

void CItemError::Hide() {
  CNotificationHtmlStatic::Hide();
  const auto error = ToSpecialInfoError(info_);
  IList* list = GetOwnerList();
  IListController* controller = list ? list->GetController() : nullptr;
  // The bar is already hidden at this point. If the record is no error, or there is no list,
  // controller or model, nothing is removed from the model.
  if (error && controller && controller->GetModel()) controller->GetModel()->RemoveError(error->id);
}

}  // namespace tarvo::gui
