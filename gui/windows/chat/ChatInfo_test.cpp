/*
 * Checks the chat model through its public calls: how words and JSON values are read, which
 * changes raise which event codes, when messages count as unread, and what Reset keeps. Most tests
 * use a ChatRig, which registers recording listeners for node "N", and then compare the whole
 * event list, so an extra event fails a test just as a missing one does. Node "Q" serves as the
 * node without a record.
 */
#include "gui/windows/chat/ChatInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Core/JsonText/JsonText.h"

namespace tarvo::gui::chat {
namespace {

// A failed read is reported with its text but does not stop the test; the caller goes on with
// whatever value holds.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_EQ(Core::JsonText::Read(text, value), Core::JsonText::ReadResult::kRead) << text;
  return value;
}

// A chat model with a recording window callback on node "N" and recording
// changed and message-seen handlers.
struct ChatRig {
  Info info;
  std::vector<int> events;
  int changed = 0;
  std::vector<std::string> seen;

  // The callbacks capture this, so a rig must stay where it was built and not be copied.
  ChatRig() {
    info.SetChatCallback("N", [this](int event) { events.push_back(event); });
    info.ConnectChanged([this] { ++changed; });
    info.ConnectMessageSeen([this](const std::u16string&, const MessagePtr& m) { seen.push_back(m->GetId()); });
  }
  // Renders each message as id:state, such as "h1:3", so one comparison covers membership, order
  // and delivery state.
  std::vector<std::string> Ids() {
    std::vector<MessagePtr> messages;
    info.GetMessages("N", messages);
    std::vector<std::string> ids;
    for (const auto& m : messages) ids.push_back(m->GetId() + ":" + std::to_string(m->GetState()));
    return ids;
  }
};

// Words match exactly: "Ready", an empty word and an unknown one all fall back to 0. For values,
// id, mine, time and text must be present with fitting types and the id must not be empty, while
// an absent or unknown "st" gives state 0.
TEST(ChatModel, StatusWordsAndMessageValues) {
  const struct {
    const char* word;
    int status;
  } kWords[] = {{"idle", 0}, {"connecting", 1}, {"handshake", 2}, {"ready", 3}, {"offline", 4},
                {"deleted", 5}, {"cant_chat", 6}, {"wrong_proto", 7}, {"Ready", 0}, {"", 0}, {"busy", 0}};
  for (const auto& row : kWords) EXPECT_EQ(ChatStatusFromWord(row.word), row.status) << row.word;

  const struct {
    const char* json;
    bool built;
    int state;
  } kValues[] = {
      {R"({"id":"a","mine":true,"time":5,"text":"t"})", true, 0},
      {R"({"id":"a","mine":false,"time":5,"text":"t","st":"recv"})", true, 2},
      {R"({"id":"a","mine":false,"time":5,"text":"t","st":"seen"})", true, 3},
      {R"({"id":"a","mine":false,"time":5,"text":"t","st":"lost"})", true, 0},
      {R"({"mine":false,"time":5,"text":"t"})", false, 0},
      {R"({"id":"","mine":false,"time":5,"text":"t"})", false, 0},
      {R"({"id":"a","time":5,"text":"t"})", false, 0},
      {R"({"id":"a","mine":false,"text":"t"})", false, 0},
      {R"({"id":"a","mine":false,"time":5})", false, 0},
      {R"({"id":"a","mine":false,"time":"5","text":"t"})", false, 0},
      {R"({"id":"a","mine":false,"time":5,"text":{}})", false, 0},
      {R"(["a"])", false, 0},
  };
  for (const auto& row : kValues) {
    const MessagePtr message = Message::FromJson(Parse(row.json));
    EXPECT_EQ(message != nullptr, row.built) << row.json;
    // The state column means nothing in rows that must not build a message.
    if (message) {
      EXPECT_EQ(message->GetState(), row.state) << row.json;
    }
  }
  // Empty text is accepted, unlike missing text, and a negative time keeps its value.
  const MessagePtr wide = Message::FromJson(Parse(R"({"id":"w","mine":false,"time":-2000000000,"text":""})"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->GetTime(), -2000000000LL);
}

TEST(ChatModel, StatusHistoryAndMessagesRaiseTheirEvents) {
  ChatRig rig;
  rig.info.SetChatStatus("N", "ready");
  rig.info.SetChatStatus("N", "ready");
  EXPECT_EQ(rig.events, (std::vector<int>{1})) << "the same status twice tells the window once";
  EXPECT_EQ(rig.changed, 1);
  EXPECT_TRUE(rig.info.IsChatReady(u"N"));

  // The 7 is no object and h3 lacks "mine" and "text", so two of the four elements remain.
  const Json::Value history = Parse(R"([{"id":"h1","mine":true,"time":1,"text":"a","st":"seen"},
      {"id":"h2","mine":false,"time":2,"text":"b","st":"seen"}, 7, {"id":"h3","time":3}])");
  rig.info.SetChatStatusAndHistory("N", "ready", history);
  rig.info.SetChatStatusAndHistory("N", "ready", history);
  EXPECT_EQ(rig.events, (std::vector<int>{1, 3, 3})) << "a history is told every time, also unchanged";
  EXPECT_EQ(rig.Ids(), (std::vector<std::string>{"h1:3", "h2:3"})) << "malformed elements are skipped";
  EXPECT_FALSE(rig.info.HasUnreadMessages(u"N"));

  // The rejected history takes its status word with it: the node stays ready and does not go
  // offline.
  rig.info.SetChatStatusAndHistory("N", "offline", Parse(R"({"id":"x"})"));
  EXPECT_EQ(rig.events.size(), 3u) << "a history that is not an array changes nothing";
  EXPECT_TRUE(rig.info.IsChatReady(u"N"));

  // Of these five calls three raise event 4: the new m1, its move to state 2, and the bare id that
  // changes nothing. The empty id and the incomplete m2 are dropped.
  rig.info.SetChatMessage("N", Parse(R"({"id":"m1","mine":true,"time":9,"text":"hi"})"));
  rig.info.SetChatMessage("N", Parse(R"({"id":"m1","st":"recv","text":"changed"})"));
  rig.info.SetChatMessage("N", Parse(R"({"id":"m1"})"));
  rig.info.SetChatMessage("N", Parse(R"({"id":"","mine":true,"time":9,"text":"hi"})"));
  rig.info.SetChatMessage("N", Parse(R"({"id":"m2","time":9})"));
  EXPECT_EQ(rig.events, (std::vector<int>{1, 3, 3, 4, 4, 4})) << "a known id is told also without a change";
  EXPECT_EQ(rig.Ids(), (std::vector<std::string>{"h1:3", "h2:3", "m1:2"}));
  std::vector<MessagePtr> messages;
  rig.info.GetMessages("N", messages);
  EXPECT_EQ(messages.back()->GetText(), "hi") << "only the state of a known message moves";

  // A newer history drops the old index: an id only in it comes back new.
  rig.info.SetChatStatusAndHistory("N", "ready", Parse(R"([{"id":"h9","mine":true,"time":1,"text":"z"}])"));
  rig.info.SetChatMessage("N", Parse(R"({"id":"h1","mine":true,"time":1,"text":"a"})"));
  EXPECT_EQ(rig.Ids(), (std::vector<std::string>{"h9:0", "h1:0"}));
}

TEST(ChatModel, SeenIsReportedOnceAndOnlyForReceivedMessages) {
  ChatRig rig;
  // Message a carries no "st" and c is already received; both are unseen and not the user's own,
  // so both must be reported, while b is left out.
  rig.info.SetChatStatusAndHistory("N", "ready", Parse(R"([{"id":"a","mine":false,"time":1,"text":"x"},
      {"id":"b","mine":true,"time":2,"text":"y"}, {"id":"c","mine":false,"time":3,"text":"z","st":"recv"}])"));
  EXPECT_TRUE(rig.info.HasUnreadMessages(u"N"));
  // Taken as a baseline because loading the history has already raised the count.
  const int changed_before = rig.changed;
  rig.info.SetAllSeen(u"N");
  EXPECT_EQ(rig.seen, (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(rig.info.HasUnreadMessages(u"N"));
  rig.info.SetAllSeen(u"N");
  EXPECT_EQ(rig.seen.size(), 2u) << "a second look reports nothing";
  EXPECT_EQ(rig.changed, changed_before + 2) << "but still tells the model";
  EXPECT_EQ(rig.events, (std::vector<int>{3})) << "the window's own look does not call it back";

  // A history whose messages are all seen leaves a set flag set.
  rig.info.SetChatMessage("N", Parse(R"({"id":"d","mine":false,"time":4,"text":"w"})"));
  rig.info.SetChatStatusAndHistory("N", "ready", Parse(R"([{"id":"d","mine":false,"time":4,"text":"w","st":"seen"}])"));
  EXPECT_TRUE(rig.info.HasUnreadMessages(u"N"));
}

TEST(ChatModel, LookupsCreateNoRecordAndResetKeepsNamesAndCallbacks) {
  ChatRig rig;
  int lookups = 0;
  const Info::NameLookup lookup = [&](const std::u16string& id) {
    ++lookups;
    return u"Node " + id;
  };
  // Each of these calls on "Q" must leave it without a record. The lookup count of 0 shows that
  // GetNodeName does not even ask for a name then.
  EXPECT_FALSE(rig.info.IsChatReady(u"Q"));
  EXPECT_FALSE(rig.info.HasUnreadMessages(u"Q"));
  rig.info.SetAllSeen(u"Q");
  rig.info.SetNodeName(u"Q", u"Quail");
  EXPECT_EQ(rig.info.GetNodeName("Q", lookup), u"");
  EXPECT_EQ(lookups, 0);
  // The vector starts with one null entry, so finding it empty proves that GetMessages cleared it.
  std::vector<MessagePtr> messages{nullptr};
  EXPECT_EQ(rig.info.GetMessages("Q", messages), 0);
  EXPECT_TRUE(messages.empty());
  // Now a record exists. Had SetNodeName made one earlier, the name would come back as "Quail"
  // instead of empty.
  rig.info.SetChatStatus("Q", "ready");
  EXPECT_EQ(rig.info.GetNodeName("Q", nullptr), u"") << "SetNodeName above made no record";

  EXPECT_EQ(rig.info.GetNodeName("N", lookup), u"Node N");
  EXPECT_EQ(rig.info.GetNodeName("N", lookup), u"Node N");
  EXPECT_EQ(lookups, 1) << "the model is asked only while no name is stored";
  // Of these three calls only the first counts: the second repeats the name and the third is
  // empty. The name stored by the lookup raised no event either, which leaves a single 8.
  rig.info.SetNodeName(u"N", u"Lab");
  rig.info.SetNodeName(u"N", u"Lab");
  rig.info.SetNodeName(u"N", u"");
  EXPECT_EQ(rig.events, (std::vector<int>{8}));

  rig.info.SetChatStatusAndHistory("N", "ready", Parse(R"([{"id":"a","mine":false,"time":1,"text":"x"}])"));
  rig.info.Reset();
  // The 3 comes from the history and the 1 from Reset, which reports itself as a status change.
  EXPECT_EQ(rig.events, (std::vector<int>{8, 3, 1}));
  EXPECT_EQ(rig.Ids(), std::vector<std::string>{});
  EXPECT_FALSE(rig.info.HasUnreadMessages(u"N"));
  EXPECT_FALSE(rig.info.IsChatReady(u"N"));
  EXPECT_EQ(rig.info.GetNodeName("N", nullptr), u"Lab");

  // The status still changes after this, but with the callback gone the event count stays at 3.
  rig.info.ClearChatCallback("N");
  rig.info.SetChatStatus("N", "offline");
  EXPECT_EQ(rig.events.size(), 3u);
}

// Both listeners lock the model again. If they were called with the mutex held, the test would
// hang or fail instead of finishing.
TEST(ChatModel, HandlersMayCallBackIn) {
  Info info;
  bool ready = false;
  // ready turns true only if the new status is already stored when the callback runs.
  info.SetChatCallback("N", [&](int) { ready = info.IsChatReady(u"N"); });
  info.ConnectChanged([&] { info.HasUnreadMessages(u"N"); });
  info.SetChatStatus("N", "ready");
  EXPECT_TRUE(ready);
}

}  // namespace
}  // namespace tarvo::gui::chat
