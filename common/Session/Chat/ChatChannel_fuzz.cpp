// What the other node writes on a chat channel: frame headers, bodies,
// hello requests and answers, messages and acknowledgements, in any order
// and cut anywhere. Each input is the whole stream of one channel over a
// real loopback TLS link into a running chat manager; the link then closes
// and the channel must end before the next input comes.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "common/JSON/testing/PlainSocket.h"
#include "common/Net/Transport.h"
#include "common/Session/Chat/ChatManagerImpl.h"
#include "common/Session/Chat/testing/FakeChatDelegate.h"
#include "testing/ManualClock.h"

namespace {

using namespace tarvo;

constexpr char kPeer[] = "20";

struct ChatEnd {
  ChatEnd() : delegate(std::make_shared<chat::Testing::FakeChatDelegate>("10", [this] { return clock->Now(); })) {
    delegate->SetNodeStatus(kPeer, "onl");
    // A broken channel is not asked for again: each input starts from a
    // channel the peer opened.
    delegate->accept_requests = false;
    if (!manager->Launch(delegate)) __builtin_trap();
  }
  std::shared_ptr<velmora::test::ManualClock> clock = std::make_shared<velmora::test::ManualClock>();
  std::shared_ptr<chat::Testing::FakeChatDelegate> delegate;
  std::shared_ptr<ChatManagerImpl> manager = ChatManagerImpl::Create(clock);
};

// One chat manager for the whole run: its start costs more than an input.
ChatEnd& TheChatEnd() {
  static ChatEnd* end = new ChatEnd;
  return *end;
}

bool ChannelOpen(ChatEnd& end) {
  const std::string status = end.manager->GetStatus(kPeer);
  return status == "handshake" || status == "ready";
}

bool WaitUntilChannel(ChatEnd& end, bool open) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ChannelOpen(end) != open) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ChatEnd& end = TheChatEnd();
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) __builtin_trap();
  auto socket = std::make_shared<JSON::Testing::PlainSocket>(ends[0]);
  socket->name = "chat-fuzz";
  std::shared_ptr<IO::Transport> transport = IO::Transport::Create(socket);
  if (!end.manager->Channel_HasEstablished(kPeer, transport)) __builtin_trap();
  if (!WaitUntilChannel(end, true)) __builtin_trap();
  // The chat end may close its side before it has read everything.
  for (size_t sent = 0; sent < size;) {
    const ssize_t count = send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (count <= 0) break;
    sent += static_cast<size_t>(count);
  }
  shutdown(ends[1], SHUT_RDWR);
  if (!WaitUntilChannel(end, false)) __builtin_trap();
  transport->Terminate();
  close(ends[1]);
  return 0;
}
