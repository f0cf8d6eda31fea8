// What the other node sends on a COM connection: the Telnet stream with
// its RFC 2217 sub-negotiations (as either side hears it) or the raw
// protocol's bytes, read by the protocol into a translator that serves a
// real port (a pty pair made by socat). The first byte picks the protocol;
// the rest is the stream. What the port receives is read away by a thread
// of its own, so a long input never blocks the port.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/Core/Buffer.h"
#include "platform/serial/Ports.h"
#include "platform/serial/testing/ChildProgram.h"
#include "testing/fuzz/FuzzSupport.h"
#include "tolmusb/win/com/ConnectionSettings.h"
#include "tolmusb/win/com/RawProtocol.h"
#include "tolmusb/win/com/ServerComTranslator.h"
#include "tolmusb/win/com/TelnetProtocol.h"
#include "tolmusb/win/com/testing/ComTesting.h"

namespace {

using namespace tarvo;
using namespace tarvo::COM;
namespace serial = platform::serial;

// The answers the protocol sends back have nowhere to go.
class Unanswered : public ServerComTranslator {
 public:
  using ServerComTranslator::ServerComTranslator;
  bool SendToNetwork(const uint8_t*, size_t) override { return true; }
};

// A folder of its own for each pty pair (socat names its links there).
std::string PairFolder(const char* name) {
  const std::string folder = velmora::fuzz::ScratchFolder() + "/" + name;
  mkdir(folder.c_str(), 0700);
  return folder;
}

class Port {
 public:
  Port(const char* folder, const char16_t* port, std::shared_ptr<CBaseProtocol> protocol)
      : pair_(PairFolder(folder)), name_(Testing::UniquePortName(port)), protocol_(std::move(protocol)) {
    if (!pair_.ready()) __builtin_trap();
    link_ = serial::RegisterPort(name_, pair_.port_path());
    device_ = open(pair_.device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (device_ < 0) __builtin_trap();
    drain_ = std::thread([this] { Drain(); });
    translator_ = std::make_shared<Unanswered>(name_, protocol_, nullptr, nullptr);
    translator_->set_open_timing(Testing::QuickTiming());
    protocol_->SetTranslator(translator_.get());
    if (translator_->Startup() != 0) __builtin_trap();
    const ConnectionSettings settings;
    protocol_->Configure(settings);
    protocol_->ConfigureLines(settings);
    driver_ = std::thread([this] {
      CBuffer unused;
      translator_->GetDataFromDriver(unused);
    });
  }

  void FromNetwork(const uint8_t* data, size_t size) {
    translator_->SendDataToDriver(data, static_cast<uint32_t>(size));
  }

 private:
  void Drain() {
    uint8_t buffer[4096];
    for (;;) {
      pollfd wait{device_, POLLIN, 0};
      if (poll(&wait, 1, -1) < 0) continue;
      if (read(device_, buffer, sizeof(buffer)) == 0) return;
    }
  }

  serial::testing::PtyPair pair_;
  const std::u16string name_;
  std::shared_ptr<CBaseProtocol> protocol_;
  std::shared_ptr<serial::SerialLink> link_;
  int device_ = -1;
  std::thread drain_;
  std::shared_ptr<Unanswered> translator_;
  std::thread driver_;
};

// The ports live until the process ends: socat and the port's start take
// far longer than an input.
Port& PortFor(uint8_t choice) {
  static Port* ports[3] = {
      new Port("telnet-sharing", u"COM1-", std::make_shared<CTelnetProtocol>(true)),
      new Port("telnet-using", u"COM2-", std::make_shared<CTelnetProtocol>(false)),
      new Port("raw", u"COM3-", std::make_shared<CRawProtocol>()),
  };
  return *ports[choice % 3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty read is the network's end; the port stays for the next input.
  if (size < 2) return 0;
  PortFor(data[0]).FromNetwork(data + 1, size - 1);
  return 0;
}
