#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/ui/canvas/Geometry.h"
#include "platform/ui/canvas/Image.h"

namespace platform::ui {

// The client's icon in the desktop's notification area. Window thread only.
class TrayIcon {
 public:
  class Delegate {
   public:
    // A click on the icon: msg::kLButtonUp, kRButtonUp or kLButtonDblClk.
    // Called synchronously from the message loop; may delete nothing.
    virtual void OnTrayMouse(unsigned message) = 0;

   protected:
    virtual ~Delegate() = default;
  };
  enum class BalloonIcon { kNone, kInformation, kWarning, kError };

  virtual ~TrayIcon() = default;
  // Shows the icon, or changes picture and tip when it shows already.
  virtual bool Add(const Image& icon, std::u16string_view tip) = 0;
  virtual bool Delete() = 0;
  virtual bool ShowBalloon(std::u16string_view title, std::u16string_view text, BalloonIcon icon) = 0;
  // Where the icon is on the screen; nothing when the desktop does not say.
  virtual std::optional<Rect> GetRect() const = 0;

  // The desktop's own tray; `delegate` must outlive the icon.
  static std::unique_ptr<TrayIcon> Create(Delegate* delegate);
};

}  // namespace platform::ui
