// The byte streams of both COM protocols, read off the wire of a real
// translator on a pty port.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/Core/Buffer.h"
#include "platform/serial/Ports.h"
#include "platform/serial/testing/ChildProgram.h"
#include "platform/serial/testing/Reading.h"
#include "testing/LogCapture.h"
#include "testing/ManualClock.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"
#include "tolmusb/win/com/ClientComTranslator.h"
#include "tolmusb/win/com/testing/ComTesting.h"
#include "tolmusb/win/com/ConnectionSettings.h"
#include "tolmusb/win/com/RawProtocol.h"
#include "tolmusb/win/com/TelnetProtocol.h"

namespace tarvo::COM {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace serial = platform::serial;

// A translator whose network is a recorder.
template <typename Translator>
class Capturing : public Translator {
 public:
  using Translator::Translator;
  bool SendToNetwork(const uint8_t* data, size_t count) override {
    std::lock_guard<std::mutex> hold(lock_);
    wire_.insert(wire_.end(), data, data + count);
    return true;
  }
  // Waits until the wire holds `count` bytes and takes them.
  Bytes Take(size_t count) {
    Bytes taken;
    velmora::test::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> hold(lock_);
          return wire_.size() >= count;
        },
        5s);
    std::lock_guard<std::mutex> hold(lock_);
    const size_t size = std::min(count, wire_.size());
    taken.assign(wire_.begin(), wire_.begin() + static_cast<ptrdiff_t>(size));
    wire_.erase(wire_.begin(), wire_.begin() + static_cast<ptrdiff_t>(size));
    return taken;
  }
  // Everything on the wire now, taken.
  Bytes TakeAll() {
    std::lock_guard<std::mutex> hold(lock_);
    Bytes taken;
    taken.swap(wire_);
    return taken;
  }

 private:
  std::mutex lock_;
  Bytes wire_;
};

Bytes Com(uint8_t code, Bytes value) {
  Bytes message = {255, 250, 44, code};
  message.insert(message.end(), value.begin(), value.end());
  message.push_back(255);
  message.push_back(240);
  return message;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

const Bytes kNegotiation = {255, 251, 0, 255, 253, 0, 255, 251, 44, 255, 253, 44};

// A real port on a pty whose device end the test holds, served by a
// translator with the protocol under test; the event loop runs.
template <typename Protocol>
class PortFixture {
 public:
  explicit PortFixture(std::shared_ptr<Protocol> protocol) : folder_("velmora-com"), pair_(folder_.path()) {
    EXPECT_TRUE(pair_.ready());
    link_ = serial::RegisterPort(name_, pair_.port_path());
    device_ = open(pair_.device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    protocol_ = protocol;
    translator_ = std::make_shared<Capturing<ServerComTranslator>>(name_, protocol_, nullptr, nullptr);
    translator_->set_open_timing(Testing::QuickTiming());
    protocol_->SetTranslator(translator_.get());
  }
  ~PortFixture() {
    translator_->Shutdown();
    if (driver_.joinable()) driver_.join();
    translator_.reset();
    close(device_);
    serial::UnregisterPort(name_);
  }

  // Starts and configures the translator as the device transport does.
  void Start() {
    ASSERT_EQ(translator_->Startup(), 0);
    const ConnectionSettings settings;
    protocol_->Configure(settings);
    protocol_->ConfigureLines(settings);
    driver_ = std::thread([this] {
      CBuffer unused;
      translator_->GetDataFromDriver(unused);
    });
  }
  void FromNetwork(const Bytes& bytes) { translator_->SendDataToDriver(bytes.data(), static_cast<uint32_t>(bytes.size())); }
  void DeviceWrites(const Bytes& bytes) { ASSERT_EQ(write(device_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  Bytes DeviceReads(size_t count) { return serial::testing::ReadFromFd(device_, count); }

  const std::u16string name_ = Testing::UniquePortName(u"COM3-");
  velmora::test::TempFolder folder_;
  serial::testing::PtyPair pair_;
  std::shared_ptr<serial::SerialLink> link_;
  int device_ = -1;
  std::shared_ptr<Protocol> protocol_;
  std::shared_ptr<Capturing<ServerComTranslator>> translator_;
  std::thread driver_;
};

// A sharing side whose clock stands still unless the test moves it: the
// answers it awaits never end by time in between.
std::shared_ptr<CTelnetProtocol> SharingSide(std::shared_ptr<velmora::test::ManualClock> clock =
                                                 std::make_shared<velmora::test::ManualClock>()) {
  return std::make_shared<CTelnetProtocol>(true, std::move(clock));
}

TEST(TelnetStreamTest, SharingSideStreamsAreByteExact) {
  PortFixture<CTelnetProtocol> port(SharingSide());
  port.Start();
  // Once when the port opens and once from Configure (the last apply flag
  // starts at 0).
  EXPECT_EQ(port.translator_->Take(24), Join({kNegotiation, kNegotiation}));

  struct Case {
    const char* what;
    Bytes from_network;
    Bytes to_network;   // what the protocol answers
    Bytes to_device;    // what reaches the port
  } cases[] = {
      // A negative for an option that is off is never answered (RFC 1143).
      {"unknown options offered or asked for are refused", {255, 253, 1, 255, 251, 3, 255, 254, 5, 255, 252, 7},
       {255, 252, 1, 255, 254, 3}, {}},
      {"answers to our own requests are taken silently", {255, 253, 0, 255, 251, 0, 255, 253, 44}, {}, {}},
      {"WILL 44 answering DO 44 reports the lines: RTS, DTR, DCD, RING off", {255, 251, 44},
       Join({Com(5, {12}), Com(5, {9}), Com(5, {22}), Com(5, {24})}), {}},
      {"doubled 255 reaches the port once", {0x61, 255, 255, 0x62}, {}, {0x61, 255, 0x62}},
      {"IAC NOP is dropped", {0x61, 255, 241, 0x62}, {}, {0x61, 0x62}},
      {"another option's sub-negotiation is port data", {255, 250, 1, 0x78, 0x79, 255, 240}, {}, {0x78, 0x79}},
      {"a baud rate of 0 changes nothing and is answered with the current one", Com(101, {0, 0, 0, 0}),
       Com(1, {0, 0, 0x25, 0x80}), {}},
      {"a data size of 0 is answered with the current one", Com(102, {0}), Com(2, {8}), {}},
      {"a line change while our own SET-CONTROLs wait for answers is carried out, not answered", Com(105, {8}), {}, {}},
      {"answers to our four SET-CONTROLs get no answer", Join({Com(105, {12}), Com(105, {9}), Com(105, {22}), Com(105, {24})}),
       {}, {}},
      {"a message of the wrong length is ignored", Com(102, {7, 7}), {}, {}},
      {"a code without an action gets no answer", Com(109, {1}), {}, {}},
      {"PURGE-DATA is answered", Com(112, {3}), Com(12, {3}), {}},
      // Our own nodes send value bytes as they are: 255 240 inside a baud
      // rate is part of it, and nothing of the message reaches the port.
      {"a value holding 255 240 is read by its length", Join({Com(101, {0, 255, 240, 0}), {0x63}}),
       Com(1, {0, 0, 0x25, 0x80}), {0x63}},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    port.FromNetwork(one.from_network);
    EXPECT_EQ(port.translator_->Take(one.to_network.size()), one.to_network);
    if (!one.to_device.empty()) {
      EXPECT_EQ(port.DeviceReads(one.to_device.size()), one.to_device);
    }
  }
  EXPECT_TRUE(port.translator_->TakeAll().empty());
  EXPECT_TRUE(port.link_->Output(0, serial::Line::kDtr));

  port.FromNetwork(Com(101, {0, 0, 0x4B, 0}));
  EXPECT_EQ(port.translator_->Take(10), Com(1, {0, 0, 0x4B, 0}));
  EXPECT_EQ(port.translator_->GetCurrentSettingsText(), u"19200,N,8,1");

  port.DeviceWrites({0x41, 255, 0x42});
  EXPECT_EQ(port.translator_->Take(4), (Bytes{0x41, 255, 255, 0x42}));

  // The device raises CTS: RTS on goes to the other side.
  port.link_->SetInput(0, serial::Line::kCts, true);
  EXPECT_EQ(port.translator_->Take(7), Com(5, {11}));
  // A break on the real port goes on as a whole one.
  port.link_->InjectBreak(0);
  EXPECT_EQ(port.translator_->Take(14), Join({Com(5, {5}), Com(5, {6})}));
}

TEST(TelnetStreamTest, LineControlRequestsAreAppliedAndAnswered) {
  PortFixture<CTelnetProtocol> port(SharingSide());
  port.Start();
  port.translator_->TakeAll();
  port.FromNetwork({255, 251, 44});
  port.translator_->Take(28);  // the four line states
  struct Case {
    const char* what;
    Bytes from_network;
    Bytes to_network;
    serial::LineControl line;  // stop bits, parity, data bits on the port afterwards
  } cases[] = {
      {"two stop bits are 3 between our nodes", Com(104, {3}), Com(4, {3}), {2, 0, 8}},
      {"one and a half are 2", Com(104, {2}), Com(4, {2}), {1, 0, 8}},
      {"one is 1", Com(104, {1}), Com(4, {1}), {0, 0, 8}},
      {"even parity", Com(103, {3}), Com(3, {3}), {0, 2, 8}},
      {"space parity", Com(103, {5}), Com(3, {5}), {0, 4, 8}},
      {"seven data bits", Com(102, {7}), Com(2, {7}), {0, 4, 7}},
      // From here on the peer is a standard RFC 2217 client: it speaks the
      // client codes to the sharing side and gets RFC 2217's stop sizes.
      {"a standard client's two stop bits are 2", Com(4, {2}), Com(104, {2}), {2, 4, 7}},
      {"and its one and a half 3", Com(4, {3}), Com(104, {3}), {1, 4, 7}},
      {"its doubled 255 is read and answered doubled", Com(5, {255, 255}), Com(105, {255, 255}), {1, 4, 7}},
      {"its doubled baud rate 65535 is read, set and answered doubled", Com(1, {0, 0, 255, 255, 255, 255}),
       Com(101, {0, 0, 255, 255, 255, 255}), {1, 4, 7}},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    port.FromNetwork(one.from_network);
    EXPECT_EQ(port.translator_->Take(one.to_network.size()), one.to_network);
    EXPECT_EQ(port.link_->GetSettings().line, one.line);
  }
  EXPECT_TRUE(port.translator_->TakeAll().empty());
}

TEST(TelnetStreamTest, AwaitedAnswersEndAndEchoesOfAnswersDieOut) {
  auto clock = std::make_shared<velmora::test::ManualClock>();
  PortFixture<CTelnetProtocol> port(SharingSide(clock));
  port.Start();
  port.translator_->TakeAll();
  port.FromNetwork({255, 251, 44});
  EXPECT_EQ(port.translator_->Take(28), Join({Com(5, {12}), Com(5, {9}), Com(5, {22}), Com(5, {24})}));
  // A peer that never answers DCD and RING (as pyserial's server does).
  port.FromNetwork(Join({Com(105, {12}), Com(105, {9})}));
  port.link_->SetInput(0, serial::Line::kCts, true);
  EXPECT_EQ(port.translator_->Take(7), Com(5, {11}));
  port.FromNetwork(Com(105, {11}));
  EXPECT_TRUE(port.translator_->TakeAll().empty()) << "the answer behind the two never given is taken as one";
  EXPECT_TRUE(port.link_->Output(0, serial::Line::kRts)) << "as an answer it is not acted on";

  // While answers are awaited, another value of their code is carried out
  // but never answered: answering an echo is what keeps one going.
  port.FromNetwork(Com(105, {12}));
  EXPECT_TRUE(port.translator_->TakeAll().empty());
  EXPECT_FALSE(port.link_->Output(0, serial::Line::kRts));
  EXPECT_EQ(port.protocol_->OutstandingAnswers(), 2u);
  clock->Advance((CTelnetProtocol::kAnswerWaitSeconds + 1) * 1000);
  EXPECT_EQ(port.protocol_->OutstandingAnswers(), 0u) << "an answer is awaited for a time";

  port.link_->SetInput(0, serial::Line::kCts, false);
  EXPECT_EQ(port.translator_->Take(7), Com(5, {12}));
  for (uint32_t round = 1; round <= CTelnetProtocol::kMostMismatches; ++round) {
    EXPECT_EQ(port.protocol_->OutstandingAnswers(), 1u) << round;
    port.FromNetwork(Com(105, {8}));
  }
  EXPECT_EQ(port.protocol_->OutstandingAnswers(), 0u) << "and for a few messages that answer something else";
  EXPECT_TRUE(port.translator_->TakeAll().empty());

  // Nothing awaited: a request is answered, the same one a few times in a
  // row, and then no more, so that two sides taking each other's answers
  // for requests stop.
  for (uint32_t round = 0; round <= CTelnetProtocol::kMostRepeatedAnswers; ++round) port.FromNetwork(Com(105, {11}));
  const Bytes answer = Com(5, {11});
  Bytes answers;
  for (uint32_t round = 0; round < CTelnetProtocol::kMostRepeatedAnswers; ++round) {
    answers.insert(answers.end(), answer.begin(), answer.end());
  }
  EXPECT_EQ(port.translator_->TakeAll(), answers);
  clock->Advance((CTelnetProtocol::kAnswerWaitSeconds + 1) * 1000);
  port.FromNetwork(Com(105, {11}));
  EXPECT_EQ(port.translator_->TakeAll(), Com(5, {11})) << "later, it is answered again";
}

TEST(TelnetStreamTest, AStandardClientGetsTheNotificationsItAsksFor) {
  PortFixture<CTelnetProtocol> port(SharingSide());
  port.Start();
  port.translator_->TakeAll();
  port.FromNetwork({255, 251, 44});
  port.translator_->Take(28);
  port.link_->SetInput(0, serial::Line::kCts, true);
  EXPECT_EQ(port.translator_->Take(7), Com(5, {11}));
  port.FromNetwork(Com(105, {11}));
  // The masks come with the client codes; the notifications go with the
  // server codes RFC 2217 gives them.
  port.FromNetwork(Com(11, {0xF0}));
  EXPECT_EQ(port.translator_->Take(14), Join({Com(111, {0xF0}), Com(107, {0x10})})) << "CTS on, sent at once";
  port.FromNetwork(Com(10, {0x1E}));
  EXPECT_EQ(port.translator_->Take(7), Com(110, {0x1E}));
  port.link_->SetInput(0, serial::Line::kDsr, true);
  EXPECT_EQ(port.translator_->Take(14), Join({Com(107, {0x30}), Com(5, {8})})) << "the line states stay";
  port.link_->InjectBreak(0);
  EXPECT_EQ(port.translator_->Take(21), Join({Com(106, {16}), Com(5, {5}), Com(5, {6})}));
}

TEST(TelnetStreamTest, AComMessageShowsTheOptionOnAtAPeerThatNeverAnsweredOurDo) {
  PortFixture<CTelnetProtocol> port(SharingSide());
  port.Start();
  port.translator_->TakeAll();
  // pyserial's client takes our DO 44, come before its own WILL 44, for the
  // answer to that, and sends no WILL.
  port.FromNetwork({255, 253, 0, 255, 251, 0, 255, 253, 44});
  EXPECT_EQ(port.protocol_->OptionState(CTelnetProtocol::kComPort) & 0x08, 0);
  port.FromNetwork(Com(1, {0, 0, 0x4B, 0}));
  EXPECT_EQ(port.translator_->Take(38), Join({Com(5, {12}), Com(5, {9}), Com(5, {22}), Com(5, {24}),
                                              Com(101, {0, 0, 0x4B, 0})}));
  port.FromNetwork(Com(11, {0xF0}));
  EXPECT_EQ(port.translator_->Take(14), Join({Com(111, {0xF0}), Com(107, {0})})) << "the notification goes out";
}

TEST(TelnetStreamTest, ForwardingOffKeepsTheLineButAnswers) {
  PortFixture<CTelnetProtocol> port(SharingSide());
  port.Start();
  ConnectionSettings settings;
  settings.lines2[0] = 0;  // DTR not forwarded
  port.protocol_->ConfigureLines(settings);
  port.translator_->TakeAll();
  port.FromNetwork(Com(105, {8}));
  EXPECT_EQ(port.translator_->Take(7), Com(5, {8}));
  EXPECT_FALSE(port.link_->Output(0, serial::Line::kDtr));
}

TEST(TelnetStreamTest, AnOverlongSubnegotiationIsDroppedAndTheDecoderRecovers) {
  PortFixture<CTelnetProtocol> port(SharingSide());
  port.Start();
  port.translator_->TakeAll();
  Bytes stream = {255, 250, 44, 1};
  stream.insert(stream.end(), 100, 0x41);  // 101 bytes without IAC SE
  // The rest of it, up to its end, is not port data either.
  stream.insert(stream.end(), {0x59, 255, 255, 240, 255, 240});
  stream.push_back(0x5A);  // port data again
  port.FromNetwork(stream);
  EXPECT_EQ(port.DeviceReads(1), Bytes{0x5A});
  port.FromNetwork(Com(102, {0}));
  EXPECT_EQ(port.translator_->Take(7), Com(2, {8}));
}

// The write calls this thread has made so far, as the kernel counts them;
// nullopt where it keeps no count.
std::optional<uint64_t> WritesOfThisThread() {
  std::ifstream io("/proc/thread-self/io");
  for (std::string key; io >> key;) {
    uint64_t value = 0;
    if (!(io >> value)) break;
    if (key == "syscw:") return value;
  }
  return std::nullopt;
}

TEST(TelnetStreamTest, PortDataAroundCommandsArrivesWholeWhereverTheNetworkCutsIt) {
  PortFixture<CTelnetProtocol> port(SharingSide());
  port.Start();
  port.translator_->TakeAll();
  // Doubled 255s, a DTR off between them and an option nobody knows.
  const Bytes stream = Join({{0x41, 255, 255, 0x42}, Com(105, {9}), {255, 255, 0x43}, {255, 251, 1}, {0x44}});
  const Bytes to_device = {0x41, 255, 0x42, 255, 0x43, 0x44};
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE("cut after byte " + std::to_string(cut));
    port.link_->SetOutput(0, serial::Line::kDtr, true);
    port.FromNetwork(Bytes(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut)));
    port.FromNetwork(Bytes(stream.begin() + static_cast<ptrdiff_t>(cut), stream.end()));
    EXPECT_EQ(port.DeviceReads(to_device.size()), to_device);
    EXPECT_FALSE(port.link_->Output(0, serial::Line::kDtr));
    port.translator_->TakeAll();
  }
}

TEST(TelnetStreamTest, PortDataWithDoubled255sGoesToThePortInOneWrite) {
  PortFixture<CTelnetProtocol> port(SharingSide());
  port.Start();
  port.translator_->TakeAll();
  Bytes stream, to_device;
  for (uint8_t block = 0; block < 32; ++block) {
    const Bytes data(63, block);
    stream.insert(stream.end(), data.begin(), data.end());
    to_device.insert(to_device.end(), data.begin(), data.end());
    stream.insert(stream.end(), {255, 255});
    to_device.push_back(255);
  }
  const std::optional<uint64_t> before = WritesOfThisThread();
  if (!before) GTEST_SKIP() << "the kernel counts no write calls here";
  port.FromNetwork(stream);
  const uint64_t writes = *WritesOfThisThread() - *before;
  EXPECT_EQ(port.DeviceReads(to_device.size()), to_device);
  // A pty takes 2 KiB at once; one more write leaves room for a short one.
  EXPECT_LE(writes, 2u);
}

TEST(RawStreamTest, BytesPassUnchangedAndRawModesBelowThreeKeepNetworkData) {
  PortFixture<CRawProtocol> port(std::make_shared<CRawProtocol>());
  port.Start();
  EXPECT_TRUE(port.translator_->TakeAll().empty()) << "no negotiation on the raw stream";
  const Bytes bytes = {0x00, 255, 255, 240, 0x7F};
  port.DeviceWrites(bytes);
  EXPECT_EQ(port.translator_->Take(bytes.size()), bytes);
  port.FromNetwork(bytes);
  EXPECT_EQ(port.DeviceReads(bytes.size()), bytes);

  ConnectionSettings settings;
  settings.raw_mode = 2;
  port.protocol_->Configure(settings);
  port.FromNetwork({0x11});
  port.FromNetwork(Bytes{});  // the end of the connection
  settings.raw_mode = 4;
  port.protocol_->Configure(settings);
  port.FromNetwork({0x22});
  EXPECT_EQ(port.DeviceReads(1), Bytes{0x22}) << "0x11 never reached the port";
}

// The using side, on a virtual port an application opens.
class VirtualSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    protocol_ = std::make_shared<CTelnetProtocol>(false);
    translator_ = std::make_shared<Capturing<ClientComTranslator>>(name_, protocol_, nullptr, nullptr);
    translator_->set_open_timing(Testing::QuickTiming());
    protocol_->SetTranslator(translator_.get());
    ASSERT_EQ(translator_->Startup(), 0);
    const ConnectionSettings settings = [] {
      ConnectionSettings made;
      made.virtual_port = 1;
      return made;
    }();
    protocol_->Configure(settings);
    protocol_->ConfigureLines(settings);
    driver_ = std::thread([this] {
      CBuffer unused;
      translator_->GetDataFromDriver(unused);
    });
  }
  void TearDown() override {
    application_.reset();
    translator_->Shutdown();
    driver_.join();
  }

  void FromOtherSide(const Bytes& bytes) {
    translator_->SendDataToDriver(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

  const std::u16string name_ = Testing::UniquePortName(u"COM7-");
  std::shared_ptr<CTelnetProtocol> protocol_;
  std::shared_ptr<Capturing<ClientComTranslator>> translator_;
  std::shared_ptr<serial::Port> application_;
  std::thread driver_;
};

TEST_F(VirtualSideTest, TheApplicationsSettingsGoOutWithUsingSideCodes) {
  EXPECT_EQ(translator_->Take(12), kNegotiation) << "sent when the virtual port was created";
  EXPECT_FALSE(serial::virtual_driver::Exists(name_ + u"x"));
  int error = 0;
  application_ = serial::OpenPortAs(name_, u"terminal.exe", error);
  ASSERT_TRUE(application_);
  ASSERT_TRUE(velmora::test::WaitUntil([&] { return translator_->opened_by_application(); }, 5s));
  // Option 44 comes on at the other side: the settings and lines follow.
  FromOtherSide({255, 251, 44});
  const Bytes reported = Join({Com(104, {1}), Com(103, {1}), Com(102, {8}), Com(101, {0, 0, 0x25, 0x80}),
                               Com(105, {1}), Com(105, {12}), Com(105, {9}), Com(105, {22}), Com(105, {24})});
  EXPECT_EQ(translator_->Take(reported.size()), reported);

  // The other side answers; while an answer is outstanding, a message with
  // its code counts as that answer.
  FromOtherSide(Join({Com(4, {1}), Com(3, {1}), Com(2, {8}), Com(1, {0, 0, 0x25, 0x80}), Com(5, {1}), Com(5, {12}),
                      Com(5, {9}), Com(5, {22}), Com(5, {24})}));

  application_->SetBaudRate(19200);
  EXPECT_EQ(translator_->Take(10), Com(101, {0, 0, 0x4B, 0}));
  application_->SetLineControl({0, 2, 7});
  EXPECT_EQ(translator_->Take(21), Join({Com(104, {1}), Com(103, {3}), Com(102, {7})}));
  application_->SetRts(true);
  EXPECT_EQ(translator_->Take(7), Com(105, {11}));
  application_->SetBreak(true);
  application_->SetBreak(false);
  EXPECT_EQ(translator_->Take(14), Join({Com(105, {5}), Com(105, {6})}));
  FromOtherSide(Join({Com(1, {0, 0, 0x4B, 0}), Com(4, {1}), Com(3, {3}), Com(2, {7}), Com(5, {11}), Com(5, {5}),
                      Com(5, {6})}));
  EXPECT_TRUE(translator_->TakeAll().empty()) << "answers are not answered";

  // A baud rate from the other side is answered, never applied here.
  FromOtherSide(Com(1, {0, 0, 0x12, 0xC0}));
  EXPECT_EQ(translator_->Take(10), Com(101, {0, 0, 0x4B, 0}));
  // Lines from the other side drive what the application sees.
  FromOtherSide(Join({Com(5, {12}), Com(5, {21}), Com(5, {23})}));
  EXPECT_EQ(translator_->Take(21), Join({Com(105, {12}), Com(105, {21}), Com(105, {23})}));
  EXPECT_EQ(application_->ModemStatus() & (serial::MS_CTS_ON | serial::MS_RLSD_ON | serial::MS_RING_ON),
            serial::MS_RLSD_ON | serial::MS_RING_ON);

  // One-way XON/XOFF set by the application becomes hardware flow control
  // on the pair; only that goes out.
  serial::Handflow one_way;
  one_way.flow_replace = serial::SERIAL_AUTO_RECEIVE | serial::SERIAL_RTS_CONTROL;
  ASSERT_TRUE(application_->SetHandflow(one_way));
  EXPECT_EQ(translator_->Take(7), Com(105, {3}));
  serial::Handflow pair;
  ASSERT_TRUE(application_->GetHandflow(pair));
  EXPECT_EQ(pair.control_handshake, 0x1Au);
  EXPECT_EQ(pair.flow_replace, serial::SERIAL_RTS_HANDSHAKE);
  FromOtherSide(Com(5, {3}));

  const Bytes data = {0x31, 255, 0x32};
  ASSERT_EQ(application_->Write(data.data(), data.size()), data.size());
  EXPECT_EQ(translator_->Take(4), (Bytes{0x31, 255, 255, 0x32}));
}

TEST(ClientStartupTest, AnswersTheDocumentedErrors) {
  auto protocol = std::make_shared<CTelnetProtocol>(false);
  {
    ClientComTranslator unnamed(u"", protocol, nullptr, nullptr);
    EXPECT_EQ(unnamed.Startup(), 19);
  }
  serial::virtual_driver::SetLoaded(false);
  {
    ClientComTranslator translator(Testing::UniquePortName(u"COM8-"), protocol, nullptr, nullptr);
    translator.set_open_timing(Testing::QuickTiming());
    EXPECT_EQ(translator.Startup(), 2);
  }
  serial::virtual_driver::SetLoaded(true);
}

TEST(ServerStartupTest, AnswersTheDocumentedErrors) {
  velmora::test::LogCapture& log = velmora::test::LogCapture::Get();
  auto protocol = std::make_shared<CTelnetProtocol>(true);
  ServerComTranslator unnamed(u"", protocol, nullptr, nullptr);
  EXPECT_EQ(unnamed.Startup(), 19);
  EXPECT_TRUE(log.Contains("", "no device."));

  ServerComTranslator missing(Testing::UniquePortName(u"COM9-"), protocol, nullptr, nullptr);
  OpenTiming timing = Testing::QuickTiming();
  timing.attempts = 11;
  missing.set_open_timing(timing);
  log.Clear();
  EXPECT_EQ(missing.Startup(), -16);
  EXPECT_EQ(log.Count("Could not open comm port"), 2u) << "on attempts 1 and 11";

  timing.attempts = 100000;
  missing.set_open_timing(timing);
  log.Clear();
  int result = 0;
  std::thread starter([&] { result = missing.Startup(); });
  EXPECT_TRUE(log.WaitForCount("Could not open comm port", 1, 10s));
  missing.Interrupt();
  starter.join();
  EXPECT_EQ(result, 105) << "an interrupt ends the attempts";
}

TEST(ServerPortTest, OpenTwiceKeepsTheHandleAndAClosedPortEndsTheLoopAtOnce) {
  velmora::test::LogCapture& log = velmora::test::LogCapture::Get();
  PortFixture<CTelnetProtocol> port(std::make_shared<CTelnetProtocol>(true));
  ServerComTranslator closed(Testing::UniquePortName(u"COM10-"), nullptr, nullptr, nullptr);
  CBuffer unused;
  EXPECT_FALSE(closed.GetDataFromDriver(unused));
  port.Start();
  EXPECT_FALSE(port.translator_->Open());
  EXPECT_TRUE(log.Contains("", "is already opened"));
  EXPECT_TRUE(port.translator_->IsOpen());
  EXPECT_EQ(port.translator_->GetCurrentSettingsText(), u"9600,N,8,1");
}

TEST(ServerPendingTest, KeepsTheNewest4096BytesWhileClosed) {
  ServerComTranslator translator(u"COM1", nullptr, nullptr, nullptr);
  Bytes old_bytes(4000, 1);
  translator.WriteOrKeep(old_bytes.data(), old_bytes.size());
  Bytes new_bytes(200, 2);
  translator.WriteOrKeep(new_bytes.data(), new_bytes.size());
  Bytes pending = translator.PendingData();
  ASSERT_EQ(pending.size(), 4096u);
  EXPECT_EQ(pending[3895], 1);
  EXPECT_EQ(pending[3896], 2);
  Bytes many(5000);
  for (size_t at = 0; at < many.size(); ++at) many[at] = static_cast<uint8_t>(at);
  translator.WriteOrKeep(many.data(), many.size());
  pending = translator.PendingData();
  ASSERT_EQ(pending.size(), 4096u);
  EXPECT_EQ(pending.front(), static_cast<uint8_t>(904));
}

}  // namespace
}  // namespace tarvo::COM
