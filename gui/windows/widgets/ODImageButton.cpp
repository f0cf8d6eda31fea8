/*
 * Draws buttons that consist of a picture chosen by state, with fallbacks where a look has none.
 * The setters fill four picture slots, and a paint draws the background, picks a slot and centres
 * its picture. The fold button keeps two pairs of pictures and copies the pair for its fold state
 * into those slots, while the chat button swaps cached pictures to change its look. Both set their
 * size in the constructor, before creation uses it.
 */
#include "gui/windows/widgets/ODImageButton.h"

#include "gui/windows/Scaling.h"
#include "gui/windows/images/ImageCache.h"
#include "gui/windows/widgets/ButtonDrawing.h"
#include "platform/ui/canvas/SystemColors.h"

using platform::ui::Canvas;
using platform::ui::OwnerDrawState;
using platform::ui::Rect;

namespace nembris::gui {

namespace {
// The low byte of a ColorRef is red, so this is pure red and not blue.
constexpr platform::ui::ColorRef kMissingImageFrame = 0x0000FF;
constexpr CControlItem::Rules kImageButtonRules{false, false, false};
}  // namespace

CODImageButton::CODImageButton()
    : CControlItem(*this, ScaledSize(16, 16), kImageButtonRules),
      background_(GetSysColorRgb(platform::ui::sys_color::kButtonFace)) {}

bool CODImageButton::Create(platform::ui::Wnd* parent, int id) {
  return OwnerDrawButton::Create(parent, StoredRect(), CreationStyle(), u"", id);
}

// With `repaint` false a caller can fill several slots and have the window painted once, after the
// last.
void CODImageButton::Store(std::shared_ptr<IDrawableImage>& slot, std::shared_ptr<IDrawableImage> image,
                           bool repaint) {
  slot = std::move(image);
  if (repaint) Invalidate();
}

void CODImageButton::SetNormalImage(std::shared_ptr<IDrawableImage> image, bool repaint) {
  Store(normal_, std::move(image), repaint);
}
void CODImageButton::SetPressedImage(std::shared_ptr<IDrawableImage> image, bool repaint) {
  Store(pressed_, std::move(image), repaint);
}
void CODImageButton::SetHoverImage(std::shared_ptr<IDrawableImage> image, bool repaint) {
  Store(hover_, std::move(image), repaint);
}
void CODImageButton::SetDisabledImage(std::shared_ptr<IDrawableImage> image, bool repaint) {
  Store(disabled_, std::move(image), repaint);
}

void CODImageButton::SetBackgroundColor(platform::ui::ColorRef color) {
  background_.SetColor(color);
  Invalidate();
}

void CODImageButton::SetBackgroundMode(int mode) {
  background_.SetMode(mode);
  Invalidate();
}

// Disabled wins over pressed, and pressed over hover. A missing pressed picture falls back to the
// hover one, and a look still without a picture takes the normal one; the result is null only when
// that is missing too.
std::shared_ptr<IDrawableImage> CODImageButton::ImageFor(const OwnerDrawState& state) const {
  std::shared_ptr<IDrawableImage> chosen;
  if (state.disabled) {
    chosen = disabled_;
  } else if (state.selected) {
    chosen = pressed_ ? pressed_ : hover_;
  } else if (state.hot) {
    chosen = hover_;
  }
  return chosen ? chosen : normal_;
}

void CODImageButton::DrawItem(Canvas& canvas, const Rect& rect, const OwnerDrawState& state) {
  OnDraw(canvas, rect, state);
}

void CODImageButton::OnDraw(Canvas& canvas, const Rect& rect, const OwnerDrawState& state) {
  // Painted first, since a picture smaller than the button leaves the rest of it to the
  // background.
  background_.Paint(canvas, *this, position_, rect);
  const std::shared_ptr<IDrawableImage> image = ImageFor(state);
  if (!image) {
    DrawSolidBorder(canvas, rect, kMissingImageFrame, 1);
    return;
  }
  const CSize image_size = image->GetSize();
  // Centred in the stored size, not in `rect`: a 10 pixel picture in a 16 pixel button starts at
  // 3, and a 20 pixel one at -2, reaching over both edges.
  image->Draw(canvas, (size_.cx - image_size.cx) / 2, (size_.cy - image_size.cy) / 2);
}

CFoldButton::CFoldButton() { size_ = ScaledSize(15, 15); }

bool CFoldButton::Create(platform::ui::Wnd* parent, int id) {
  if (!CODImageButton::Create(parent, id)) return false;
  ApplyImages();
  return true;
}

void CFoldButton::SetFolded(bool folded) {
  folded_ = folded;
  ApplyImages();
}

// The fold states differ in the normal picture only and share the disabled one, 1056; the
// alternate set does the same.
void CFoldButton::SetDefaultImages() {
  CImageCache& cache = GetImageCache();
  SetUnfoldedImages(cache.GetImage(1052), cache.GetImage(1056));
  SetFoldedImages(cache.GetImage(1054), cache.GetImage(1056));
}

void CFoldButton::SetAlternateImages() {
  CImageCache& cache = GetImageCache();
  SetUnfoldedImages(cache.GetImage(1053), cache.GetImage(1056));
  SetFoldedImages(cache.GetImage(1055), cache.GetImage(1056));
}

// The pair is stored even if the other fold state is showing; ApplyImages then picks by the
// current state, so the order of these setters and SetFolded does not matter.
void CFoldButton::SetUnfoldedImages(std::shared_ptr<IDrawableImage> normal, std::shared_ptr<IDrawableImage> disabled) {
  unfolded_ = {std::move(normal), std::move(disabled)};
  ApplyImages();
}

void CFoldButton::SetFoldedImages(std::shared_ptr<IDrawableImage> normal, std::shared_ptr<IDrawableImage> disabled) {
  folded_images_ = {std::move(normal), std::move(disabled)};
  ApplyImages();
}

void CFoldButton::ApplyImages() {
  const Pair& pair = folded_ ? folded_images_ : unfolded_;
  // Only the second call repaints, when both slots already hold the new pair. The hover and
  // pressed slots are left alone, so unless they are set those looks show the normal picture.
  SetNormalImage(pair.normal, false);
  SetDisabledImage(pair.disabled, true);
}

CChatButton::CChatButton() {
  auto disabled = GetImageCache().GetImage(1090);
  // The button takes its size from the disabled picture, read before the pointer is moved into its
  // slot.
  size_ = disabled->GetSize();
  SetDisabledImage(std::move(disabled), false);
  SetNormalLook();
}

// No pressed picture is set, so a pressed button shows the hover one.
void CChatButton::SetLook(unsigned normal, unsigned hover) {
  SetNormalImage(GetImageCache().GetImage(normal), false);
  SetHoverImage(GetImageCache().GetImage(hover), false);
}

void CChatButton::SetNormalLook() { SetLook(1086, 1087); }
// Shows the picture of the disabled look while the button still reacts to the mouse.
void CChatButton::SetNoChatLook() { SetLook(1090, 1087); }
void CChatButton::SetUnreadLook() { SetLook(1088, 1089); }

}  // namespace nembris::gui
