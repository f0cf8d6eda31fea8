/*
 * Tests the chat message ids and the chat windows, using real dialogs over a fake facade that
 * records each request as text. One test drives the debug commands through a whole controller. The
 * last one joins two sets of windows through a scripted service, which reads the recorded requests
 * and feeds the resulting events to both sides. Window changes can arrive through the message
 * loop, so many checks first pump messages until a condition holds.
 */
#include "gui/windows/controller/ChatWindows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "common/Core/JsonText/JsonText.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/app/testing/Screenshots.h"
#include "gui/windows/chat/ChatDialog.h"
#include "gui/windows/controller/Controller.h"
#include "gui/windows/controller/testing/Fakes.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/images/DrawableImage.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/window/MessageLoop.h"

namespace tarvo::gui {
namespace {

namespace ui = platform::ui;

bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  return ui::MessageLoop::PumpUntil(done, timeout);
}
// The condition never holds, so this pumps for the whole 60 milliseconds and gives queued messages
// time to run before a screenshot is taken.
void Settle() { Pump([] { return false; }, std::chrono::milliseconds(60)); }

int64_t FixedStamp() { return 1734450000; }
// Above 2147483647, the largest signed 32-bit number, so the id made from it shows the wrap to a
// negative stamp.
int64_t LateStamp() { return 3000000000LL; }

TEST(ChatMessageIds, CountAcrossNodesUnderTheRunsFirstStamp) {
  const struct {
    ChatMessageIds::Clock clock;
    std::vector<std::string> nodes;
    std::vector<std::string> ids;
  } kRuns[] = {
      {FixedStamp, {"R1", "R2", "R1"}, {"R1-1734450000-1", "R2-1734450000-2", "R1-1734450000-3"}},
      // Only the low 32 bits of the stamp, as a signed number.
      {LateStamp, {"N"}, {"N--1294967296-1"}},
  };
  for (const auto& run : kRuns) {
    // A new generator for each run starts its counter at 1 and reads that run's clock; the
    // process-wide one would carry its stamp and count from run to run.
    ChatMessageIds ids(run.clock);
    std::vector<std::string> made;
    for (const std::string& node : run.nodes) made.push_back(ids.Next(node));
    EXPECT_EQ(made, run.ids);
  }
}

// The program's side of the chat windows.
struct FakeChatShell : CChatWindows::Delegate {
  bool link = true;
  int cant_open = 0;
  ui::Rect main{40, 40, 400, 500};
  bool IsServiceLinkInitialised() override { return link; }
  std::u16string GetNodeName(const std::u16string& node_id) override { return u"Node " + node_id; }
  ui::Rect GetMainWindowRect() override { return main; }
  bool IsMainWindowMaximized() override { return false; }
  void BringToFront(ui::Wnd&) override {}
  void ShowCantOpenChat() override { ++cant_open; }
};

class ChatWindowsTest : public ui::testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // Reset before each test because the position checks mix plain pixels, such as a.x + 11, with
    // scaled sizes, such as ScaledSize(12, 12), and these agree only at an unchanged scale.
    SetScreenScale(ScreenScale{});
    SetPictureFolder(VELMORA_GUI_PICTURE_DIR);
  }
};

TEST_F(ChatWindowsTest, OneWindowPerNodeOpenedAgainAndClosedByHiding) {
  chat::Info info;
  auto facade = std::make_shared<testing::FakeFacade>();
  FakeChatShell shell;
  ChatMessageIds ids(FixedStamp);
  CChatWindows windows(info, facade, &shell, ids);

  EXPECT_FALSE(windows.IsChatWindowAt({0, 0}, {5000, 5000})) << "no window ever opened";
  // With the link down the open must fail before anything happens: no window is made and no
  // request is recorded.
  shell.link = false;
  EXPECT_FALSE(windows.OpenToNode("R1"));
  EXPECT_EQ(windows.FindWindow("R1"), nullptr);
  EXPECT_TRUE(facade->Calls().empty());
  shell.link = true;

  ASSERT_TRUE(windows.OpenToNode("R1"));
  chat::CChatDialog* first = windows.FindWindow("R1");
  ASSERT_NE(first, nullptr);
  // The second open finds the window in the map but still sends its request, which is why the same
  // call is expected twice below.
  ASSERT_TRUE(windows.OpenToNode("R1"));
  EXPECT_EQ(windows.FindWindow("R1"), first) << "the same window again";
  EXPECT_EQ(facade->Calls(), (std::vector<std::string>{"ChatOpenToNode(R1, -1)", "ChatOpenToNode(R1, -1)"}));
  EXPECT_EQ(first->GetWindowText(), u"TarvoChat - Node R1");

  // A second window steps down and right from the first.
  ASSERT_TRUE(windows.OpenToNode("R2"));
  const CPoint a = first->GetWindowPos();
  const CPoint b = windows.FindWindow("R2")->GetWindowPos();
  EXPECT_EQ(b.x - a.x, ScaleX(12));
  EXPECT_EQ(b.y - a.y, ScaleY(12));
  EXPECT_TRUE(windows.IsChatWindowAt(a, ScaledSize(12, 12)));
  // 11 pixels off on both axes is nearer than the step of 12, so the place counts as taken. The
  // next check is exactly 12 off on both axes and finds the place free.
  EXPECT_TRUE(windows.IsChatWindowAt({a.x + 11, a.y - 11}, ScaledSize(12, 12)));
  EXPECT_FALSE(windows.IsChatWindowAt({a.x - 12, a.y - 12}, ScaledSize(12, 12)));
  // A third one steps on again.
  ASSERT_TRUE(windows.OpenToNode("R3"));
  // The places at a and at a + 12 are taken, so the third window is expected at a + 24, one step
  // of 12 from b.
  EXPECT_EQ(windows.FindWindow("R3")->GetWindowPos().x - b.x, ScaleX(12));

  // R2 is closed directly by a sent message and the others through CloseAllWindows, which only
  // posts its closes. That is why the loop is pumped before the state of the first window is
  // checked.
  windows.FindWindow("R2")->SendMessage(ui::msg::kClose, 0, 0);
  windows.CloseAllWindows();
  ASSERT_TRUE(Pump([&] { return first->IsClosed(); }));
  EXPECT_TRUE(windows.FindWindow("R2")->IsClosed());
  EXPECT_FALSE(windows.IsChatWindowAt(a, ScaledSize(12, 12))) << "closed windows take no place";
  ASSERT_TRUE(windows.OpenToNode("R1"));
  EXPECT_EQ(windows.FindWindow("R1"), first) << "kept for the next open";
  EXPECT_FALSE(first->IsClosed());

  windows.NotifyServiceConnection(false);
  EXPECT_EQ(first->Header().GetStatusText(), u"Service connection error");
  EXPECT_EQ(windows.FindWindow("R2")->Header().GetStatusText(), u"Service connection error")
      << "closed windows are told too";
}

// The chat windows on the screen whose title names the debug computer.
std::vector<chat::CChatDialog*> DebugChatWindows() {
  std::vector<chat::CChatDialog*> found;
  for (ui::Wnd* window : ui::Wnd::TopLevelWindows()) {
    // The controller gives the test no pointer to its debug window, so it is looked for among the
    // top-level windows. The cast drops windows of other kinds and the title drops chats with
    // other nodes.
    auto* chat = dynamic_cast<chat::CChatDialog*>(window);
    if (chat && chat->GetWindowText().find(u"DEBUG-PC") != std::u16string::npos) found.push_back(chat);
  }
  return found;
}

TEST_F(ChatWindowsTest, DebugCommandsDriveOneChatWindowWithoutController) {
  testing::ControllerRig rig;
  const auto run = [&](unsigned id) {
    // A failed ASSERT inside a lambda leaves only the lambda, so a refused command is reported
    // with its id while the test itself runs on.
    ASSERT_TRUE(rig.controller->OnCmdMsg(id, ui::command_code::kExecute, nullptr)) << id;
  };
  ASSERT_TRUE(DebugChatWindows().empty());
  run(36928);
  ASSERT_EQ(DebugChatWindows().size(), 1u);
  chat::CChatDialog* window = DebugChatWindows()[0];
  ASSERT_TRUE(Pump([&] { return window->IsWindowVisible(); }));
  EXPECT_EQ(window->Header().GetStatusText(), u"Ready to chat");
  EXPECT_FALSE(window->Messages().Rows().empty()) << "the ready state comes with the sample messages";
  Settle();
  if (auto image = window->PrintToImage()) gui_app_testing::KeepScreenshot(*image, "debug-chat-ready");

  // The order matters: 36931 sets the can't-chat status, 36933 covers it with the no-service
  // title, and 36934 must then show the can't-chat status again. Swapping steps changes what 36934
  // has to bring back.
  const struct {
    unsigned id;
    int text;
  } kSteps[] = {{36931, IDS_CHAT_STATUS_CANT_CHAT}, {36933, IDSP_NO_SERVICE_TITLE},
                {36934, IDS_CHAT_STATUS_CANT_CHAT}, {36927, IDS_CHAT_STATUS_CONNECTING},
                {36930, IDS_CHAT_STATUS_LOGOUT},    {36932, IDS_CHAT_STATUS_WRONG_PROTO}};
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.id);
    run(step.id);
    // The service's return brings back the status shown before it went.
    EXPECT_EQ(window->Header().GetStatusText(), TranslateId(step.text));
  }
  // Comparing the whole list with this one pointer shows both that no second window was made and
  // that the first was not replaced.
  EXPECT_EQ(DebugChatWindows(), std::vector<chat::CChatDialog*>{window}) << "made once, used by every command";
  window->SendMessage(ui::msg::kClose, 0, 0);
  ASSERT_TRUE(Pump([&] { return window->IsClosed(); }));
  run(36926);
  EXPECT_EQ(DebugChatWindows(), std::vector<chat::CChatDialog*>{window});
  EXPECT_TRUE(window->IsWindowVisible()) << "a closed debug window comes back";
  EXPECT_EQ(window->Header().GetStatusText(), TranslateId(IDS_CHAT_STATUS_IDLE) + u" ");
}

// A scripted service for two machines: what one client sends reaches the
// other as the services and the account server pass it on, with the
// delivery and seen states coming back to the sender.
struct ScriptedService {
  struct Side {
    std::string node_id;
    chat::Info info;
    std::shared_ptr<testing::FakeFacade> facade = std::make_shared<testing::FakeFacade>();
    // Declared last so that it is destroyed first: the destructor of CChatWindows still calls into
    // the chat info declared above.
    std::unique_ptr<CChatWindows> windows;
  };
  Side a, b;
  int64_t now = std::time(nullptr);

  // Id and text are put into the JSON without escaping, so test messages must not contain quotes
  // or backslashes.
  static std::string Message(const std::string& id, bool mine, int64_t time, const std::string& text) {
    return R"({"id":")" + id + R"(","mine":)" + (mine ? "true" : "false") + R"(,"time":)" + std::to_string(time) +
           R"(,"text":")" + text + R"("})";
  }
  static Json::Value Parse(const std::string& text) {
    Json::Value value;
    EXPECT_EQ(Core::JsonText::Read(text, value), Core::JsonText::ReadResult::kRead) << text;
    return value;
  }
  Side& Other(Side& side) { return &side == &a ? b : a; }

  void Wire(Side& side, FakeChatShell& shell) {
    // No generator is passed, so both sides draw from the process-wide one and their messages
    // never share a counter value.
    side.windows = std::make_unique<CChatWindows>(side.info, side.facade, &shell);
    // The hook keeps references to this object and to the side, so neither may move once it is
    // wired.
    side.facade->on_request = [this, &side](int32_t) {
      // The newest call is the request just made.
      const std::string call = side.facade->Calls().back();
      // The peer's windows are used without a test for null, so both sides must be wired before
      // either one makes a request.
      Side& peer = Other(side);
      if (call.rfind("ChatOpenToNode(", 0) == 0) {
        side.windows->SetChatStatus(peer.node_id, "ready");
        peer.windows->SetChatStatus(side.node_id, "ready");
      } else if (call.rfind("ChatSendMessage(", 0) == 0) {
        // The prefix has 16 characters and the closing bracket is one more, hence 17. From "NB,
        // NB-5-1, Thanks!" the separators are found at 2 and 10, giving the id "NB-5-1" and the
        // text "Thanks!". Only the first two separators are searched for, so a text may hold
        // commas of its own.
        const std::string inner = call.substr(16, call.size() - 17);
        const size_t first = inner.find(", ");
        const size_t second = inner.find(", ", first + 2);
        const std::string id = inner.substr(first + 2, second - first - 2);
        const std::string text = inner.substr(second + 2);
        side.windows->SetChatMessage(peer.node_id, Parse(Message(id, true, now, text)));
        peer.windows->SetChatMessage(side.node_id, Parse(Message(id, false, now, text)));
        // This event carries just an id and a state, so it has to follow the message it refers to.
        side.windows->SetChatMessage(peer.node_id, Parse(R"({"id":")" + id + R"(","st":"recv"})"));
      } else if (call.rfind("ChatAckMessage(", 0) == 0) {
        const std::string inner = call.substr(15, call.size() - 16);
        const size_t first = inner.find(", ");
        const size_t second = inner.find(", ", first + 2);
        const std::string id = inner.substr(first + 2, second - first - 2);
        // The side that acknowledges is the reader, so the seen state goes to the peer, who sent
        // the message.
        peer.windows->SetChatMessage(side.node_id, Parse(R"({"id":")" + id + R"(","st":"seen"})"));
      }
    };
  }
};

TEST_F(ChatWindowsTest, TwoClientsChatThroughTheirServices) {
  FakeChatShell shell_a, shell_b;
  shell_b.main = {600, 40, 700, 500};
  ScriptedService service;
  service.a.node_id = "NA";
  service.b.node_id = "NB";
  service.Wire(service.a, shell_a);
  service.Wire(service.b, shell_b);

  // B has no window yet when A opens, so B's ready status goes into its chat info alone. B's own
  // open then repeats the status for both sides.
  ASSERT_TRUE(service.a.windows->OpenToNode("NB"));
  ASSERT_TRUE(service.b.windows->OpenToNode("NA"));
  chat::CChatDialog& window_a = *service.a.windows->FindWindow("NB");
  chat::CChatDialog& window_b = *service.b.windows->FindWindow("NA");
  ASSERT_TRUE(Pump([&] { return window_a.Header().GetStatusText() == u"Ready to chat"; }));
  ASSERT_TRUE(Pump([&] { return window_b.Header().GetStatusText() == u"Ready to chat"; }));
  // Zero marks the window as inactive, so the message that arrives next stays unread until B's
  // window is activated further down.
  window_b.SendMessage(ui::msg::kActivate, 0, 0);

  window_a.SendBar().EditBox().SetText(u"Is the scanner free?");
  window_a.SendBar().Send();
  EXPECT_EQ(window_a.SendBar().EditBox().GetText(), u"");
  ASSERT_TRUE(Pump([&] { return window_b.Messages().Rows().size() == 1; }));
  ASSERT_TRUE(Pump([&] { return window_a.Messages().Rows().size() == 1; }));
  const chat::MessagePtr sent = window_a.Messages().Rows()[0].message;
  EXPECT_TRUE(sent->IsMine());
  EXPECT_EQ(sent->GetState(), chat::kStateReceived) << "the peer's service took it";
  // The first send gets counter 1 only if nothing in this process has drawn from the shared
  // generator before.
  EXPECT_EQ(sent->GetId().substr(sent->GetId().size() - 2), "-1");
  EXPECT_TRUE(service.b.info.HasUnreadMessages(u"NA")) << "B's window is not in front";

  // B looks: half a second later A learns that it was seen.
  window_b.SendMessage(ui::msg::kActivate, 1, 0);
  // The seen report runs from B's chat info through ChatAckMessage and the scripted service to A.
  // The pointer taken earlier still refers to A's message, so the new state shows up in it.
  ASSERT_TRUE(Pump([&] { return sent->GetState() == chat::kStateSeen; }));
  EXPECT_FALSE(service.b.info.HasUnreadMessages(u"NA"));

  window_b.SendBar().EditBox().SetText(u"Yes, connect whenever you like.");
  window_b.SendBar().Send();
  window_a.SendBar().EditBox().SetText(u"Thanks!");
  window_a.SendBar().Send();
  ASSERT_TRUE(Pump([&] { return window_a.Messages().Rows().size() == 3 && window_b.Messages().Rows().size() == 3; }));
  std::vector<std::string> endings;
  for (const auto& row : window_a.Messages().Rows()) {
    // B's reply drew from the same counter between A's two sends, so A's two endings are not
    // consecutive numbers.
    if (row.message->IsMine()) endings.push_back(row.message->GetId().substr(row.message->GetId().rfind('-')));
  }
  EXPECT_EQ(endings.size(), 2u);
  Settle();
  auto image_a = window_a.PrintToImage();
  auto image_b = window_b.PrintToImage();
  ASSERT_TRUE(image_a && image_b);
  gui_app_testing::KeepScreenshot(*image_a, "chat-two-clients-A");
  gui_app_testing::KeepScreenshot(*image_b, "chat-two-clients-B");
}

}  // namespace
}  // namespace tarvo::gui
