#pragma once

#include <memory>
#include <string>

#include "gui/windows/images/DrawableImage.h"
#include "platform/ui/canvas/Color.h"

// The picture generated for an e-mail when no loaded one is shown: a
// mirrored 7 x 7 pattern on one of sixteen backgrounds, all chosen by the
// bits of the e-mail's MD5 digest, so one address always gets one picture.
namespace tarvo::gui {

struct AvatarPattern {
  int background_index = 0;
  platform::ui::ColorRef background = 0;
  platform::ui::ColorRef foreground = 0;
  bool cells[7][7] = {};  // [column][row]
};

AvatarPattern MakeAvatarPattern(const std::string& key_utf8);
// `cell` pixels per cell, centred in `size`.
std::shared_ptr<CManualImage> DrawAvatar(const AvatarPattern& pattern, platform::ui::Size size,
                                         platform::ui::Size cell);
// The picture at the screen's scale (18 x 18 cells of 2), kept in the PNG
// cache under the e-mail.
std::shared_ptr<IDrawableImage> GeneratedAvatar(const std::u16string& email);

}  // namespace tarvo::gui
