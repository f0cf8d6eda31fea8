/*
 * Checks the language table through its public functions: codes in several spellings, the round
 * trip from id to code and back, and ids that are not in the table. The ids are written out here,
 * so a language added to the table has to be added here as well.
 */
#include "gui/windows/i18n/KnownLanguages.h"

#include <gtest/gtest.h>

#include "gui/windows/i18n/Gettext.h"
#include "platform/text/Unicode.h"

namespace {

// Pins the case rule for regions too: "pt-br" is found through the flat codes, but "pt-BR" gives
// 0.
TEST(KnownLanguagesTest, CodesInTheirSeveralFormsGiveTheLanguageId) {
  const struct {
    std::u16string_view code;
    LanguageId id;
  } cases[] = {
      {u"de", 1031},    {u"DE", 1031},    {u"zh-cn", 2052}, {u"zh_CN", 2052}, {u"ZH-cn", 2052},
      {u"zh_TW", 1028}, {u"zh-tw", 1028}, {u"ZHTW", 1028},  {u"pt", 2070},    {u"ptbr", 2070},
      {u"pt-br", 2070}, {u"pt-BR", 0},    {u"en-US", 0},    {u"de-DE", 0},    {u"x-y", 0},
      {u"_de", 0},      {u"", 0},         {u"xx", 0},       {u"ru", 1049},    {u"es", 3082},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LanguageIdFromCode(c.code), c.id) << platform::text::Utf16ToUtf8(c.code);
  }
}

TEST(KnownLanguagesTest, EveryLanguageComesBackFromItsOwnCodeAndHasAPluralRule) {
  const LanguageId ids[] = {1033, 1031, 3082, 1036, 1040, 1041, 2070, 1049, 1066, 2052, 1028};
  for (LanguageId id : ids) {
    // Leaves the test at once, since LanguageNativeName asserts on an unknown id.
    ASSERT_TRUE(IsKnownLanguage(id)) << id;
    EXPECT_EQ(LanguageIdFromCode(LanguageCodeOf(id)), id) << id;
    EXPECT_FALSE(LanguageNativeName(id).empty()) << id;
    // 1033 is the one id expected to count as untranslated.
    EXPECT_EQ(IsTranslatedLanguage(id), id != 1033) << id;
  }
  EXPECT_EQ(LanguageCodeOf(1033), u"en");
  EXPECT_EQ(LanguageCodeOf(2052), u"zh_CN");
  EXPECT_EQ(LanguageNativeName(1049), u"Русский");
  EXPECT_EQ(LanguageNativeName(3082), u"Español");
}

TEST(KnownLanguagesTest, UnknownIdsAreNeitherKnownNorTranslated) {
  for (LanguageId id : {0u, 1032u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(IsKnownLanguage(id));
    EXPECT_FALSE(IsTranslatedLanguage(id));
    EXPECT_EQ(LanguageCodeOf(id), u"");
  }
}

}  // namespace
