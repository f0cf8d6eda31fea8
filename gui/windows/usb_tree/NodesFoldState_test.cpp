/*
 * Checks the fold state through its saved JSON text, its answers for single nodes, and a round
 * trip through the user's preferences. Table cases compare whole texts, so a superfluous or
 * missing member fails as surely as a wrong flag. The last test drives the same state through the
 * controller's port and its UTF-8 ids.
 */
#include "gui/windows/usb_tree/NodesFoldState.h"

#include <gtest/gtest.h>

#include "gui/windows/utils/UserPreferences.h"
#include "testing/ScopedMachineRoot.h"

namespace {

using tarvo::gui::NodesFoldState;

// The saved text after a few steps on a fresh state.
TEST(NodesFoldStateTest, SavedTextForAFewTrees) {
  // Each case is checked twice: the steps must give the text, and a fresh state that loads the
  // text must write it again unchanged.
  const struct {
    const char* name;
    std::function<void(NodesFoldState&)> steps;
    std::string json;
  } cases[] = {
      {"fresh", [](NodesFoldState&) {}, "{\"g\":0}\n"},
      {"one folded", [](NodesFoldState& s) { s.ToggleNode(u"B"); }, "{\"g\":0,\"n\":{\"B\":1}}\n"},
      {"folded and unfolded again",
       [](NodesFoldState& s) {
         s.ToggleNode(u"B");
         // The second toggle brings the node back to the global flag, which removes its entry
         // instead of storing 0.
         s.ToggleNode(u"B");
       },
       "{\"g\":0}\n"},
      {"all folded, one open",
       [](NodesFoldState& s) {
         s.FoldAll();
         // Toggling reads the global 1 and stores the opposite, so the one open node appears as an
         // explicit 0.
         s.ToggleNode(u"B");
       },
       "{\"g\":1,\"n\":{\"B\":0}}\n"},
      {"local folded by its real id",
       [](NodesFoldState& s) {
         s.SetLocalNodeId(u"L");
         // Changes both the entry "L" and the local flag, hence "m" beside "n" in the text. "A" is
         // toggled later but written first, as the entries are sorted by id.
         s.ToggleNode(u"L");
         s.ToggleNode(u"A");
       },
       "{\"g\":0,\"m\":1,\"n\":{\"A\":1,\"L\":1}}\n"},
      {"non-ASCII id", [](NodesFoldState& s) { s.SetNodeState(u"N\u00e9\u4e2d", true); },
       "{\"g\":0,\"n\":{\"N\xc3\xa9\xe4\xb8\xad\":1}}\n"},
      {"retained none", [](NodesFoldState& s) {
         s.FoldAll();
         s.ToggleNode(u"A");
         // The open "A" was the one exception; once it is dropped, the node follows the global 1
         // and "n" disappears.
         s.RetainNodes({});
       },
       "{\"g\":1}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodesFoldState state;
    c.steps(state);
    EXPECT_EQ(state.ToJson(), c.json);
    NodesFoldState loaded;
    ASSERT_TRUE(loaded.FromJson(c.json));
    EXPECT_EQ(loaded.ToJson(), c.json) << "survives a load";
  }
}

TEST(NodesFoldStateTest, LocalNodeAndRefusedIds) {
  NodesFoldState state;
  EXPECT_FALSE(state.IsNodeFolded(u"0"));
  state.SetNodeState(u"0", true);
  state.SetNodeState(u"", true);
  EXPECT_EQ(state.ToJson(), "{\"g\":0}\n") << "\"0\" and empty ids change nothing";
  state.SetLocalNodeId(u"L");
  state.ToggleNode(u"L");
  EXPECT_TRUE(state.IsNodeFolded(u"0")) << "toggling the real id moves the local flag";
  EXPECT_TRUE(state.IsNodeFolded(u"L"));
  EXPECT_FALSE(state.IsNodeFolded(u"other"));
  // Erasing the entry sends "L" back to the global flag, while "0" still answers from the separate
  // local flag.
  state.EraseNodeUtf8("L");
  EXPECT_FALSE(state.IsNodeFolded(u"L"));
  EXPECT_TRUE(state.IsNodeFolded(u"0"));
}

// What a stored text reads as: booleans, negatives and strings are the
// default; numbers above 1 are folded; text that is no object, or is nested
// deeper than the one JSON reader allows, changes nothing.
TEST(NodesFoldStateTest, StoredTextsAndTheirReading) {
  // The text begins with a valid "g" of 1, so a reader that took over values before noticing the
  // depth would show up in the result.
  const std::string too_deep =
      "{\"g\":1,\"n\":{\"A\":" + std::string(100, '[') + std::string(100, ']') + "}}";
  const struct {
    std::string stored;
    bool parses;
    std::string json_after;
  } cases[] = {
      {"{\"g\":true}", true, "{\"g\":0}\n"},
      {"{\"g\":2}", true, "{\"g\":1}\n"},
      {"{\"g\":1.0,\"m\":0}", true, "{\"g\":1,\"m\":0}\n"},
      {"{\"g\":-1,\"n\":{\"A\":\"1\",\"B\":3,\"\":1}}", true, "{\"g\":0,\"n\":{\"A\":0,\"B\":1}}\n"},
      {"[1,2]", false, "{\"g\":0,\"n\":{\"K\":1}}\n"},
      {"not json", false, "{\"g\":0,\"n\":{\"K\":1}}\n"},
      {"", false, "{\"g\":0,\"n\":{\"K\":1}}\n"},
      {too_deep, false, "{\"g\":0,\"n\":{\"K\":1}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    NodesFoldState state;
    // The entry "K" tells the two outcomes apart: a text that is read clears it, a refused one
    // leaves it in place.
    state.ToggleNode(u"K");
    EXPECT_EQ(state.FromJson(c.stored), c.parses);
    EXPECT_EQ(state.ToJson(), c.json_after);
  }
}

TEST(NodesFoldStateTest, KeptInThePreferences) {
  velmora::test::ScopedMachineRoot machine;
  UserPreferences preferences;
  preferences.Load();
  NodesFoldState state;
  state.LoadState(preferences);
  EXPECT_FALSE(state.IsNodeFolded(u"A")) << "a fresh user sees every node unfolded";
  state.ToggleNode(u"A");
  state.SaveState(preferences);

  // A second preferences object is loaded, so the state must have travelled through the store and
  // not through the first object's memory.
  UserPreferences later;
  later.Load();
  NodesFoldState restored;
  restored.LoadState(later);
  EXPECT_TRUE(restored.IsNodeFolded(u"A"));
}

}  // namespace

// The controller's side: UTF-8 ids, kept in the preferences, the local
// node's state carried to its real id, only existing nodes retained.
TEST(NodesFoldStateTest, ControllerPortSpeaksUtf8) {
  velmora::test::ScopedMachineRoot machine;
  UserPreferences preferences;
  preferences.Load();
  NodesFoldState state;
  tarvo::gui::NodesFoldStatePort port(state, preferences);
  port.LoadState();
  // The bytes C3 A9 are the UTF-8 form of U+00E9, so the port's id and the wide id toggled next
  // must name the same node.
  port.SetLocalNodeId("L\xC3\xA9");
  state.ToggleNode(u"L\u00E9");
  EXPECT_TRUE(state.IsNodeFolded(u"0")) << "the local node's state follows its real id";
  state.ToggleNode(u"A");
  state.ToggleNode(u"B");
  // "B" is missing from the set and loses its entry; the accented id survives only if it is
  // converted before the comparison.
  port.RetainNodes({"A", "L\xC3\xA9"});
  EXPECT_EQ(state.ToJson(), "{\"g\":0,\"m\":1,\"n\":{\"A\":1,\"L\xC3\xA9\":1}}\n");
  port.SaveState();
  // Folding everything after the save makes memory and preferences differ. "B" reading as unfolded
  // after the load shows that the global flag came back too, not just the entry for "A".
  port.SetAllNodes(1);
  EXPECT_EQ(state.ToJson(), "{\"g\":1}\n");
  port.LoadState();
  EXPECT_TRUE(state.IsNodeFolded(u"A")) << "read back from the preferences";
  EXPECT_FALSE(state.IsNodeFolded(u"B"));
}
