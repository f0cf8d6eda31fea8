/*
 * Checks the byte layout and size bound of chat frames, the JSON of a chat message, and the limits
 * of the history that holds such messages. The frame tests compare whole buffers or decoded
 * headers, while the history tests fill very small histories and look at which ids remain. No
 * transport is opened, so sending is tried only with a null one.
 */
#include "common/Session/Chat/ChatFrames.h"

#include <gtest/gtest.h>

#include <string>

#include "common/Core/JsonText/JsonText.h"
#include "common/Session/Chat/ChatHistory.h"

namespace tarvo {
namespace {

std::string Bytes(const std::vector<uint8_t>& frame) { return std::string(frame.begin(), frame.end()); }

TEST(ChatFrameTest, AcknowledgementFrameIsFiftyOneBytesLaidOutAsTheProtocolSays) {
  Json::Value ack;
  ack["cmd"] = "chat_ack";
  ack["mid"] = "a";
  ack["st"] = "recv";
  // The lengths are given because the literals hold zero bytes, which would otherwise end them
  // early. The nine bytes are the header and the data type; 0x2b is 43: 40 bytes of JSON, the line
  // feed, the data type and the closing zero.
  const std::string expected = std::string("\x08\0\0\0\x2b\0\0\0\0", 9) + R"({"cmd":"chat_ack","mid":"a","st":"recv"})" +
                               std::string("\n\0", 2);
  const std::vector<uint8_t> frame = ChatFrame::Make(ack);
  EXPECT_EQ(frame.size(), 51u);
  EXPECT_EQ(Bytes(frame), expected);
  const ChatFrame::Header header = ChatFrame::ReadHeader(frame.data());
  EXPECT_EQ(header.type, 8u);
  EXPECT_EQ(header.body_size, 43u);
}

TEST(ChatFrameTest, HeaderFieldsAreLittleEndian) {
  const uint8_t header[] = {0x08, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(ChatFrame::ReadHeader(header).type, 8u);
  // ReadHeader applies no bound, so whoever asks for the body has to compare this size with
  // kMaxBodySize first.
  EXPECT_EQ(ChatFrame::ReadHeader(header).body_size, 0xffffffffu);
  const uint8_t other[] = {0x01, 0x02, 0, 0, 0x10, 0x00, 0x01, 0};
  EXPECT_EQ(ChatFrame::ReadHeader(other).type, 0x0201u);
  EXPECT_EQ(ChatFrame::ReadHeader(other).body_size, 0x10010u);
}

TEST(ChatFrameTest, MessagesOverTheBoundAreNotFramed) {
  const std::string near(ChatFrame::kMaxBodySize - 200, 'x');
  EXPECT_FALSE(ChatFrame::Make(MakeChatMsg("t-1", "10", "20", "m", near)).empty());
  // Control characters grow six-fold once escaped: the bound is on the frame.
  const std::string escaped(ChatFrame::kMaxBodySize / 5, '\x01');
  // Each of the 209,715 characters becomes six bytes, 1,258,290 in all, although the raw text is
  // only a fifth of the bound.
  EXPECT_TRUE(ChatFrame::Make(MakeChatMsg("t-1", "10", "20", "m", escaped)).empty());
  EXPECT_FALSE(Channel_SendJson(nullptr, MakeChatMsg("t-1", "10", "20", "m", escaped)));
}

TEST(ChatFrameTest, ChatMessageCarriesSenderReceiverIdAndText) {
  const Json::Value message = MakeChatMsg("10-20-5-1", "10", "20", "m1", "héllo");
  // Json::Value keeps its members sorted by key, so the text does not follow the order in which
  // MakeChatMsg sets them.
  EXPECT_EQ(Core::JsonText::WriteCompact(message),
            R"({"body":{"text":"héllo"},"cmd":"chat_msg","from":{"nid":"10"},"mid":"m1","tag":"10-20-5-1","to":{"nid":"20"}})");
}

TEST(ChatHistoryTest, KeepsOrderRefusesEmptyOrKnownIdsAndDropsTheOldestAtItsBound) {
  chat::History history(3);
  auto make = [](const std::string& id) {
    auto message = std::make_shared<chat::Message>();
    message->id = id;
    return message;
  };
  EXPECT_FALSE(history.Add(make("")));
  for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(history.Add(make(id)));
  EXPECT_FALSE(history.Add(make("b")));
  // The fourth message pushes out "a" and leaves b, c, d, which puts "d" at index 2 of the JSON
  // below.
  EXPECT_TRUE(history.Add(make("d")));
  ASSERT_EQ(history.messages().size(), 3u);
  EXPECT_EQ(history.messages().front()->id, "b");
  EXPECT_EQ(history.Find("a"), nullptr);
  EXPECT_EQ(history.ToJson()[2]["id"], "d");
}

TEST(ChatHistoryTest, TextBytesAreBoundedToo) {
  chat::History history(100, 10);
  auto make = [](const std::string& id, size_t size) {
    auto message = std::make_shared<chat::Message>();
    message->id = id;
    message->text = std::string(size, 't');
    return message;
  };
  EXPECT_TRUE(history.Add(make("a", 4)));
  EXPECT_TRUE(history.Add(make("b", 4)));
  EXPECT_TRUE(history.Add(make("c", 4)));  // "a" makes room
  EXPECT_EQ(history.messages().size(), 2u);
  EXPECT_EQ(history.messages().front()->id, "b");
  EXPECT_FALSE(history.Add(make("d", 11)));  // never fits
  // Exactly the limit still fits, but only once both "b" and "c" are gone.
  EXPECT_TRUE(history.Add(make("e", 10)));
  EXPECT_EQ(history.messages().size(), 1u);
}

TEST(ChatHistoryTest, MessageJsonHasLowTimeBitsAndStatusOnlyWhenSet) {
  chat::Message message{"m", 0x1'8000'0001, true, "hi", ""};
  Json::Value json = chat::MessageToJson(message);
  // The time needs 33 bits; its low 32 read as a signed number are -2147483647.
  EXPECT_EQ(json["time"].asInt(), static_cast<int32_t>(0x80000001u));
  EXPECT_FALSE(json.isMember("st"));
  EXPECT_TRUE(json["mine"].asBool());
  message.st = "seen";
  EXPECT_EQ(chat::MessageToJson(message)["st"], "seen");
}

}  // namespace
}  // namespace tarvo
