#pragma once

#include <memory>
#include <string>

#include "gui/windows/Fonts.h"
#include "gui/windows/elements/ImageElement.h"
#include "gui/windows/elements/MultilineText.h"
#include "gui/windows/images/DrawableImage.h"
#include "gui/windows/layouts/BoxLayout.h"
#include "gui/windows/widgets/ButtonDrawing.h"
#include "gui/windows/widgets/ControlItem.h"
#include "platform/ui/window/OwnerDrawButton.h"

// What a row action button looks like: the subclasses differ only in this.
struct SActionButtonLook {
  // Fixed text, or else the text of the translation table's `caption_id`.
  const char16_t* fixed_caption = nullptr;
  int caption_id = -1;
  platform::ui::ColorRef caption_color = 0;
  // Normal, hover, pressed, disabled.
  platform::ui::ColorRef backgrounds[4] = {};
  int radius = 3;
  // Image ids of the icon enabled and disabled; 0: no icon.
  unsigned icon = 0;
  unsigned icon_disabled = 0;
  int font_height = 14;  // at 96 DPI
  CSize nominal_size;    // at 96 DPI
};

// The flat, rounded action button of the invitation rows and the activity
// page: a background in the colour of the look, and an optional icon in
// front of a caption laid out by a row layout inside the button. A click
// reaches the parent as the button-clicked command with the control id.
// Window thread only.
class ODButtonVlmImgHover : public platform::ui::OwnerDrawButton, public CControlItem {
 public:
  ODButtonVlmImgHover();

  // An empty size keeps the stored one; the look then sets the size the
  // content needs, at least the nominal size. False when the window cannot
  // be created.
  bool Create(CPoint position, CSize size, platform::ui::Wnd* parent, int id);
  // Sets colours, icons, caption and font, and lays the content out; Create
  // runs it.
  void InitLook();
  // Paints for `state`; also what a headless test calls.
  void OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& rect,
              const platform::ui::OwnerDrawState& state);

  platform::ui::ColorRef CaptionColor() const { return caption_color_; }
  // The icon element's picture; null without icon.
  const std::shared_ptr<IDrawableImage>& ShownIcon() const { return shown_icon_; }
  std::shared_ptr<IDrawableImage> EnabledIcon() const { return icon_enabled_; }
  std::shared_ptr<IDrawableImage> DisabledIcon() const { return icon_disabled_; }
  CSize CaptionSize() { return caption_.GetSize(); }

 protected:
  virtual SActionButtonLook Look() const = 0;
  void DrawItem(platform::ui::Canvas& canvas, const platform::ui::Rect& rect,
                const platform::ui::OwnerDrawState& state) override;
  void OnEnableChanging(bool enable) override;

 private:
  void ShowIcon(const std::shared_ptr<IDrawableImage>& icon);

  platform::ui::ColorRef caption_enabled_ = 0;
  platform::ui::ColorRef caption_disabled_ = 0;
  platform::ui::ColorRef caption_color_ = 0;
  platform::ui::ColorRef backgrounds_[4] = {0x938E8E, 0x938E8E, 0, 0};
  int radius_ = 0;
  std::shared_ptr<IDrawableImage> icon_enabled_;
  std::shared_ptr<IDrawableImage> icon_disabled_;
  std::shared_ptr<IDrawableImage> shown_icon_;
  CMultilineText caption_;
  CFontX font_;
  CImageElement icon_;
  std::unique_ptr<CHLayout> layout_;
};

class ODStartSharing : public ODButtonVlmImgHover {
 protected:
  SActionButtonLook Look() const override;
};
class ODStopSharing : public ODButtonVlmImgHover {
 protected:
  SActionButtonLook Look() const override;
};
class ODDisconnect : public ODButtonVlmImgHover {
 protected:
  SActionButtonLook Look() const override;
};
class ODConnect : public ODButtonVlmImgHover {
 protected:
  SActionButtonLook Look() const override;
};
class ODRemoveFromList : public ODButtonVlmImgHover {
 protected:
  SActionButtonLook Look() const override;
};
class ODActivityDone : public ODButtonVlmImgHover {
 protected:
  SActionButtonLook Look() const override;
};
class ODActivityClear : public ODButtonVlmImgHover {
 protected:
  SActionButtonLook Look() const override;
};
