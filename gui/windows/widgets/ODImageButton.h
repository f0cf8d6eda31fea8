#pragma once

#include <memory>

#include "gui/windows/images/DrawableImage.h"
#include "gui/windows/widgets/ControlBackground.h"
#include "gui/windows/widgets/ControlItem.h"
#include "platform/ui/window/OwnerDrawButton.h"

namespace nembris::gui {

// A button that shows only a picture, one for each look, centred on the
// parent's background or a solid colour; a red frame shows where no picture
// is set. A click reaches the parent as the button-clicked command with the
// control id. Window thread only.
class CODImageButton : public platform::ui::OwnerDrawButton, public CControlItem {
 public:
  CODImageButton();

  // At the stored position and size. False when the window cannot be
  // created; the setters then only store.
  bool Create(platform::ui::Wnd* parent, int id);

  void SetNormalImage(std::shared_ptr<IDrawableImage> image, bool repaint);
  void SetPressedImage(std::shared_ptr<IDrawableImage> image, bool repaint);
  void SetHoverImage(std::shared_ptr<IDrawableImage> image, bool repaint);
  void SetDisabledImage(std::shared_ptr<IDrawableImage> image, bool repaint);
  // Also switches to the solid background.
  void SetBackgroundColor(platform::ui::ColorRef color);
  void SetBackgroundMode(int mode);

  // The picture a paint in `state` shows; null when none is set.
  std::shared_ptr<IDrawableImage> ImageFor(const platform::ui::OwnerDrawState& state) const;
  // Paints for `state`; also what a headless test calls.
  void OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& rect,
              const platform::ui::OwnerDrawState& state);

 protected:
  void DrawItem(platform::ui::Canvas& canvas, const platform::ui::Rect& rect,
                const platform::ui::OwnerDrawState& state) override;

 private:
  void Store(std::shared_ptr<IDrawableImage>& slot, std::shared_ptr<IDrawableImage> image, bool repaint);

  CControlBackground background_;
  std::shared_ptr<IDrawableImage> normal_;
  std::shared_ptr<IDrawableImage> pressed_;
  std::shared_ptr<IDrawableImage> hover_;
  std::shared_ptr<IDrawableImage> disabled_;
};

// The fold arrow of a node's header row, in a default and an alternate set.
class CFoldButton : public CODImageButton {
 public:
  CFoldButton();
  bool Create(platform::ui::Wnd* parent, int id);
  void SetFolded(bool folded);
  bool IsFolded() const { return folded_; }
  void SetDefaultImages();
  void SetAlternateImages();
  void SetUnfoldedImages(std::shared_ptr<IDrawableImage> normal, std::shared_ptr<IDrawableImage> disabled);
  void SetFoldedImages(std::shared_ptr<IDrawableImage> normal, std::shared_ptr<IDrawableImage> disabled);

 private:
  struct Pair {
    std::shared_ptr<IDrawableImage> normal;
    std::shared_ptr<IDrawableImage> disabled;
  };
  void ApplyImages();

  bool folded_ = false;
  Pair unfolded_;
  Pair folded_images_;
};

// The chat button of a node's header row. The look setters do not repaint:
// the row repaints after it chose one.
class CChatButton : public CODImageButton {
 public:
  CChatButton();
  void SetNormalLook();
  void SetNoChatLook();
  void SetUnreadLook();

 private:
  void SetLook(unsigned normal, unsigned hover);
};

}  // namespace nembris::gui
