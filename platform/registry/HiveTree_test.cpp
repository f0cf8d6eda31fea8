/*
 * Tests the text form of a hive and the rules for names and paths that it rests on. A tree built
 * by hand goes through SerializeHive and ParseHive and must come back the same, while texts with
 * one thing wrong must be refused. SplitPath and FoldCase are checked at their limits, and
 * EscapeName with names that would otherwise break a line. The tests share no state and touch no
 * hive file, so they can run in any order.
 */
#include "platform/registry/HiveTree.h"

#include <gtest/gtest.h>

#include "platform/registry/HiveText.h"

namespace platform::registry::internal {
namespace {

TEST(HiveTree, RoundTripKeepsAwkwardNamesAndData) {
  HiveTree tree;
  tree.sequence = 41;
  KeyNode& software = tree.root.AddChild(u"Software", 3);
  KeyNode& odd = software.AddChild(u"with space %25 \u00e9\u20ac", 7);
  odd.values.push_back({u"", REG_SZ, {'a', 0, 0, 0}});  // the default value
  // Unescaped, the line break would end the "value" line early. The empty data takes the "-" form
  // of the hex field.
  odd.values.push_back({u"line\nbreak\r%", REG_BINARY, {}});
  // A surrogate without its partner has no valid UTF-8 form, so the escape has to carry it for the
  // name to survive.
  odd.values.push_back({std::u16string(1, char16_t(0xD800)) + u" lone surrogate", REG_DWORD, {1, 2, 3, 4}});
  odd.values.push_back({u"\\back\\slash ", REG_QWORD, {0, 0, 0, 0, 0, 0, 0, 0xFF}});
  tree.root.values.push_back({u"at root", REG_NONE, {0x00}});

  const std::string text = SerializeHive(tree);
  HiveTree parsed;
  ASSERT_TRUE(ParseHive(text, parsed)) << text;
  // Equal texts cover whatever SerializeHive writes; the checks below then show that the parsed
  // tree itself holds the right things.
  EXPECT_EQ(SerializeHive(parsed), text);
  EXPECT_EQ(parsed.sequence, 41u);
  // Asks in capitals for names stored in mixed case, since Find must fold A-Z. The accented letter
  // keeps its case here because it would not fold.
  const KeyNode* found = parsed.Find({u"SOFTWARE", u"WITH SPACE %25 \u00e9\u20ac"});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->stamp, 7u);
  ASSERT_EQ(found->values.size(), 4u);
  for (size_t i = 0; i < found->values.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(found->values[i].name, odd.values[i].name);
    EXPECT_EQ(found->values[i].type, odd.values[i].type);
    EXPECT_EQ(found->values[i].data, odd.values[i].data);
  }
}

// "A\A\...\A", `depth` names.
std::string DeepPath(size_t depth) {
  std::string path = "A";
  for (size_t level = 1; level < depth; ++level) path += "\\A";
  return path;
}

std::string HiveWithKey(const std::string& path) { return "velmora-hive 1\nsequence 2\nkey 0 " + path + "\nend\n"; }

TEST(HiveTree, RejectsDamagedFiles) {
  // "key 0 " with nothing after the blank is the root itself, whose path is empty.
  const std::string good = "velmora-hive 1\nsequence 2\nkey 0 \nkey 2 A\nvalue 4 01000000 n\nend\n";
  HiveTree tree;
  ASSERT_TRUE(ParseHive(good, tree));
  // `good` ends in the four characters "end\n": dropping four removes the line, and dropping one
  // removes just its line break, which must be refused too. The doubled value is spelt "n" and "N"
  // because value names that fold alike are the same name.
  const struct {
    const char* what;
    std::string text;
  } kCases[] = {
      {"empty file", ""},
      {"cut before the end line", good.substr(0, good.size() - 4)},
      {"cut inside the end line", good.substr(0, good.size() - 1)},
      {"another header", "velmora-hive 2\nsequence 2\nend\n"},
      {"no sequence", "velmora-hive 1\nend\n"},
      {"value before any key", "velmora-hive 1\nsequence 2\nvalue 4 01000000 n\nend\n"},
      {"odd hex length", "velmora-hive 1\nsequence 2\nkey 0 \nvalue 4 010 n\nend\n"},
      {"bad hex digit", "velmora-hive 1\nsequence 2\nkey 0 \nvalue 4 0g n\nend\n"},
      {"same value twice", "velmora-hive 1\nsequence 2\nkey 0 \nvalue 4 00 n\nvalue 4 00 N\nend\n"},
      {"empty key name", "velmora-hive 1\nsequence 2\nkey 0 A\\\\B\nend\n"},
      {"bad escape", "velmora-hive 1\nsequence 2\nkey 0 %zz\nend\n"},
      {"lines after the end", good + "key 1 B\n"},
      {"unknown line", "velmora-hive 1\nsequence 2\nkeys 0 \nend\n"},
      {"a key below the deepest level", HiveWithKey(DeepPath(kMaxKeyDepth + 1))},
      // a tree this deep would overflow the stack of whatever walks it
      {"a key 300,000 levels deep", HiveWithKey(DeepPath(300000))},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.what);
    EXPECT_FALSE(ParseHive(test.text, tree));
  }
  // The same helpers at exactly the deepest level must parse, which shows that the two deep cases
  // above fail for their depth and not for the rest of their text.
  EXPECT_TRUE(ParseHive(HiveWithKey(DeepPath(kMaxKeyDepth)), tree));
}

// Each value is checked against those before it through a set, not a search.
TEST(HiveTree, ReadsAKeyWithManyValues) {
  std::string text = "velmora-hive 1\nsequence 2\nkey 0 A\n";
  // Searching all earlier values for each new one would take about 200 million name comparisons
  // here (20,000 * 19,999 / 2).
  constexpr int kValues = 20000;
  for (int index = 0; index < kValues; ++index) text += "value 4 01000000 v" + std::to_string(index) + "\n";
  text += "end\n";
  HiveTree tree;
  ASSERT_TRUE(ParseHive(text, tree));
  EXPECT_EQ(tree.Find({u"A"})->values.size(), static_cast<size_t>(kValues));
}

TEST(HiveTree, PathsSplitAndFold) {
  // Starts with a leftover name, because SplitPath must replace the old contents even when the
  // path is empty.
  std::vector<std::u16string> parts{u"stale"};
  EXPECT_TRUE(SplitPath(u"", parts));
  EXPECT_TRUE(parts.empty());
  EXPECT_TRUE(SplitPath(u"A\\b\\", parts));
  EXPECT_EQ(parts, (std::vector<std::u16string>{u"A", u"b"}));
  EXPECT_FALSE(SplitPath(u"A\\\\b", parts));
  // A leading backslash makes the first name empty, unlike a trailing one, which is dropped.
  EXPECT_FALSE(SplitPath(u"\\A", parts));
  EXPECT_FALSE(SplitPath(std::u16string(256, u'x'), parts));
  EXPECT_TRUE(SplitPath(std::u16string(255, u'x'), parts));
  std::u16string deepest = u"k";
  for (size_t level = 1; level < kMaxKeyDepth; ++level) deepest += u"\\k";
  EXPECT_TRUE(SplitPath(deepest, parts));
  EXPECT_EQ(parts.size(), kMaxKeyDepth);
  EXPECT_FALSE(SplitPath(deepest + u"\\k", parts));
  // Only A-Z fold; other letters compare exactly.
  EXPECT_EQ(FoldCase(u"AbZ\u00c9"), u"abz\u00c9");
}

TEST(HiveText, EscapeIsLosslessAndOneLine) {
  const std::u16string kNames[] = {u"", u"plain", u"50% off\r\n", std::u16string(1, char16_t(0xDC00)),
                                   u"\U0001F600 emoji"};
  for (const std::u16string& name : kNames) {
    const std::string escaped = EscapeName(name);
    EXPECT_EQ(escaped.find('\n'), std::string::npos);
    // Starts as something else, so that an UnescapeName that left its result alone for the empty
    // name would be caught.
    std::u16string back = u"wrong";
    EXPECT_TRUE(UnescapeName(escaped, back));
    EXPECT_EQ(back, name);
  }
}

}  // namespace
}  // namespace platform::registry::internal
