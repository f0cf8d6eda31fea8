#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/Core/Clock.h"
#include "tolmusb/win/com/ServerComTranslator.h"

class CBuffer;

namespace tarvo {
class CTelnetProtocol;
namespace IO {
class Transport;
}

namespace COM {
struct ConnectionSettings;

// The COM half of a device connection: what the device transport does for
// a serial port. It makes the telnet protocol and the translator of its
// side (a real port shared, or a virtual port used), starts the translator,
// configures the protocol with the default settings record, runs the port's
// event loop on a driver thread of its own, and passes the network's bytes
// unchanged to the translator. Any thread; Terminate before the last
// reference goes.
class ComConnection : public std::enable_shared_from_this<ComConnection> {
 public:
  enum class Side { kSharing, kUsing };

  struct Options {
    OpenTiming timing;
    // Runs before every send to the network (the inactivity timer).
    std::function<void()> activity;
    // False: the owner reads the network and hands the bytes to
    // translator().SendDataToDriver, so that one chain of reads outlives a
    // restart of the port under another name.
    bool reads_network = true;
    // Once, on the network's receive loop, when the network read ends.
    std::function<void(int error)> on_network_end;
    // Once, on the driver thread, when the port's event loop ends before
    // Stop: the port failed or went (a USB serial adapter pulled out).
    std::function<void()> on_port_end;
    std::shared_ptr<Core::Clock> clock = Core::Clock::System();
    // The using side speaks the sharing side's codes, which are RFC 2217's
    // client codes: for a port served by an RFC 2217 access server (such as
    // ser2net) rather than by another node.
    bool rfc2217_client_codes = false;
  };

  static std::shared_ptr<ComConnection> Create(Side side, std::u16string port_name,
                                               std::shared_ptr<IO::Transport> network, Options options);
  ~ComConnection();

  // The record the device transport gives the protocol after a start.
  static ConnectionSettings DefaultSettings(Side side, const std::u16string& port_name);

  // Startup; on 0 also configures the protocol and starts the driver
  // thread and the network reads. The translator's answer.
  int Start();
  // Interrupt, Shutdown, the driver thread joined; the network is let go
  // without closing it, for a restart on the same link (a read already
  // queued on it then takes its bytes to nowhere).
  void Stop();
  // The network closed, and Stop.
  void Terminate();

  BaseComTranslator& translator() { return *translator_; }
  CTelnetProtocol& protocol() { return *protocol_; }

 private:
  ComConnection(Side side, std::u16string port_name, std::shared_ptr<IO::Transport> network, Options options);
  std::shared_ptr<IO::Transport> Network();
  void ReadNetwork();

  const Side side_;
  const std::u16string port_name_;
  std::mutex network_lock_;  // guards network_
  std::shared_ptr<IO::Transport> network_;
  Options options_;
  std::shared_ptr<CTelnetProtocol> protocol_;
  std::shared_ptr<BaseComTranslator> translator_;
  // Marks the end as asked for, then interrupts the translator: its event
  // loop then ends without reporting a failed port, and a write waiting for
  // the device gives up.
  void Interrupt();

  std::thread driver_;
  std::atomic<bool> stopping_{false};
};

}  // namespace COM
}  // namespace tarvo
