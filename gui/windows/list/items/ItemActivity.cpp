/*
 * Fills and lays out the rows of the activity list: one row per log entry, and a centred notice.
 * SetInfo stores the record, and UpdateContent turns it into colour, icon, wrapped text and date
 * once the window exists. Both texts get fixed sizes, so the row's height follows from them, and
 * SetSize measures them again and reports to the list when that height changes. The layouts hold
 * plain pointers to the member elements, which DrawElements paints.
 */
#include "gui/windows/list/items/ItemActivity.h"

#include <ctime>

#include "common/Core/Tools.h"
#include "gui/windows/Fonts.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/list/IList.h"

namespace tarvo::gui {

using namespace platform::ui;

// The result has 19 characters for a four-digit year (10 for the date, the line break, 8 for the
// time), so 32 bytes leave room for the terminator. The zone is that of the machine: 0 gives
// "1970-01-01\n00:00:00" only where local time was UTC.
std::u16string ActivityTimeText(int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&time, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d\n%H:%M:%S", &local);
  return Core::Tools::Utf8StringToUtf16(text);
}

// The layout sizes the row from its texts' fixed sizes, never from a word a
// line.
void CItemActivity::FixSize(CMultilineText& text, CSize size) {
  text.SetFixedSize(size);
  text.SetSize(size);
}

// Drops the layout first, since it points at the icon and texts, and destroys the window while
// this object's members still exist.
CItemActivity::~CItemActivity() {
  layout_box_.reset();
  if (Exists()) DestroyWindow();
}

void CItemActivity::CreateChildren() {
  auto line = std::make_unique<CHLayout>();
  line->AddFixedSpacer(ScaledSize(6, 0));
  icon_.SetImageById(1049);
  line->AddItem(&icon_, false)->SetAlignV(1);
  line->AddFixedSpacer(ScaledSize(12, 0));
  line->AddItem(&text_, false)->SetAlignV(1)->SetStretchX(1);
  line->AddFixedSpacer(ScaledSize(12, 0));
  line->AddItem(&date_, false)->SetAlignH(2)->SetAlignV(1);
  CFontX* font = CFontCache::Instance().GetFont(ScaleY(14), false, false);
  text_.SetFont(*font);
  date_.SetFont(*font);
  text_.SetTextColor(0);
  date_.SetTextColor(0);
  date_.SetAlignment(1);
  layout_box_ = std::make_unique<CVLayout>();
  layout_box_->SetMargins({18, 0});
  layout_box_->AddVSpace(ScaleY(8));
  // Ownership of the inner layout passes to the box with true; the member elements are added with
  // false and stay owned by the row.
  layout_box_->AddItem(line.release(), true)->SetStretchX(1)->SetStretchY(1);
  layout_box_->AddVSpace(ScaleY(8));
  layout_box_->AddItem(&separator_, false)->SetStretchX(1);
  SetLayout(layout_box_.get());
  // A record set before the window existed was only stored, so it is applied here.
  UpdateContent();
}

void CItemActivity::SetInfo(const DeviceInfoPtr& info) {
  info_ = info;
  if (Exists()) UpdateContent();
}

void CItemActivity::UpdateContent() {
  // Without an activity record the row keeps what it showed before.
  const auto entry = ToSpecialInfoActivity(info_);
  if (!entry) return;
  SetBkColor(entry->done ? 0xF1F1F1 : 0xD9FBFF);
  // Types 0 and 1 share one icon; a type outside 0 to 2 keeps the icon set earlier.
  if (entry->type == 0 || entry->type == 1) icon_.SetImageById(1051);
  if (entry->type == 2) icon_.SetImageById(1049);
  text_.SetText(entry->text);
  // Wraps at a width of 128, with a height limit so large that long entries are not cut in
  // practice.
  FixSize(text_, text_.CalcTextSize(entry->text, 128, 10000));
  date_.SetText(ActivityTimeText(entry->time));
  FixSize(date_, date_.CalcUnwrappedSize());
  if (layout_box_) {
    // The width never shrinks below the layout's minimum, and the height is always that minimum: a
    // row 300 wide with a minimum of 260 by 52 becomes 300 by 52. The base SetSize is called
    // directly, so the measuring and the notification in this class's own SetSize are not run.
    const CSize size{std::max(size_.cx, layout_box_->GetMinSize().cx), layout_box_->GetMinSize().cy};
    CItemBase::SetSize(size);
    layout_box_->Layout();
  }
  Invalidate();
}

void CItemActivity::ShowContextMenu() {
  if (IList* list = GetOwnerList()) list->ShowContextMenu();
}

void CItemActivity::SetSize(CSize size) {
  CItemBase::SetSize(size);
  if (!layout_box_) return;
  // Both texts are measured again at the width they have now. If neither height differs, the row
  // is done, and the list is not notified.
  const CSize text = text_.CalcTextSize(text_.GetText(), text_.GetSize().cx, 10000);
  const CSize date = date_.CalcTextSize(date_.GetText(), date_.GetSize().cx, 10000);
  if (text.cy == text_.GetSize().cy && date.cy == date_.GetSize().cy) return;
  FixSize(text_, text);
  FixSize(date_, date);
  // Takes the width from the caller but the height from the layout, because the texts now need
  // another height than before.
  const CSize wanted{size.cx, layout_box_->GetMinSize().cy};
  CItemBase::SetSize(wanted);
  layout_box_->SetSize(wanted);
  layout_box_->Layout();
  NotifyLayoutChanged();
}

void CItemActivity::DrawElements(Canvas& canvas) {
  icon_.Draw(canvas);
  text_.Draw(canvas);
  date_.Draw(canvas);
  separator_.Draw(canvas);
}

CItemEmptyActivity::~CItemEmptyActivity() {
  layout_box_.reset();
  if (Exists()) DestroyWindow();
}

void CItemEmptyActivity::CreateChildren() {
  SetBkColor(0xF1F1F1);
  image_.SetImageById(1155);
  auto* title_font = new CFontX();
  title_font->Create(ScaleY(17), false, false);
  title_.SetFont(title_font, true);
  title_.SetText(TranslateId(IDS_EMPTY_ACTIVITY_TITLE));
  title_.SetTextColor(0x646464);
  CFontX text_font;
  text_font.Create(ScaleY(13), false, false);
  text_.SetFont(text_font);
  text_.SetText(TranslateId(IDS_EMPTY_ACTIVITY_TEXT));
  text_.SetTextColor(0x646464);
  text_.SetAlignment(1);
  // Measured only after font and text are set, as the size depends on both.
  text_.SetSize(text_.CalcTextSize(text_.GetText(), ScaleX(288), 10000));
  layout_box_ = std::make_unique<CVLayout>();
  // This spacer and the one at the end stretch alike, which keeps the picture and texts in the
  // middle of the row.
  layout_box_->AddSpacer({1, ScaleY(1)}, {1, ScaleY(1)})->SetStretchX(1)->SetStretchY(1);
  layout_box_->AddItem(&image_, false)->SetAlignH(1);
  layout_box_->AddVSpace(ScaleY(20));
  layout_box_->AddItem(&title_, false)->SetAlignH(1);
  layout_box_->AddVSpace(ScaleY(8));
  layout_box_->AddItem(&text_, false)->SetAlignH(1);
  layout_box_->AddSpacer({1, ScaleY(1)}, {1, ScaleY(1)})->SetStretchX(1)->SetStretchY(1);
  SetLayout(layout_box_.get());
}

void CItemEmptyActivity::DrawElements(Canvas& canvas) {
  image_.Draw(canvas);
  title_.Draw(canvas);
  text_.Draw(canvas);
}

}  // namespace tarvo::gui
