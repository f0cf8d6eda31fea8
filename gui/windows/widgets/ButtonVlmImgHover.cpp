/*
 * Implements a flat button whose subclasses supply just a look record. Create has InitLook turn
 * that record into colours, icons, a caption and a laid-out row, whose size becomes the button's.
 * Painting picks a background from the state and draws the icon and caption where the layout put
 * them. Enabling or disabling swaps the caption colour and the icon, while the background is left
 * to OnDraw.
 */
#include "gui/windows/widgets/ButtonVlmImgHover.h"

#include <algorithm>

#include "gui/windows/Scaling.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/images/ImageCache.h"

using platform::ui::Canvas;
using platform::ui::ColorRef;
using platform::ui::OwnerDrawState;
using platform::ui::Rect;

namespace {
constexpr ColorRef kCaptionDisabled = 0x938E8E;
// Background indices of the action buttons' own order.
enum { kBackNormal, kBackHover, kBackPressed, kBackDisabled };
}  // namespace

ODButtonVlmImgHover::ODButtonVlmImgHover() : CControlItem(*this, {0, 0}, Rules{}) {}

bool ODButtonVlmImgHover::Create(CPoint position, CSize size, platform::ui::Wnd* parent, int id) {
  position_ = position;
  if (size.cx > 0 && size.cy > 0) size_ = size;
  // Runs here because a constructor could not reach the subclass's Look(), and before StoredRect()
  // because it replaces size_.
  InitLook();
  return OwnerDrawButton::Create(parent, StoredRect(), CreationStyle(), u"", id);
}

void ODButtonVlmImgHover::InitLook() {
  const SActionButtonLook look = Look();
  caption_enabled_ = look.caption_color;
  caption_disabled_ = kCaptionDisabled;
  caption_color_ = caption_enabled_;
  std::copy(std::begin(look.backgrounds), std::end(look.backgrounds), backgrounds_);
  radius_ = look.radius;
  if (look.icon != 0) {
    icon_enabled_ = GetImageCache().GetImage(look.icon);
    icon_disabled_ = GetImageCache().GetImage(look.icon_disabled);
  }
  // A fixed caption wins and the id is then not looked up, so such looks can carry -1.
  caption_.SetText(look.fixed_caption ? std::u16string(look.fixed_caption) : TranslateId(look.caption_id));
  font_.Create(ScaleY(look.font_height), false, false);

  // The font must be set before the text is measured. Fixing the unwrapped size keeps the caption
  // on one line.
  caption_.SetFont(font_);
  caption_.SetTextColor(caption_enabled_);
  const CSize text = caption_.CalcUnwrappedSize();
  caption_.SetFixedSize(text);
  caption_.SetSize(text);

  layout_ = std::make_unique<CHLayout>();
  layout_->SetMargins(ScaledSize(12, 6));
  // Equal stretch at both ends shares out the spare width and so centres the content.
  layout_->AddFixedSpacer(ScaledSize(1, 0))->SetStretchX(1);
  if (icon_enabled_) {
    ShowIcon(icon_enabled_);
    layout_->AddItem(&icon_, false)->SetAlignV(1);
    layout_->AddHSpace(ScaleX(8));
    layout_->AddItem(&caption_, false)->SetAlignV(1);
  } else {
    layout_->AddItem(&caption_, false)->SetAlignH(1)->SetAlignV(1);
  }
  layout_->AddFixedSpacer(ScaledSize(1, 0))->SetStretchX(1);
  layout_->Layout();
  const CSize min = layout_->GetMinSize();
  const CSize nominal = ScaledSize(look.nominal_size);
  // A long translation widens the button, but a short one does not shrink it below nominal:
  // content needing 150 by 28 against 128 by 32 gives 150 by 32.
  const CSize size{std::max(min.cx, nominal.cx), std::max(min.cy, nominal.cy)};
  layout_->SetSize(size);
  size_ = size;
}

void ODButtonVlmImgHover::ShowIcon(const std::shared_ptr<IDrawableImage>& icon) {
  shown_icon_ = icon;
  // Given null, icon_ keeps its last picture.
  if (icon) icon_.SetImage(icon);
}

void ODButtonVlmImgHover::OnEnableChanging(bool enable) {
  caption_color_ = enable ? caption_enabled_ : caption_disabled_;
  caption_.SetTextColor(caption_color_);
  ShowIcon(enable ? icon_enabled_ : icon_disabled_);
}

void ODButtonVlmImgHover::DrawItem(Canvas& canvas, const Rect& rect, const OwnerDrawState& state) {
  OnDraw(canvas, rect, state);
}

void ODButtonVlmImgHover::OnDraw(Canvas& canvas, const Rect& rect, const OwnerDrawState& state) {
  // These indices differ from ButtonLook, where 1 is pressed and 3 is hover, so a ChooseLook
  // result must not index backgrounds_.
  ColorRef background = backgrounds_[kBackNormal];
  if (!enabled_ || state.disabled) {
    background = backgrounds_[kBackDisabled];
  } else if (state.selected) {
    background = backgrounds_[kBackPressed];
  } else if (state.hot) {
    background = backgrounds_[kBackHover];
  }
  if (radius_ != 0) {
    canvas.FillRoundRect(rect, radius_, background);
  } else {
    canvas.FillRect(rect, background);
  }
  if (icon_enabled_) icon_.Draw(canvas);
  caption_.Draw(canvas);
}

namespace {
// The bytes read blue, green, red: 0xFF7A00 has blue FF, green 7A and red 00.
constexpr ColorRef kBlue = 0xFF7A00;
constexpr ColorRef kRed = 0x1A1ABD;
}  // namespace

SActionButtonLook ODStartSharing::Look() const {
  return {nullptr, IDS_BTN_SHARE, kBlue, {0xF1F1F1, 0xF8E3CD, 0xFADCBD, 0xF1F1F1}, 3, 1148, 1149, 14, {132, 32}};
}
SActionButtonLook ODStopSharing::Look() const {
  return {nullptr, IDS_BTN_UNSHARE, kRed, {0xF1F1F1, 0xD8D8EA, 0xCBCBE6, 0xF1F1F1}, 3, 1150, 1151, 14, {132, 32}};
}
SActionButtonLook ODDisconnect::Look() const {
  return {nullptr, IDS_BTN_DISCONNECT, kRed, {0xF1F1F1, 0xD8D8EA, 0xCBCBE6, 0xF1F1F1}, 3, 1152, 1153, 14, {128, 32}};
}
SActionButtonLook ODConnect::Look() const {
  // Icon ids of 0 leave both icons null, so InitLook lays out the caption alone.
  return {nullptr, IDS_BTN_CONNECT, kBlue, {0xF1F1F1, 0xF8E3CD, 0xFADCBD, 0xF1F1F1}, 3, 0, 0, 14, {128, 32}};
}
SActionButtonLook ODRemoveFromList::Look() const {
  return {nullptr, IDS_BTN_REMOVE, kRed, {0xF1F1F1, 0xD8D8EA, 0xCBCBE6, 0xF1F1F1}, 3, 0, 0, 14, {132, 32}};
}
SActionButtonLook ODActivityDone::Look() const {
  return {u"DONE", -1, kBlue, {0xFFFFFF, 0xF8E3CD, 0xFADCBD, 0xF1F1F1}, 3, 0, 0, 12, {62, 30}};
}
SActionButtonLook ODActivityClear::Look() const {
  // Radius 0 makes OnDraw fill a plain rectangle with square corners.
  return {u"Clear history", -1, kBlue, {0xF1F1F1, 0xE4E4E4, 0xDDDDDD, 0xF1F1F1}, 0, 0, 0, 14, {358, 44}};
}
