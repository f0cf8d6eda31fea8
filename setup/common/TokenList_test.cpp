// The driver client token lists: adding and removing tokens as one table of
// steps on one value, the registry view the lists live in, and values of
// the wrong type.

#include "setup/common/TokenList.h"

#include <gtest/gtest.h>

#include "platform/registry/RegistryTesting.h"
#include "platform/text/Unicode.h"
#include "testing/ScopedMachineRoot.h"

namespace {

namespace registry = platform::registry;
using setup::kTokenKey;
using setup::kTokenValue;
using setup::kToolView;

// The list's text as stored, or "<missing>".
std::string Stored(std::u16string_view subkey = kTokenKey, registry::Access view = kToolView) {
  // A value of another type shows as "<missing>" too, because ReadRegString returns false for
  // both.
  std::string text;
  return setup::ReadRegString(subkey, kTokenValue, view, text) ? text : "<missing>";
}

// Writes the text as given, past JoinTokens, so that a step can begin with spacing the token
// functions would not produce themselves.
void Store(const std::u16string& text) {
  registry::Key key;
  ASSERT_EQ(registry::Key::Create(registry::Hive::kLocalMachine, kTokenKey, registry::KEY_ALL_ACCESS | kToolView, key),
            0);
  ASSERT_EQ(key.SetString(kTokenValue, text), 0);
}

// The steps share one value and run in order, so a step with a null stored_before depends on the
// text left by the one above it; moving or dropping a step changes what the later ones should
// expect. The first step needs a machine on which the list does not exist yet.
TEST(TokenListTest, AddingAndRemovingFollowTheListRules) {
  velmora::test::ScopedMachineRoot machine;
  struct Step {
    const char* what;
    const char* stored_before;  // null: keep what the last step left
    bool add;
    const char* token;
    // The count the call returns: the tokens present after an add, or those left after a remove.
    size_t result;
    const char* stored_after;
  } steps[] = {
      {"remove from a missing value", nullptr, false, "alpha", 0, "<missing>"},
      {"add to a missing value", nullptr, true, "alpha", 1, "alpha"},
      {"add a second", nullptr, true, "beta", 2, "alpha beta"},
      {"add one present", nullptr, true, "alpha", 2, "alpha beta"},
      {"tokens differ in case", nullptr, true, "Alpha", 3, "alpha beta Alpha"},
      {"remove one", nullptr, false, "alpha", 2, "beta Alpha"},
      {"remove one absent", nullptr, false, "gamma", 2, "beta Alpha"},
      {"stray spaces read as nothing", " alpha  beta ", true, "gamma", 3, "alpha beta gamma"},
      {"twice present goes twice", "alpha beta alpha", false, "alpha", 1, "beta"},
      {"the last token leaves empty text", "beta", false, "beta", 0, ""},
      {"remove from empty text", "", false, "beta", 0, ""},
      {"spaces only are empty", "   ", false, "beta", 0, "   "},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.stored_before) Store(platform::text::Utf8ToUtf16(step.stored_before));
    const size_t result =
        step.add ? setup::AddDriverClientToken(kTokenKey, kTokenValue, kToolView, step.token)
                 : setup::RemoveDriverClientToken(kTokenKey, kTokenValue, kToolView, step.token);
    EXPECT_EQ(result, step.result);
    // The text is checked besides the count because the count cannot show whether a write took
    // place. Removing beta from three spaces returns 0 and must leave the three spaces, since
    // nothing was erased.
    EXPECT_EQ(Stored(), step.stored_after);
  }
}

// Windows keeps the 32-bit view of HKLM\SOFTWARE under WOW6432Node. The test writes through
// kToolView and then looks for the result at that location.
TEST(TokenListTest, TheToolsListsLiveInThe32BitViewAndTheFormerOneCarriesTheSuffix) {
  velmora::test::ScopedMachineRoot machine;
  EXPECT_EQ(setup::AddDriverClientToken(setup::kLegacyTokenKey, kTokenValue, kToolView, setup::MakeLegacyToken("alpha")),
            1u);
  // Naming WOW6432Node in the 64-bit view reaches the redirected key directly, instead of
  // repeating the redirection that the write went through.
  EXPECT_EQ(Stored(u"SOFTWARE\\WOW6432Node\\QUILLON Software", registry::KEY_WOW64_64KEY), "alpha-nb");
  // The same subkey in the 64-bit view must stay without a list; a write that ignored its view
  // argument would show up here.
  EXPECT_EQ(Stored(setup::kLegacyTokenKey, registry::KEY_WOW64_64KEY), "<missing>");
  ASSERT_TRUE(setup::SetRestartFlag());
  registry::Key key;
  uint32_t flag = 0;
  ASSERT_EQ(registry::Key::Open(registry::Hive::kLocalMachine, u"Software\\WOW6432Node\\Nembris\\LORVEX",
                                registry::KEY_READ, key),
            0);
  ASSERT_EQ(key.GetDword(u"needrestart", flag), 0);
  EXPECT_EQ(flag, 1u);
}

// Puts a REG_MULTI_SZ value where the list belongs and runs each list operation against it. None
// may change it, as its content could still name programs that use the drivers.
TEST(TokenListTest, AListOfAnotherTypeIsNeitherReadNorReplaced) {
  velmora::test::ScopedMachineRoot machine;
  registry::Key key;
  ASSERT_EQ(registry::Key::Create(registry::Hive::kLocalMachine, kTokenKey, registry::KEY_ALL_ACCESS | kToolView, key),
            0);
  ASSERT_EQ(key.SetMultiString(kTokenValue, {u"alpha"}), 0);
  std::vector<std::string> tokens;
  EXPECT_EQ(setup::ReadTokenList(kTokenKey, kTokenValue, kToolView, tokens), setup::ListState::kWrongType);
  // The add finds no readable list and prepares one holding just beta, but the write is refused,
  // so the result is 0 and not 1.
  EXPECT_EQ(setup::AddDriverClientToken(kTokenKey, kTokenValue, kToolView, "beta"), 0u);
  EXPECT_EQ(setup::RemoveDriverClientToken(kTokenKey, kTokenValue, kToolView, "alpha"), 0u);
  // Returns nothing, so its effect shows only in the type check below.
  setup::ClearDriverClientTokens(kTokenKey, kTokenValue, kToolView);
  registry::ValueInfo value;
  ASSERT_EQ(key.GetValue(kTokenValue, value), 0);
  EXPECT_EQ(value.type, registry::REG_MULTI_SZ) << "left as it was";
  // A subkey that was never created must give kMissing and not kWrongType, since only the former
  // means that no program uses the drivers.
  EXPECT_EQ(setup::ReadTokenList(u"SOFTWARE\\Elsewhere", kTokenValue, kToolView, tokens), setup::ListState::kMissing);
}

}  // namespace
