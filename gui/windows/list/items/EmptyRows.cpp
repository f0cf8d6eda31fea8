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
  title_.SetFont(title_font, true);
  title_.SetText(u"No dongles yet");
  title_.SetTextColor(kHintGrey);
  SetUpText(text_, u"Plug in dongles or click \"Show more\"", ScaleY(13), kHintGrey);
  layout_box_ = std::make_unique<CVLayout>();
  layout_box_->AddVSpace(ScaleY(90));
  layout_box_->AddItem(&title_, false)->SetAlignH(1);
  layout_box_->AddVSpace(ScaleY(8));
  layout_box_->AddItem(&text_, false)->SetAlignH(1);
  layout_box_->AddSpacer({1, ScaleY(1)}, {1, ScaleY(1)})->SetStretchX(1)->SetStretchY(1);
  SetLayout(layout_box_.get());
}

void CItemEmptyShare::DrawElements(Canvas& canvas) {
  title_.Draw(canvas);
  text_.Draw(canvas);
}

CItemError::CItemError() { size_ = GetMinSize(); }

CItemError::~CItemError() {
  if (Exists()) DestroyWindow();
}

void CItemError::SetInfo(const DeviceInfoPtr& info) {
  info_ = info;
  if (Exists()) Invalidate();
}

CSize CItemError::GetMinSize() { return {0, ScaleY(30)}; }

Rect CItemError::CloseMark() const {
  const Rect client = GetClientRect();
  const int side = ScaleY(16);
  return Rect::FromOriginSize({client.right - side - ScaleX(8), (client.Height() - side) / 2}, {side, side});
}

void CItemError::Close() {
  const auto error = ToSpecialInfoError(info_);
  IList* list = GetOwnerList();
  IListController* controller = list ? list->GetController() : nullptr;
  if (error && controller && controller->GetModel()) controller->GetModel()->RemoveError(error->id);
}

void CItemError::OnPaint(Canvas& canvas) {
  // A warning bar: light yellow with a darker edge, the message, a close
  // mark at the right.
  const Rect client = GetClientRect();
  canvas.FillRect(client, 0xD9FBFF);
  canvas.FrameRect(client, 0x6BC6F0);
  const auto error = ToSpecialInfoError(info_);
  canvas.SetFont(CFontCache::Instance().GetFont(ScaleY(13), false, false)->Spec());
  canvas.SetTextColor(0x353535);
  if (error) {
    const Size extent = canvas.GetTextExtent(error->message);
    canvas.TextOut({ScaleX(12), (client.Height() - extent.cy) / 2}, error->message);
  }
  const Rect mark = CloseMark();
  canvas.Line({mark.left + 3, mark.top + 3}, {mark.right - 3, mark.bottom - 3}, 0x646464, 2);
  canvas.Line({mark.left + 3, mark.bottom - 3}, {mark.right - 3, mark.top + 3}, 0x646464, 2);
}

LRESULT CItemError::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  if (message == msg::kLButtonDown && CloseMark().Contains(PointFromLParam(l))) {
    Close();
    return 0;
  }
  return CItemBase::WindowProc(message, w, l);
}

}  // namespace tarvo::gui
