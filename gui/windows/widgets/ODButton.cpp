/*
 * Paints caption buttons from a small table of colours, one entry for each look. Creation stores
 * the geometry, has the virtual InitColors fill the table and then makes the window; a paint picks
 * the entry for the current state and draws fill, border, caption and focus mark from it. The
 * subclasses change the table only, apart from the invitation buttons, which also take their
 * caption and text colour from virtual methods.
 */
#include "gui/windows/widgets/ODButton.h"

#include "gui/windows/Scaling.h"
#include "gui/windows/i18n/StringIds.h"
#include "platform/ui/canvas/TextLayout.h"

using platform::ui::Canvas;
using platform::ui::OwnerDrawState;
using platform::ui::Rect;
namespace draw_text = platform::ui::draw_text;

int GetODButtonFontHeight() { return ScaleY(15); }

CODButton::CODButton() : CControlItem(*this, {80, ScaleY(25)}, Rules{}) {}

bool CODButton::Create(std::u16string_view caption, const Rect& rect, platform::ui::Wnd* parent, int id) {
  position_ = rect.TopLeft();
  // Both sides must be positive for the size to be taken: 100 by 0 keeps the stored width as well
  // as the stored height.
  if (rect.Width() > 0 && rect.Height() > 0) size_ = rect.GetSize();
  // Runs here and not in the constructor, where a virtual call would reach the base colours
  // instead of the subclass's. Colours set before creation are therefore overwritten.
  InitColors();
  caption_ = caption;
  return OwnerDrawButton::Create(parent, StoredRect(), CreationStyle(), caption, id);
}

void CODButton::InitColors() {
  SetColors(kLookNormal, {0xDDDDDD, 0x808080, 0x000000});
  SetColors(kLookPressed, {0x808080, 0x808080, 0xFFFFFF});
  SetColors(kLookDisabled, {0xDDDDDD, 0x808080, 0x000000});
  SetColors(kLookHover, {0xDDDDDD, 0x808080, 0x000000});
}

void CODButton::DrawItem(Canvas& canvas, const Rect& rect, const OwnerDrawState& state) {
  OnDraw(canvas, rect, state);
}

void CODButton::OnDraw(Canvas& canvas, const Rect& rect, const OwnerDrawState& state) {
  const LookColors& look = colors_[ChooseLook(state)];
  canvas.FillRect(rect, look.background);
  // A border in the background's colour would not show and is skipped: CBlueButton gets one in its
  // normal look but none when pressed.
  if (look.border != look.background) DrawSolidBorder(canvas, rect, look.border, 1);
  DrawCaption(canvas, rect, look.text);
  // Drawn last so that the fill and the caption do not cover it.
  if (state.focus) DrawInsetFocusRect(canvas, rect, 2);
}

void CODButton::DrawCaption(Canvas& canvas, const Rect& rect, platform::ui::ColorRef color) {
  canvas.SetFont(CFontCache::Instance().GetFont(GetODButtonFontHeight(), false, false)->Spec());
  canvas.SetTextColor(color);
  Rect text_rect = rect;
  canvas.DrawText(caption_, text_rect, draw_text::kCenter | draw_text::kVCenter | draw_text::kSingleLine);
}

void CBlueButton::InitColors() {
  SetColors(kLookNormal, {0xFB8A11, 0xC66803, 0xFFFFFF});
  SetColors(kLookPressed, {0xC66803, 0xC66803, 0xFFFFFF});
  SetColors(kLookDisabled, {0xFABE80, 0xFABE80, 0xDCDCDC});
  SetColors(kLookHover, {0xE17B0F, 0xC66803, 0xFFFFFF});
}

void CGrayButton::InitColors() {
  SetColors(kLookNormal, {0xDCDCDC, 0xACACAC, 0x353535});
  SetColors(kLookPressed, {0xACACAC, 0xACACAC, 0x353535});
  SetColors(kLookDisabled, {0xDCDCDC, 0xACACAC, 0xACACAC});
  SetColors(kLookHover, {0xC5C5C5, 0xACACAC, 0x353535});
}

void CBlueButtonVlm::InitColors() {
  SetColors(kLookNormal, {0xD87900, 0xD87900, 0xFFFFFF});
  SetColors(kLookPressed, {0xB16300, 0xB16300, 0xFFFFFF});
  SetColors(kLookDisabled, {0xDCDCDC, 0xDCDCDC, 0xB6B6B6});
  // The hover look keeps the normal fill and differs by its border alone, which the normal look
  // does not have.
  SetColors(kLookHover, {0xD87900, 0xB16300, 0xFFFFFF});
}

void CGrayButtonVlm::InitColors() {
  SetColors(kLookNormal, {0xCCCCCC, 0xCCCCCC, 0x000000});
  SetColors(kLookPressed, {0x9A9A9A, 0x9A9A9A, 0x000000});
  SetColors(kLookDisabled, {0xDCDCDC, 0xDCDCDC, 0xB6B6B6});
  SetColors(kLookHover, {0xCCCCCC, 0x939393, 0x000000});
}

bool CInviteButton::Create(CPoint position, CSize, platform::ui::Wnd* parent, int id) {
  // The caption is looked up once, at creation; a later change of language needs SetCaption.
  return CODButton::Create(TranslateId(CaptionId()),
                           Rect::FromOriginSize(position, ScaledSize(180, 56)), parent, id);
}

void CInviteButton::InitColors() {
  // The three active looks share the subclass's text colour; the disabled look has its own grey.
  const platform::ui::ColorRef text = CaptionColor();
  SetColors(kLookNormal, {0xF1F1F1, 0xF1F1F1, text});
  SetColors(kLookPressed, {0xDDDDDD, 0xDDDDDD, text});
  SetColors(kLookDisabled, {0xF1F1F1, 0xF1F1F1, 0x938E8E});
  SetColors(kLookHover, {0xE4E4E4, 0xE4E4E4, text});
}

int ODConnectInvite::CaptionId() const { return IDS_BTN_CONNECT; }
int ODDeclineInvite::CaptionId() const { return IDS_BTN_DECLINE; }

// Before creation this only stores, and Create then replaces the text with its own argument.
void CODButton::SetCaption(std::u16string caption) {
  caption_ = std::move(caption);
  if (Exists()) Invalidate();
}
