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

#include <algorithm>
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
  int connection() const { return connection_; }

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

// A device control's input in two parts and its output, of sizes around
// the socket's buffers (the default and the widened one) and a pool block's
// megabyte: the host reads the parts as one input, and the caller's buffer
// gets the bytes the host sent (as many as it holds) and keeps its own past
// them. One too large for a frame is refused alone, and the link goes on.
TEST(HostLinkTest, DeviceControlsOfEverySizeGoOutWholeAndTheirOutputComesBack) {
  PlayedHost played;
  ASSERT_TRUE(played.listening());
  HostLink link;
  uintptr_t handle = 0;
  std::future<uint32_t> opened =
      std::async(std::launch::async, [&] { return link.Open(u"\\Device\\Sized", &handle); });
  ASSERT_TRUE(played.Accept());
  Frame create;
  ASSERT_TRUE(played.Next(&create));
  ASSERT_EQ(create.type, Message::kCreate);
  host::Writer created;
  created.U32(0).U64(7);
  ASSERT_TRUE(played.Send(Message::kReply, create.id, created.bytes()));
  ASSERT_EQ(opened.get(), 0u);

  constexpr uint32_t kDefaultBuffer = 212992;
  constexpr uint32_t kWideBuffer = 4 << 20;
  struct Case {
    uint32_t head;
    uint32_t body;
    uint32_t output;
    uint32_t answered;
  };
  const Case cases[] = {{0, 0, 0, 0},
                        {56, 0, 64, 1},
                        {0, 1, 16, 16},
                        {56, kDefaultBuffer - 92, kDefaultBuffer - 24, kDefaultBuffer - 24},
                        {56, kDefaultBuffer, kDefaultBuffer + 1, kDefaultBuffer},
                        {56, 1 << 20, (1 << 20) + 64, (1 << 20) + 64},
                        {56, 1, 16, 64},
                        {56, kDefaultBuffer, 1 << 20, (1 << 20) + kDefaultBuffer},
                        {56, kWideBuffer + 1, kWideBuffer + 3, kWideBuffer + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.head) + "+" + std::to_string(c.body) + " -> " + std::to_string(c.answered));
    std::vector<uint8_t> input(c.head + c.body);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> output(c.output, 0xEE);
    std::future<uint32_t> finished = std::async(std::launch::async, [&] {
      uint32_t result = 1;
      link.DeviceIoControlGathered(handle, 0x222004, {input.data(), c.head}, {input.data() + c.head, c.body},
                                   output.data(), c.output, nullptr,
                                   [&result](uint32_t status, uint64_t) { result = status; });
      return result;
    });
    Frame request;
    ASSERT_TRUE(played.Next(&request));
    ASSERT_EQ(request.type, Message::kIoctl);
    host::Reader fields(request.payload);
    EXPECT_EQ(fields.U64(), 7u);
    fields.U64();
    EXPECT_EQ(fields.U32(), 0x222004u);
    EXPECT_EQ(fields.U32(), c.output);
    size_t length = 0;
    const uint8_t* sent = fields.Rest(&length);
    ASSERT_EQ(length, input.size());
    EXPECT_TRUE(std::equal(input.begin(), input.end(), sent));
    std::vector<uint8_t> answer(c.answered);
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i * 11 + 5);
    host::Writer done;
    done.U32(0).U64(c.answered);
    ASSERT_TRUE(host::Channel(played.connection()).Send(Message::kIoDone, request.id, {done.bytes(), answer}));
    EXPECT_EQ(finished.get(), 0u);
    const uint32_t kept = std::min(c.answered, c.output);
    EXPECT_TRUE(std::equal(answer.begin(), answer.begin() + kept, output.begin()));
    EXPECT_TRUE(std::all_of(output.begin() + kept, output.end(), [](uint8_t b) { return b == 0xEE; }));
  }

  // Never read: only its size is looked at.
  const size_t too_large = size_t{host::kMaxFrame} + 1;
  void* unread = mmap(nullptr, too_large, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unread, MAP_FAILED);
  uint32_t refused = 0;
  EXPECT_FALSE(link.DeviceIoControlGathered(handle, 0x222004, {}, {static_cast<uint8_t*>(unread), too_large},
                                            nullptr, 0, nullptr,
                                            [&refused](uint32_t status, uint64_t) { refused = status; }));
  EXPECT_NE(refused, 0u);
  munmap(unread, too_large);
  std::future<std::string> after = Command(link, "after");
  const uint32_t after_id = RequestOf(played, "after");
  ASSERT_NE(after_id, 0u);
  ASSERT_TRUE(played.Answer(after_id, "served"));
  EXPECT_EQ(after.get(), "served");
}

}  // namespace
}  // namespace platform::win32
