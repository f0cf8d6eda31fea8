// Both sides of a COM connection against RFC 2217 programs that no one here
// wrote: pyserial's client against the sharing side; the using side, with
// the client codes, against pyserial's server and against Debian's ser2net.
// Each skips, saying why, where its program is missing.

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Net/Transport.h"
#include "common/Net/testing/LoopbackPair.h"
#include "platform/serial/Ports.h"
#include "platform/serial/testing/ChildProgram.h"
#include "platform/serial/testing/Reading.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"
#include "tolmusb/win/com/ComConnection.h"
#include "tolmusb/win/com/TelnetProtocol.h"
#include "tolmusb/win/com/testing/ComPeers.h"
#include "tolmusb/win/com/testing/ComTesting.h"

namespace tarvo::COM {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace serial = platform::serial;
using serial::testing::ChildProgram;
using velmora::test::WaitUntil;

std::string Contents(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The last line of the file that starts with `start`, or empty.
std::string LastLine(const std::string& path, const std::string& start) {
  std::ifstream file(path);
  std::string line, last;
  while (std::getline(file, line)) {
    if (line.rfind(start, 0) == 0) last = line;
  }
  return last;
}

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

bool SpeedIs(const Testing::PtyPort& port, speed_t speed) {
  return WaitUntil([&] {
    const termios settings = port.Termios();
    return cfgetospeed(&settings) == speed;
  }, 10s);
}

// The using side of a connection to an RFC 2217 access server on a
// loopback port, speaking the client codes, and an application on its
// virtual port.
class UsingSide {
 public:
  explicit UsingSide(int tcp_port) {
    int fd = -1;
    if (!WaitUntil([&] { return (fd = Net::Testing::ConnectLoopback(tcp_port)) >= 0; }, 10s)) return;
    socket = std::make_shared<Testing::RecordingTcpSocket>(fd, "access server");
    ComConnection::Options options = Testing::FastOptions();
    options.rfc2217_client_codes = true;
    connection = ComConnection::Create(ComConnection::Side::kUsing, name_, IO::Transport::Create(socket), options);
    if (connection->Start() != 0) return;
    int error = 0;
    application = serial::OpenPortAs(name_, u"terminal.exe", error);
  }
  ~UsingSide() {
    application.reset();
    if (connection) connection->Terminate();
  }
  bool ready() const { return application != nullptr; }

  std::shared_ptr<Testing::RecordingTcpSocket> socket;
  std::shared_ptr<ComConnection> connection;
  std::shared_ptr<serial::Port> application;

 private:
  const std::u16string name_ = Testing::UniquePortName(u"COM5-");
};

// Port data crosses in both directions, 255s included.
void DataCrosses(const Testing::PtyPort& port, serial::Port& application) {
  const Bytes bytes = Testing::AllByteValues();
  ASSERT_EQ(application.Write(bytes.data(), bytes.size()), bytes.size());
  EXPECT_EQ(serial::testing::ReadFromFd(port.device, bytes.size()), bytes) << "a doubled 255 arrived as one";
  const Bytes from_device = {0x61, 255, 0x62, 255, 255, 0x00};
  ASSERT_EQ(write(port.device, from_device.data(), from_device.size()), static_cast<ssize_t>(from_device.size()));
  EXPECT_EQ(serial::testing::ReadFromPort(application, from_device.size()), from_device)
      << "the server's doubled 255 reaches the application once";
}

TEST(PyserialClientTest, OpensSetsAndUsesTheSharingSidesPort) {
  const std::string missing = Testing::PyserialMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  Testing::PtyPort port;
  ASSERT_TRUE(port.ready());
  port.link->SetInput(0, serial::Line::kCts, true);
  velmora::test::TempFolder folder("velmora-pyserial");
  Net::Testing::LoopbackListener listener;
  const std::string output = folder / "client.out";
  ChildProgram client({"/usr/bin/python3", Testing::ScriptPath("rfc2217_client.py"), std::to_string(listener.port())},
                      output);
  const int fd = listener.AcceptWithin(10000);
  ASSERT_GE(fd, 0) << Contents(output);
  auto connection =
      ComConnection::Create(ComConnection::Side::kSharing, port.name,
                            IO::Transport::Create(std::make_shared<Testing::RecordingTcpSocket>(fd, "pyserial")),
                            Testing::FastOptions());
  ASSERT_EQ(connection->Start(), 0);

  // Each setting, the flow control, DTR, RTS and both purges are answered
  // (pyserial gives up on the first that is not) and applied; two stop
  // bits are RFC 2217's 2 from a standard client.
  EXPECT_EQ(serial::testing::ReadFromFd(port.device, 16), BytesOf(std::string("\0\xff\x10", 3) + "to the device"))
      << Contents(output);
  EXPECT_TRUE(SpeedIs(port, B19200));
  EXPECT_EQ(port.link->GetSettings().line, (serial::LineControl{2, 2, 7}));
  EXPECT_TRUE(port.link->Output(0, serial::Line::kDtr));
  const std::string from_device = "from the device\xff";
  ASSERT_EQ(write(port.device, from_device.data(), from_device.size()), static_cast<ssize_t>(from_device.size()));
  // The client then reads CTS from the notification its mask asks for and
  // lowers RTS.
  EXPECT_TRUE(WaitUntil([&] { return !port.link->Output(0, serial::Line::kRts); }, 10s)) << Contents(output);
  EXPECT_EQ(client.WaitForExit(20s), 0) << Contents(output);
  connection->Terminate();
}

TEST(PyserialServerTest, TheUsingSidesDataAndSettingsReachTheServedPort) {
  const std::string missing = Testing::PyserialMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  Testing::PtyPort port;
  ASSERT_TRUE(port.ready());
  velmora::test::TempFolder folder("velmora-pyserial");
  const int tcp_port = Net::Testing::FreeLoopbackPort();
  const std::string output = folder / "server.out";
  ChildProgram server({"/usr/bin/python3", Testing::ScriptPath("rfc2217_server.py"), port.path(), std::to_string(tcp_port)},
                      output);
  UsingSide side(tcp_port);
  ASSERT_TRUE(side.ready()) << Contents(output);

  // Two stop bits go as RFC 2217's 2 (a pty takes no parity, nor fewer
  // data bits).
  ASSERT_TRUE(side.application->SetBaudRate(19200));
  ASSERT_TRUE(side.application->SetLineControl({2, 0, 8}));
  EXPECT_TRUE(SpeedIs(port, B19200)) << Contents(output);
  EXPECT_TRUE(WaitUntil([&] { return (port.Termios().c_cflag & CSTOPB) != 0; }, 10s)) << Contents(output);
  DataCrosses(port, *side.application);

  // The server answers no DCD and RING, which the using side pushes when
  // the option comes on: those answers are awaited a while, and the echoes
  // of the others die out rather than going back and forth without end.
  for (const bool on : {false, true}) {
    side.application->SetRts(on);
    EXPECT_TRUE(WaitUntil([&] { return LastLine(output, "rts ") == (on ? "rts 1" : "rts 0"); }, 10s))
        << Contents(output);
  }
  EXPECT_TRUE(WaitUntil([&] { return side.connection->protocol().OutstandingAnswers() == 0; }, 10s));
  EXPECT_LT(side.socket->WrittenCount(), 2048u) << "a few hundred bytes of control messages and 256 of data";
}

TEST(Ser2NetTest, TheUsingSidesDataAndSettingsReachTheServedPort) {
  if (access("/usr/sbin/ser2net", X_OK) != 0) GTEST_SKIP() << "/usr/sbin/ser2net is missing (Debian ser2net)";
  Testing::PtyPort port;
  ASSERT_TRUE(port.ready());
  velmora::test::TempFolder folder("velmora-ser2net");
  const int tcp_port = Net::Testing::FreeLoopbackPort();
  const std::string config = folder.Write(
      "ser2net.yaml", "connection: &velmora\n  accepter: telnet(rfc2217),tcp,127.0.0.1," + std::to_string(tcp_port) +
                          "\n  connector: serialdev," + port.path() + ",9600n81,local\n");
  ChildProgram ser2net({"/usr/sbin/ser2net", "-n", "-u", "-c", config, "-P", folder / "pid"});
  UsingSide side(tcp_port);
  ASSERT_TRUE(side.ready());

  // ser2net offers ECHO and SUPPRESS-GO-AHEAD: refused.
  EXPECT_TRUE(WaitUntil([&] { return side.socket->Wrote({255, 254, 1}) && side.socket->Wrote({255, 254, 3}); }, 10s));
  EXPECT_TRUE(side.socket->Wrote({255, 252, 3}));
  // ser2net takes our WILL 44 and refuses our DO 44, as RFC 2217 servers
  // do: the settings go out all the same.
  ASSERT_TRUE(side.application->SetBaudRate(19200));
  ASSERT_TRUE(side.application->SetLineControl({2, 0, 8}));
  EXPECT_TRUE(SpeedIs(port, B19200)) << "ser2net set the application's baud rate";
  EXPECT_TRUE(WaitUntil([&] { return (port.Termios().c_cflag & CSTOPB) != 0; }, 10s)) << "and two stop bits";
  DataCrosses(port, *side.application);
}

}  // namespace
}  // namespace tarvo::COM
