// The English texts the client shows, as its pages, rows, menus, boxes and
// log lines promise them to the user, one row per text id
// (testing/EnglishTexts.inc), against the string table.

#include <gtest/gtest.h>

#include <string>

#include "gui/windows/i18n/Gettext.h"
#include "gui/windows/i18n/StringIds.h"
#include "platform/text/Unicode.h"

namespace {

TEST(EnglishTexts, EveryQuotedTextIsTheOneShown) {
  Gettext::Instance().ResetForTesting();
  const struct {
    int id;
    std::u16string text;
  } kTexts[] = {
#include "gui/windows/i18n/testing/EnglishTexts.inc"
  };
  for (const auto& c : kTexts) {
    SCOPED_TRACE(platform::text::Utf16ToUtf8(c.text));
    EXPECT_EQ(TranslateId(c.id), c.text);
  }
}

}  // namespace
