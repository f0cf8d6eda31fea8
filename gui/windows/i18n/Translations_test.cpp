/*
 * Checks how ids, language files, plural rules, placeholders and paths together give the text that
 * is shown. The translator is one shared instance, so the fixture resets it around each test. A
 * test that loads a language first points the translator at a temporary folder, writes a .tkv file
 * there and loads it by its code. Such a file is a run of records, a key followed by its text,
 * each led by its length.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "gui/windows/i18n/ClientPaths.h"
#include "gui/windows/i18n/EnglishLanguageFile.h"
#include "gui/windows/i18n/Gettext.h"
#include "gui/windows/i18n/LanguageFile.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "platform/text/Unicode.h"
#include "testing/LogCapture.h"
#include "testing/TempFolder.h"

namespace {

using platform::text::Utf8ToUtf16;

// A record of a language file, built by hand so that tests can also build
// damaged ones.
std::string Record(const std::string& bytes) {
  // The length takes four bytes, lowest first: "Abbrechen" is led by 09 00 00 00. It counts bytes
  // and not characters, so a Cyrillic letter in UTF-8 adds two.
  const auto n = static_cast<uint32_t>(bytes.size());
  std::string record = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 24)};
  return record + bytes;
}

// Resets the translator on both sides of a test, because a language loaded by one test would
// otherwise still be there for the next.
class TranslationsTest : public ::testing::Test {
 protected:
  TranslationsTest() { Gettext::Instance().ResetForTesting(); }
  ~TranslationsTest() override { Gettext::Instance().ResetForTesting(); }

  // Points the translator at the temporary folder, which it names relative
  // to the program's own folder.
  void UseFolder() {
    // The path is taken relative to the folder of the running binary, not to the working
    // directory.
    const auto program_folder = std::filesystem::canonical("/proc/self/exe").parent_path();
    Gettext::Instance().SetDirectory(Utf8ToUtf16(std::filesystem::relative(folder_.path(), program_folder).string()));
  }

  void WriteFile(const std::string& code, const std::string& content) { folder_.Write(code + ".tkv", content); }

  velmora::test::TempFolder folder_{"velmora-i18n"};
};

TEST_F(TranslationsTest, WithoutALanguageEveryIdShowsItsEnglishText) {
  EXPECT_EQ(TranslateId(IDS_APP_NAME), u"Velmora");
  EXPECT_EQ(TranslateId(IDSM_VLM_MENU_HELP), u"&Help && Support");
  EXPECT_EQ(StringIdName(IDS_USBCALSS_0x0D_SECURITY), "IDS_USBCALSS_0x0D_SECURITY");
  EXPECT_EQ(StringIdName(IDST_VLM_TRAY_TITLE), "IDST_VLM_TRAY_TITLE");
  // Adding or removing a row of the table has to change this number too.
  EXPECT_EQ(kStringIdCount, 272);
  // Translate gives the key itself back when it has no text, while TranslateId falls back to
  // English.
  EXPECT_EQ(Gettext::Instance().Translate(u"IDS_APP_NAME"), u"IDS_APP_NAME");
  EXPECT_EQ(Gettext::Instance().Translate(std::string_view("any key")), u"any key");
  for (int id = 0; id < kStringIdCount; ++id) EXPECT_FALSE(EnglishText(id).empty()) << StringIdName(id);
}

TEST_F(TranslationsTest, PluralRulesOfEachLanguage) {
  // Pairs of a count and its expected form. In Russian 21 and 22 follow their last digit (forms 0
  // and 1), but 11, 12 and 111 take form 2, and so do negative counts: -21 is not handled as 21.
  // The unlisted code "xx" agrees with English for 0 and 1.
  const struct {
    const char* code;
    std::vector<std::pair<int, int>> count_form;
  } cases[] = {
      {"ru", {{1, 0}, {2, 1}, {4, 1}, {5, 2}, {11, 2}, {12, 2}, {21, 0}, {22, 1}, {111, 2}, {0, 2}, {-1, 2}, {-21, 2}}},
      {"fr", {{0, 0}, {1, 0}, {2, 1}}},
      {"en", {{0, 1}, {1, 0}, {2, 1}}},
      {"de", {{1, 0}, {5, 1}}},
      {"ja", {{0, 0}, {1, 0}, {7, 0}}},
      {"zh_TW", {{2, 0}}},
      {"zh_tw", {{2, 1}}},  // the codes compare with exact case
      {"xx", {{0, 1}, {1, 0}}},
  };
  for (const auto& c : cases) {
    const PluralRule rule = PluralRuleForLanguage(c.code);
    for (const auto& [count, form] : c.count_form) EXPECT_EQ(rule(count), form) << c.code << " " << count;
  }
}

TEST_F(TranslationsTest, CountedTextsFollowTheLoadedLanguage) {
  UseFolder();
  // Only the plural id has a text in this file, so a choice of the singular id shows up as
  // English.
  WriteFile("ru", Record("IDSP_NODE_STATUS_DEVICES_2") + Record("{num} устройств"));
  // An empty file still loads: it brings no texts, only the plural rule of its code.
  WriteFile("ja", "");
  // The English rule until a language is loaded: 0 takes the plural.
  EXPECT_EQ(TranslatePluralId(0, IDSP_NODE_STATUS_DEVICES_1, IDSP_NODE_STATUS_DEVICES_2), u"{num} devices");
  ASSERT_TRUE(Gettext::Instance().LoadLanguage(u"ru"));
  // 2 has form 1, while 5 and 0 have form 2; any form but 0 leads to the plural id.
  for (int count : {2, 5, 0}) {
    EXPECT_EQ(TranslatePluralId(count, IDSP_NODE_STATUS_DEVICES_1, IDSP_NODE_STATUS_DEVICES_2), u"{num} устройств");
  }
  // 21 has form 0 in Russian, so the singular id is chosen, and the file has no text for it.
  EXPECT_EQ(TranslatePluralId(21, IDSP_NODE_STATUS_DEVICES_1, IDSP_NODE_STATUS_DEVICES_2), u"{num} device");
  ASSERT_TRUE(Gettext::Instance().LoadLanguage(u"ja"));
  // The Japanese rule gives form 0 for 5 as well, hence the singular text.
  EXPECT_EQ(TranslatePluralId(5, IDSP_NODE_STATUS_DEVICES_1, IDSP_NODE_STATUS_DEVICES_2), u"{num} device");
}

TEST_F(TranslationsTest, LoadedTextsReplaceEnglishExceptEmptyOnes) {
  UseFolder();
  // Holds an ordinary text, an empty one, a key given twice and a text with a zero byte inside.
  // The explicit length 3 keeps the byte after the zero, where a plain literal would end at "K".
  WriteFile("de", Record("IDS_BTN_CANCEL") + Record("Abbrechen") + Record("IDS_BTN_SHARE") + Record("") +
                      Record("IDS_BTN_CONNECT") + Record("Verbinden") + Record("IDS_BTN_CONNECT") +
                      Record("Verbinden!") + Record("IDS_KB") + Record(std::string("K\0B", 3)));
  ASSERT_TRUE(Gettext::Instance().LoadLanguage(u"de"));
  EXPECT_EQ(TranslateId(IDS_BTN_CANCEL), u"Abbrechen");
  EXPECT_EQ(TranslateId(IDS_BTN_SHARE), u"Start sharing");
  // Of two records with the same key the later one wins.
  EXPECT_EQ(TranslateId(IDS_BTN_CONNECT), u"Verbinden!");
  // The text read ends at its zero byte.
  EXPECT_EQ(TranslateId(IDS_KB), u"K");
  // The empty text is in the dictionary and Translate returns it; only TranslateId puts English in
  // its place.
  EXPECT_EQ(Gettext::Instance().Translate(u"IDS_BTN_SHARE"), u"");
  Gettext::Instance().Clear();
  EXPECT_EQ(TranslateId(IDS_BTN_CANCEL), u"Cancel");
}

TEST_F(TranslationsTest, DamagedFilesKeepTheRecordsBeforeTheDamageAndLogIt) {
  UseFolder();
  const std::string good = Record("IDS_BTN_CANCEL") + Record("Annuler");
  // The tails break off after a key, three bytes into an eight-byte text (the other four of the
  // seven are its length), inside a length, and at a length of 2147483647 with a single byte
  // behind it.
  const struct {
    const char* what;
    std::string tail;
  } cases[] = {
      {"key without text", Record("IDS_BTN_SHARE")},
      {"text cut short", Record("IDS_BTN_SHARE") + Record("Partager").substr(0, 7)},
      {"count cut short", std::string("\x05\x00", 2)},
      {"huge count", Record("IDS_BTN_SHARE") + std::string("\xff\xff\xff\x7f", 4) + "x"},
  };
  for (const auto& c : cases) {
    WriteFile("fr", good + c.tail);
    // The captured log goes on from case to case, so the count before the load is the base to
    // compare with.
    const size_t warnings = velmora::test::LogCapture::Get().Count("is damaged after 1 texts");
    ASSERT_TRUE(Gettext::Instance().LoadLanguage(u"fr")) << c.what;
    EXPECT_EQ(TranslateId(IDS_BTN_CANCEL), u"Annuler") << c.what;
    EXPECT_EQ(TranslateId(IDS_BTN_SHARE), u"Start sharing") << c.what;
    EXPECT_EQ(velmora::test::LogCapture::Get().Count("is damaged after 1 texts"), warnings + 1) << c.what;
  }
}

TEST_F(TranslationsTest, LanguageFilesAreFoundByCodeThenByLanguage) {
  UseFolder();
  WriteFile("zh", Record("IDS_BTN_CANCEL") + Record("取消"));
  std::u16string path;
  // There is no zh_TW.tkv, so the part before the underscore leads to zh.tkv.
  EXPECT_TRUE(Gettext::FindLanguageFile(Gettext::Instance().directory(), u"zh_TW", path));
  // The found path runs through the program's folder, so both sides are resolved before they are
  // compared.
  EXPECT_EQ(std::filesystem::canonical(platform::text::Utf16ToUtf8(path)),
            std::filesystem::canonical(folder_ / "zh.tkv"));
  // Nothing stands before this underscore, so there is no language to fall back to.
  EXPECT_FALSE(Gettext::FindLanguageFile(Gettext::Instance().directory(), u"_zh", path));

  ASSERT_TRUE(Gettext::Instance().LoadLanguage(u"zh_TW"));
  EXPECT_EQ(TranslateId(IDS_BTN_CANCEL), u"取消");
  // The rule is the one of the code asked for, not of the file found.
  EXPECT_EQ(Gettext::Instance().PluralIndex(3), 0);

  // A language without a file leaves the loaded one as it was.
  EXPECT_FALSE(Gettext::Instance().LoadLanguage(u"de"));
  EXPECT_EQ(TranslateId(IDS_BTN_CANCEL), u"取消");

  // An unreadable file empties the dictionary: English shows again.
  std::filesystem::create_directory(folder_ / "es.tkv");
  // A folder bearing the file's name plays the unreadable file: the name is found, but no records
  // can be read.
  EXPECT_FALSE(Gettext::Instance().LoadLanguage(u"es"));
  EXPECT_EQ(TranslateId(IDS_BTN_CANCEL), u"Cancel");

  folder_.Write("notes.txt", "");
  std::vector<std::u16string> names = {u"stale"};
  Gettext::Instance().ListLanguageFiles(names);
  std::sort(names.begin(), names.end());
  // The "stale" entry is gone, so the list is replaced rather than added to; notes.txt and the
  // folder es.tkv are left out.
  EXPECT_EQ(names, std::vector<std::u16string>({u"zh.tkv"}));
}

TEST_F(TranslationsTest, WrittenFilesReadBackAsTheyWere) {
  // The empty text and the emoji, a surrogate pair in UTF-16, are the entries most easily lost on
  // the way to the file and back.
  const LanguageDictionary dictionary = {
      {u"IDS_APP_NAME", u"Velmora"}, {u"IDS_BTN_CANCEL", u"Отмена"}, {u"IDS_EMPTY", u""}, {u"IDS_EMOJI", u"🙂 {num}"}};
  const std::u16string path = Utf8ToUtf16(folder_ / "ru.tkv");
  ASSERT_TRUE(WriteLanguageFile(path, dictionary));
  LanguageDictionary read;
  ASSERT_TRUE(ReadLanguageFile(path, read));
  EXPECT_EQ(read, dictionary);
  // The parent folder does not exist, and writing does not create it.
  EXPECT_FALSE(WriteLanguageFile(Utf8ToUtf16(folder_ / "missing/ru.tkv"), dictionary));
  EXPECT_FALSE(ReadLanguageFile(Utf8ToUtf16(folder_ / "none.tkv"), read));
}

TEST_F(TranslationsTest, PlaceholdersAreFilledEverywhereTheyStand) {
  std::u16string text = u"{num} of {num}, {name}";
  EXPECT_EQ(ReplacePlaceholderInt(text, u"{num}", -5), 2);
  EXPECT_EQ(text, u"-5 of -5, {name}");
  // The value holds the name itself: inserted text is not searched again, or the replacing would
  // never end.
  ReplacePlaceholderUtf8Name(text, "{name}", u"{name}{name}");
  EXPECT_EQ(text, u"-5 of -5, {name}{name}");
  ReplacePlaceholder(text, u"", u"x");
  EXPECT_EQ(text, u"-5 of -5, {name}{name}");
  EXPECT_EQ(ReplacePlaceholderUtf8NameInt(text, "{NAME}", 1), 0);

  std::u16string traffic = TranslateId(IDSP_DEV_STATUS_TRAFFIC);
  for (const char* name : {"{data_in}", "{units_in}", "{data_out}", "{units_out}"}) {
    traffic = FormatPlaceholder(traffic, name, u"7");
  }
  // The outer braces belong to the text and stay, as only the four exact names are replaced.
  EXPECT_EQ(traffic, u"{in: 7 7, out: 7 7}");
  EXPECT_EQ(FormatPlaceholderInt(TranslateId(IDSP_SHORT_PASSWORD_ERROR), "{num}", 4),
            u"Password should be at least 4 characters long.");
  EXPECT_EQ(TranslateId(IDSP_SHORT_PASSWORD_ERROR), u"Password should be at least {num} characters long.");
}

TEST_F(TranslationsTest, PathsJoinWithOneSeparator) {
  // A slash on both sides of the joint becomes one, but "//lang" keeps its second slash, and an
  // empty side adds none.
  const struct {
    std::u16string base, relative, joined;
  } cases[] = {
      {u"/opt/velmora/", u"/lang", u"/opt/velmora/lang"}, {u"/opt/velmora", u"lang", u"/opt/velmora/lang"},
      {u"", u"/lang", u"/lang"},                          {u"/opt", u"", u"/opt"},
      {u"/opt", u"//lang", u"/opt//lang"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.base, c.relative), c.joined);
  EXPECT_EQ(BuildFilePath(u"", u"de", u".tkv"), u"de.tkv");
  EXPECT_EQ(BuildFilePath(u"/lang", u"de", u".tkv"), u"/lang/de.tkv");

  std::u16string folder;
  ASSERT_TRUE(GetExecutableFolder(folder));
  EXPECT_EQ(folder, Utf8ToUtf16(std::filesystem::canonical("/proc/self/exe").parent_path().string()));
  EXPECT_EQ(MakePathRelativeToExecutable(u"lang"), folder + u"/lang");
}

TEST_F(TranslationsTest, TheEnglishFileHoldsEveryIdAndLoadsAsEnglish) {
  UseFolder();
  ASSERT_TRUE(WriteLanguageFile(Utf8ToUtf16(folder_ / "en.tkv"), EnglishDictionary()));
  ASSERT_TRUE(Gettext::Instance().LoadLanguage(u"en"));
  for (int id = 0; id < kStringIdCount; ++id) {
    std::u16string text;
    // Lookup is asked directly, because the English fallback of TranslateId would hide an id
    // missing from the file.
    ASSERT_TRUE(Gettext::Instance().Lookup(Utf8ToUtf16(StringIdName(id)), text)) << StringIdName(id);
    EXPECT_EQ(text, EnglishText(id));
  }
}

}  // namespace
