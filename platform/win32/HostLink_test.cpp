// The link of a user process to its kernel host against a host played by
// the test on the host's socket: a caller that waits for its reply reads
// the socket itself, and what it reads for others (a reverse request
// numbered like its own request, another caller's reply) still reaches
// them, also when its own reply comes only after the host heard an answer
// to a reverse request.

#include "platform/win32/HostLink.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/HostProtocol.h"
#include "testing/ScopedMachineRoot.h"

namespace platform::win32 {
namespace {

using host::Frame;
using host::Message;

// Waits this long for a frame before the played host gives up.
constexpr int kFrameWaitMs = 20000;

// The host's side of one connection, frame by frame.
class PlayedHost {
 public:
  PlayedHost() : listener_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    mkdir((root_.path() + "/kernel").c_str(), 0700);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    host::SocketPath().copy(address.sun_path, sizeof(address.sun_path) - 1);
    listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                 listen(listener_, 1) == 0;
  }
  ~PlayedHost() {
    if (connection_ >= 0) close(connection_);
    close(listener_);
  }

  bool listening() const { return listening_; }

  // Accepts the link's connection and takes its hello.
  bool Accept() {
    if (!Readable(listener_)) return false;
    connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    Frame hello;
    return connection_ >= 0 && Next(&hello) && hello.type == Message::kHello;
  }

  // The next frame from the link, within the time-out.
  bool Next(Frame* frame) { return Readable(connection_) && host::ReadFrame(connection_, frame); }

  bool Send(Message type, uint32_t id, const std::vector<uint8_t>& payload, int fd = -1) {
    return host::Channel(connection_).Send(type, id, payload, fd);
  }

  // The reply to a machine command: status 0 and `text`.
  bool Answer(uint32_t id, const std::string& text) {
    host::Writer answer;
    answer.U32(0).U64(0).Bytes(text.data(), text.size());
    return Send(Message::kReply, id, answer.bytes());
  }

 private:
  static bool Readable(int socket) {
    pollfd entry{socket, POLLIN, 0};
    return poll(&entry, 1, kFrameWaitMs) == 1;
  }

  velmora::test::ScopedMachineRoot root_;
  int listener_;
  int connection_ = -1;
  bool listening_ = false;
};

// A machine command on its own thread: the text of its answer.
std::future<std::string> Command(HostLink& link, const std::string& command) {
  return std::async(std::launch::async, [&link, command] {
    std::string text;
    return link.Machine(command, &text) == 0 ? text : "failed: " + command;
  });
}

// A command's request as the played host reads it: its id, or 0.
uint32_t RequestOf(PlayedHost& played, const std::string& command) {
  Frame frame;
  if (!played.Next(&frame) || frame.type != Message::kMachine) return 0;
  host::Reader reader(frame.payload);
  return reader.Text() == command ? frame.id : 0;
}

// The host maps a view in the client while the client waits for a reply,
// numbered as the client's own request, and answers once the view is mapped
// or right behind the reverse request: the waiting caller reads the reverse
// request, the receiver answers it, and the caller still gets its reply
// (also one it read while the receiver had yet to handle what came first).
TEST(HostLinkTest, AReverseRequestWhileACallerReadsIsAnsweredAndTheReplyFollows) {
  struct Case {
    const char* what;
    bool answer_once_mapped;
  } cases[] = {{"the reply once the view is mapped", true}, {"the reply right behind", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlayedHost played;
    ASSERT_TRUE(played.listening());
    HostLink link;
    const int arena = memfd_create("arena", MFD_CLOEXEC);
    ASSERT_GE(arena, 0);
    ASSERT_EQ(ftruncate(arena, 4096), 0);
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(round);
      std::future<std::string> answer = Command(link, "first");
      if (round == 0) {
        ASSERT_TRUE(played.Accept());
      }
      const uint32_t id = RequestOf(played, "first");
      ASSERT_NE(id, 0u);
      host::Writer view;
      view.U64(0).U64(4096);
      ASSERT_TRUE(played.Send(Message::kMapView, id, view.bytes(), arena));
      if (!c.answer_once_mapped) {
        ASSERT_TRUE(played.Answer(id, "done"));
      }
      Frame mapped;
      ASSERT_TRUE(played.Next(&mapped));
      EXPECT_EQ(mapped.type, Message::kMapped);
      EXPECT_EQ(mapped.id, id);
      host::Reader address(mapped.payload);
      const uint64_t at = address.U64();
      EXPECT_NE(at, 0u) << "the view was not mapped";
      if (c.answer_once_mapped) {
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the reverse request was taken for the reply";
        ASSERT_TRUE(played.Answer(id, "done"));
      }
      EXPECT_EQ(answer.get(), "done");
      host::Writer unmap;
      unmap.U64(at).U64(4096);
      ASSERT_TRUE(played.Send(Message::kUnmapView, 0, unmap.bytes()));
    }
    close(arena);
  }
}

// Two callers wait at once and the host answers the later first: whichever
// reads the socket hands the other's reply over, and each gets its own.
TEST(HostLinkTest, RepliesInAnotherOrderReachTheirOwnCallers) {
  PlayedHost played;
  ASSERT_TRUE(played.listening());
  HostLink link;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::future<std::string> first = Command(link, "first");
    if (round == 0) {
      ASSERT_TRUE(played.Accept());
    }
    const uint32_t first_id = RequestOf(played, "first");
    ASSERT_NE(first_id, 0u);
    std::future<std::string> second = Command(link, "second");
    const uint32_t second_id = RequestOf(played, "second");
    ASSERT_NE(second_id, 0u);
    ASSERT_TRUE(played.Answer(second_id, "for second"));
    EXPECT_EQ(second.get(), "for second");
    ASSERT_TRUE(played.Answer(first_id, "for first"));
    EXPECT_EQ(first.get(), "for first");
  }
}

}  // namespace
}  // namespace platform::win32
