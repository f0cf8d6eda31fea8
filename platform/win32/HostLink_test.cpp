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
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/HostProtocol.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/SetWhileClosing.h"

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

// Round `round` of a test: the command "first" on its own thread (its
// answer in `answer`), the link accepted on round 0; the id the played host
// read it under, or 0.
uint32_t AskFirst(HostLink& link, PlayedHost& played, int round, std::future<std::string>* answer) {
  *answer = Command(link, "first");
  if (round == 0 && !played.Accept()) return 0;
  return RequestOf(played, "first");
}

// A page of memory the played host maps into the link's process, or -1.
int NewArena() {
  const int arena = memfd_create("arena", MFD_CLOEXEC);
  if (arena >= 0 && ftruncate(arena, 4096) != 0) {
    close(arena);
    return -1;
  }
  return arena;
}

bool MapView(PlayedHost& played, uint32_t id, int arena) {
  host::Writer view;
  view.U64(0).U64(4096);
  return played.Send(Message::kMapView, id, view.bytes(), arena);
}

// The address the link answers a view request `id` with (0: none came).
uint64_t MappedAt(PlayedHost& played, uint32_t id) {
  Frame mapped;
  if (!played.Next(&mapped) || mapped.type != Message::kMapped || mapped.id != id) return 0;
  host::Reader address(mapped.payload);
  return address.U64();
}

bool UnmapView(PlayedHost& played, uint64_t at) {
  host::Writer unmap;
  unmap.U64(at).U64(4096);
  return played.Send(Message::kUnmapView, 0, unmap.bytes());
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
    const int arena = NewArena();
    ASSERT_GE(arena, 0);
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(round);
      std::future<std::string> answer;
      const uint32_t id = AskFirst(link, played, round, &answer);
      ASSERT_NE(id, 0u);
      ASSERT_TRUE(MapView(played, id, arena));
      if (!c.answer_once_mapped) {
        ASSERT_TRUE(played.Answer(id, "done"));
      }
      const uint64_t at = MappedAt(played, id);
      EXPECT_NE(at, 0u) << "the view was not mapped";
      if (c.answer_once_mapped) {
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the reverse request was taken for the reply";
        ASSERT_TRUE(played.Answer(id, "done"));
      }
      EXPECT_EQ(answer.get(), "done");
      ASSERT_TRUE(UnmapView(played, at));
    }
    close(arena);
  }
}

// The host maps a view after the last caller got its reply and left with
// nothing under way, so that nobody was reading: the receiver still takes
// its turn and answers.
TEST(HostLinkTest, AReverseRequestAfterTheLastCallerLeftIsAnswered) {
  PlayedHost played;
  ASSERT_TRUE(played.listening());
  HostLink link;
  const int arena = NewArena();
  ASSERT_GE(arena, 0);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::future<std::string> answer;
    const uint32_t id = AskFirst(link, played, round, &answer);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(played.Answer(id, "done"));
    EXPECT_EQ(answer.get(), "done");
    ASSERT_TRUE(MapView(played, 0, arena));
    const uint64_t at = MappedAt(played, 0);
    EXPECT_NE(at, 0u) << "the view was not mapped";
    ASSERT_TRUE(UnmapView(played, at));
  }
  close(arena);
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

// A file opened through the played host: its handle as the link gives it,
// or 0.
uintptr_t OpenFile(HostLink& link, PlayedHost& played) {
  std::future<uintptr_t> opened = std::async(std::launch::async, [&link] {
    uintptr_t handle = 0;
    return link.Open(u"\\Device\\Played", &handle) == 0 ? handle : 0;
  });
  Frame create;
  if (!played.Accept() || !played.Next(&create) || create.type != Message::kCreate) return 0;
  host::Writer answer;
  answer.U32(0).U64(1);
  if (!played.Send(Message::kReply, create.id, answer.bytes())) return 0;
  return opened.get();
}

// A program that starts device controls one after another on one thread,
// each pended by the played host, and waits for each with AwaitCompletion.
class Program {
 public:
  struct Result {
    bool awaited = false;
    bool ran_on_waiter = false;
  };

  Program(HostLink& link, uintptr_t file, int requests, std::chrono::milliseconds wait)
      : thread_([this, &link, file, requests, wait] {
          waiter_ = static_cast<int>(gettid());
          for (int request = 0; request < requests; ++request) Run(link, file, wait);
        }) {}
  ~Program() { Results(); }

  // The played host pends the request it reads: its id, or 0.
  static uint32_t Pend(PlayedHost& played) {
    Frame ioctl;
    if (!played.Next(&ioctl) || ioctl.type != Message::kIoctl) return 0;
    return played.Send(Message::kIoStarted, ioctl.id, {}) ? ioctl.id : 0;
  }
  static bool Finish(PlayedHost& played, uint32_t id) {
    host::Writer done;
    done.U32(0).U64(0);
    return played.Send(Message::kIoDone, id, done.bytes());
  }

  // True once the program's thread sleeps on the socket for a completion
  // (within a few seconds).
  bool WaiterPolls() const { return Within([this] { return BlockedInPoll(waiter_); }); }
  // True once `count` waits gave up (within a few seconds).
  bool GaveUp(int count) const { return Within([this, count] { return gave_up_ >= count; }); }
  // Each request's result, once all are done.
  const std::vector<Result>& Results() {
    if (thread_.joinable()) thread_.join();
    return results_;
  }

 private:
  template <typename Condition>
  static bool Within(const Condition& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      if (condition()) return true;
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  static bool BlockedInPoll(int thread) {
    std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return thread && (syscall >> number) && (number == SYS_poll || number == SYS_ppoll);
  }

  void Run(HostLink& link, uintptr_t file, std::chrono::milliseconds wait) {
    std::promise<bool> ran;
    std::atomic<bool> finished{false};
    const std::thread::id self = std::this_thread::get_id();
    const bool pending = link.DeviceIoControl(file, 0x220000, nullptr, 0, nullptr, 0, this,
                                              [&ran, &finished, self](uint32_t, uint64_t) {
                                                ran.set_value(std::this_thread::get_id() == self);
                                                finished = true;
                                              });
    Result result;
    result.awaited = pending && link.AwaitCompletion([&finished] { return finished.load(); }, wait);
    if (!result.awaited) ++gave_up_;
    std::future<bool> ran_on_waiter = ran.get_future();
    if (ran_on_waiter.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
      result.ran_on_waiter = ran_on_waiter.get();
    }
    results_.push_back(result);
  }

  std::vector<Result> results_;
  std::atomic<int> waiter_{0};
  std::atomic<int> gave_up_{0};
  std::thread thread_;
};

// A program that waits for its pended requests' completions reads them
// itself: each runs on its thread, not on the receiver's, which would have
// to wake it (a hand-off on every request's way back). Its first request
// goes before it ever waited so, and its completion may go either way.
TEST(HostLinkTest, AWaiterForACompletionReadsItOnItsOwnThread) {
  PlayedHost played;
  ASSERT_TRUE(played.listening());
  HostLink link;
  const uintptr_t file = OpenFile(link, played);
  ASSERT_NE(file, 0u);
  constexpr int kRequests = 20;
  Program program(link, file, kRequests, std::chrono::seconds(20));
  for (int request = 0; request < kRequests; ++request) {
    SCOPED_TRACE(request);
    const uint32_t id = Program::Pend(played);
    ASSERT_NE(id, 0u);
    // Sent once the program reads: the receiver reads what comes while
    // nobody does.
    if (request > 0) {
      EXPECT_TRUE(program.WaiterPolls());
    }
    ASSERT_TRUE(Program::Finish(played, id));
  }
  const std::vector<Program::Result>& results = program.Results();
  ASSERT_EQ(results.size(), static_cast<size_t>(kRequests));
  for (int request = 0; request < kRequests; ++request) {
    SCOPED_TRACE(request);
    EXPECT_TRUE(results[request].awaited);
    if (request > 0) {
      EXPECT_TRUE(results[request].ran_on_waiter);
    }
  }
}

// A wait whose completion does not come in time gives up, and the
// completion that comes later still runs, on the receiver.
TEST(HostLinkTest, ACompletionAfterItsWaiterGaveUpStillRuns) {
  PlayedHost played;
  ASSERT_TRUE(played.listening());
  HostLink link;
  const uintptr_t file = OpenFile(link, played);
  ASSERT_NE(file, 0u);
  Program program(link, file, 1, std::chrono::milliseconds(50));
  const uint32_t id = Program::Pend(played);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(program.GaveUp(1));
  ASSERT_TRUE(Program::Finish(played, id));
  const std::vector<Program::Result>& results = program.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].awaited);
  EXPECT_FALSE(results[0].ran_on_waiter);
}

// The threads of this process.
std::set<int> Threads() {
  std::set<int> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    threads.insert(std::stoi(entry.path().filename().string()));
  }
  return threads;
}

// How often `thread` of this process went to sleep so far.
long Sleeps(int thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// A program's requests one after another, each read by its own caller:
// the last caller's leaving does not wake the receiver while nothing is
// under way (a wake-up for a turn that the next request ends at once), so
// the receiver sleeps through them but for its occasional look.
TEST(HostLinkTest, RequestsOneAfterAnotherLeaveTheReceiverAsleep) {
  PlayedHost played;
  ASSERT_TRUE(played.listening());
  constexpr int kRequests = 100;
  std::atomic<int> player{0};
  std::thread host([&] {
    player = static_cast<int>(gettid());
    if (!played.Accept()) return;
    for (int request = 0; request <= kRequests; ++request) {
      Frame frame;
      if (!played.Next(&frame) || !played.Answer(frame.id, "done")) return;
    }
  });
  const std::set<int> before = Threads();
  HostLink link;
  std::string text;
  ASSERT_EQ(link.Machine("first", &text), 0u);
  std::vector<int> receivers;
  for (int thread : Threads()) {
    if (!before.count(thread) && thread != player) receivers.push_back(thread);
  }
  ASSERT_EQ(receivers.size(), 1u);
  const long slept = Sleeps(receivers[0]);
  const auto start = std::chrono::steady_clock::now();
  for (int request = 0; request < kRequests; ++request) ASSERT_EQ(link.Machine("next", &text), 0u);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const long woken = Sleeps(receivers[0]) - slept;
  host.join();
  // Its looks come every 10 ms at most; a few more where one found the
  // socket free and read a reply before the caller came back for it.
  const long looks = static_cast<long>(elapsed / std::chrono::milliseconds(10)) + 1;
  EXPECT_LE(woken, 3 * looks + kRequests / 10) << "over " << elapsed / std::chrono::microseconds(1) << " us";
}

// Whether `thread` of this process sleeps, within a time-out.
bool AsleepWithin(int thread, std::chrono::milliseconds time_out) {
  const auto deadline = std::chrono::steady_clock::now() + time_out;
  do {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name_end = line.rfind(')');
    if (name_end != std::string::npos && line.compare(name_end + 1, 3, " S ") == 0) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// A caller that sleeps until its reply comes is not woken when the host
// reads its request: a read asleep on a local socket is woken each time
// the peer takes what this end wrote, and went back to sleep at once.
TEST(HostLinkTest, ACallerWaitingForItsReplySleepsThroughTheHostReadingItsRequest) {
  PlayedHost played;
  ASSERT_TRUE(played.listening());
  HostLink link;
  constexpr int kRounds = 10;
  int woken_early = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::promise<int> caller_thread;
    auto answer = std::async(std::launch::async, [&] {
      caller_thread.set_value(static_cast<int>(gettid()));
      std::string text;
      return link.Machine("ask", &text) == 0 ? text : "failed";
    });
    const int caller = caller_thread.get_future().get();
    if (round == 0) {
      ASSERT_TRUE(played.Accept());
    }
    pollfd request{played.connection(), POLLIN, 0};
    ASSERT_EQ(poll(&request, 1, kFrameWaitMs), 1);
    ASSERT_TRUE(AsleepWithin(caller, std::chrono::milliseconds(kFrameWaitMs)));
    const long slept = Sleeps(caller);
    Frame frame;
    ASSERT_TRUE(played.Next(&frame));
    // A caller woken for nothing sleeps again within this time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (Sleeps(caller) == slept && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (Sleeps(caller) != slept) ++woken_early;
    ASSERT_TRUE(played.Answer(frame.id, "answer"));
    EXPECT_EQ(answer.get(), "answer");
  }
  EXPECT_LE(woken_early, 2) << "of " << kRounds << " rounds";
}

// A caller may close an overlapped request's event as soon as it sees the
// request finished, while the completing thread is still setting the event:
// the set reaches the event or nothing, never the next descriptor made.
TEST(HostLinkTest, AnEventClosedWhileAnotherThreadSetsItNeverSignalsTheNextDescriptor) {
  velmora::test::ScopedMachineRoot root;  // no host: the events stay local
  HostLink link;
  const int strays = velmora::test::SetsThatReachedANewDescriptor(
      {[&] { return link.CreateEvent(true, false); }, [&](uintptr_t event) { link.SetEvent(event); },
       [&](uintptr_t event) { link.Close(event); }});
  EXPECT_EQ(strays, 0) << "a set went to the socket that took a closed event's number";
}

}  // namespace
}  // namespace platform::win32
