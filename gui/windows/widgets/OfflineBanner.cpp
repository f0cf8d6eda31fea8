/*
 * Shows a red banner with an icon, a title and a wrapped text whose link opens the contacts
 * address. The child controls are built while the window handles its creation message, in an order
 * that matters: the icon's size limits the text's width, and the title's bottom edge sets the
 * text's top. The banner then grows if the text does not fit. A click on the link comes back to
 * this window as a message, which opens the address.
 */
#include "gui/windows/widgets/OfflineBanner.h"

#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/widgets/ControlItem.h"
#include "platform/ui/canvas/TextLayout.h"

using platform::ui::LPARAM;
using platform::ui::LRESULT;
using platform::ui::Rect;
using platform::ui::WPARAM;
namespace msg = platform::ui::msg;
namespace style = platform::ui::style;

namespace {
constexpr platform::ui::ColorRef kRed = 0x6F6FFF;
constexpr char16_t kOpen[] = u"{url}";
constexpr char16_t kClose[] = u"{/url}";

// Searches from the start after each removal until nothing is found, so the marker must not be
// empty.
std::u16string Without(std::u16string text, std::u16string_view marker) {
  for (auto at = text.find(marker); at != std::u16string::npos; at = text.find(marker)) text.erase(at, marker.size());
  return text;
}
}  // namespace

OfflineBanner::OfflineBanner(platform::ui::Shell& shell, std::u16string contacts_url)
    : shell_(shell), contacts_url_(std::move(contacts_url)) {}

std::u16string OfflineBanner::BodyMarkup(std::u16string text) {
  const auto open = text.find(kOpen);
  const auto close = text.find(kClose);
  // A text without both markers, or with them in the wrong order, is shown as it is, without a
  // link.
  if (open == std::u16string::npos || close == std::u16string::npos || open > close) return text;
  // The closing marker is replaced first, because a change there leaves the earlier position
  // valid: in "a {url}b{/url}" the markers are at 2 and 8, and replacing the one at 2 first would
  // move the other.
  text.replace(close, std::char_traits<char16_t>::length(kClose), u"</a></u>");
  text.replace(open, std::char_traits<char16_t>::length(kOpen), u"<u><a href=\"APP:UWM_CLICK_CONTACT_SUPPORT\">");
  return text;
}

bool OfflineBanner::Create(platform::ui::Wnd* parent) {
  return Wnd::Create(parent, Rect::FromOriginSize(position_, size_),
                     style::kChild | (visible_ ? style::kVisible : 0), u"OfflineBanner", 0);
}

void OfflineBanner::PlaceIcon() {
  const CSize icon = icon_.GetSize();
  icon_.SetPosition({size_.cx - ScaleX(16) - icon.cx, (size_.cy - icon.cy) / 2});
}

int OfflineBanner::BodyWidth() const {
  // With a scale of one and a width of 484 this leaves 400 less the icon's width.
  return size_.cx - ScaleX(16) - icon_.GetSize().cx - ScaleX(20) - ScaleX(48);
}

int OfflineBanner::MeasureBody(int width) const {
  // The markers are not shown as text, so they must not count when the lines are broken.
  const std::u16string plain = Without(Without(TranslateId(IDSP_OFFLINE_BANNER_TEXT), kOpen), kClose);
  namespace draw_text = platform::ui::draw_text;
  // The height of 10000 only gives the text room; the bounds returned are those of the wrapped
  // lines.
  return platform::ui::LayOutText(FontMeasurer(), body_font_.Spec(), plain, {0, 0, width, 10000},
                                  draw_text::kWordBreak | draw_text::kCalcRect | draw_text::kNoPrefix)
      .bounds.Height();
}

LRESULT OfflineBanner::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  if (message == UWM_CLICK_CONTACT_SUPPORT) {
    shell_.OpenUrl(contacts_url_);
    return 0;
  }
  if (message != msg::kCreate) return Wnd::WindowProc(message, w, l);
  const LRESULT result = Wnd::WindowProc(message, w, l);
  // A result of -1 refuses the window, so no child is built for it.
  if (result == -1) return result;
  // A zero side means that no size was chosen before creation; a side that was set is kept.
  if (size_.cx == 0) size_.cx = ScaleX(484);
  if (size_.cy == 0) size_.cy = ScaleY(104);
  ResizeControl(*this, size_);
  icon_.SetBackgroundColor(kRed);
  icon_.SetImageById(1074);
  icon_.Create({0, 0}, this);
  // The icon can be placed only once its picture has given it a size.
  PlaceIcon();
  title_.SetText(TranslateId(IDSP_OFFLINE_BANNER_TITLE));
  title_.SetFont(ScaleY(12), true, false);
  title_.SetTextColor(0xFFFFFF);
  title_.SetBackgroundColor(kRed);
  title_.Create(ScaledPoint(24, 26), this);
  body_font_.Create(ScaleY(12), false, false);
  body_ = BodyMarkup(TranslateId(IDSP_OFFLINE_BANNER_TEXT));
  const int width = BodyWidth();
  body_height_ = MeasureBody(width);
  // The gap is three tenths of the title's height: 6 pixels for a title of 20.
  const int body_top = title_.GetBottom() + title_.GetSize().cy * 3 / 10;
  // The command needs this window's handle, so it is set here, and its name must match the link
  // that BodyMarkup writes.
  body_control_.SetAppCommands({{Handle(), UWM_CLICK_CONTACT_SUPPORT, 0, u"UWM_CLICK_CONTACT_SUPPORT"}});
  body_control_.SetFont(body_font_.Spec());
  body_control_.SetTextColor(0xFFFFFF);
  body_control_.Create(this, Rect::FromOriginSize({title_.GetPosition().x, body_top}, {width, body_height_}),
                       style::kChild | style::kVisible, u"", kBodyId);
  body_control_.SetHtml(body_);
  // With a scale of one, a height of 104 and a text top of 50 leave 104 - 26 - 50 = 28 rows; a
  // text of 40 makes the banner 50 + 40 + 26 = 116 high.
  if (size_.cy - ScaleY(26) - body_top < body_height_) {
    size_.cy = body_top + body_height_ + ScaleY(26);
    ResizeControl(*this, size_);
    // The icon is centred on the height, which has just changed.
    PlaceIcon();
  }
  return result;
}

void OfflineBanner::SetVisible(bool visible) {
  // Kept as well as applied, because Create reads it to decide whether the window starts visible.
  visible_ = visible;
  ShowWindow(visible);
}

void OfflineBanner::SetWidth(int width) {
  size_.cx = width;
  ResizeControl(*this, size_);
  PlaceIcon();
  ResizeControl(body_control_, {BodyWidth(), body_height_});
  Invalidate();
}

bool OfflineBanner::OnEraseBackground(platform::ui::Canvas& canvas) {
  canvas.FillRect(GetClientRect(), kRed);
  // Reports the background as done, so no default erase paints another colour first.
  return true;
}

void OfflineBanner::OnPaint(platform::ui::Canvas& canvas) { canvas.FillRect(GetClientRect(), kRed); }
