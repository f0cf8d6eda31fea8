/*
 * Fills a plain page with an icon and a title that names the refused page id when there is one;
 * the colour and a starting size are set in the constructor, before the children are made.
 */
#include "gui/windows/view/InvalidPage.h"

#include "common/Core/Logging.h"
#include "platform/text/Unicode.h"

namespace {
constexpr unsigned kInvalidIconImage = 1157;
// Fixed places and font size: the page looks the same at every size and DPI.
constexpr CPoint kIconAt{30, 30};
constexpr CPoint kTitleAt{30, 200};
constexpr int kTitleFontHeight = 17;
}  // namespace

InvalidPage::InvalidPage(std::optional<int> refused) : refused_(refused) {
  size_ = {300, 300};
  SetBackgroundColor(kBackground);
}

bool InvalidPage::CreatePage(platform::ui::Wnd* parent) {
  TARVO_LOGGER(logger);
  logger.Info("InvalidPage: create page");
  return CreatePageWindow(parent, u"InvalidPage");
}

void InvalidPage::CreateChildren() {
  icon_.SetImageById(kInvalidIconImage);
  icon_.SetBackgroundColor(GetBackgroundColor());
  icon_.Create(kIconAt, this);
  // A refused id of 42 gives "Invalid page! (42)"; an id of 0 is also shown, since the test is for
  // presence, not value.
  title_.SetText(refused_ ? u"Invalid page! (" + platform::text::Utf8ToUtf16(std::to_string(*refused_)) + u")"
                          : u"Invalid page!");
  title_.SetFont(kTitleFontHeight, false, false);
  title_.SetTextColor(kTitleColor);
  title_.Create(kTitleAt, this);
}
