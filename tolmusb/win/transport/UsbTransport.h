#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/Core/Clock.h"
#include "tolmusb/win/com/ServerComTranslator.h"
#include "tolmusb/win/translators/TranslatorSource.h"
#include "tolmusb/win/transport/PacketCipher.h"

namespace tarvo {
class BaseDevice;
class NetTranslator;

namespace Core {
struct WorkLoop;
}
namespace IO {
class Transport;
}

namespace USB {

// One device connection between two nodes: moves the request records of
// its translator over a peer link as packets and back, watches the shared
// device, keeps an inactivity time-out, and, when it keeps the device, lives
// through the loss and replacement of the link. Any thread may call it.
class Transport {
 public:
  // Reports to the device connections. UTLaunched, UTUpdated and UTClosed
  // are posted to the owner loop; the others run on the transport's own
  // loop. None may destroy the transport synchronously. The transport holds
  // its delegate weakly and keeps it for each report it makes, so a delegate
  // that goes first (its owner gave up waiting for the end) is never reached
  // once gone. UTTerminated is the last report, and it comes after
  // Terminate has returned. It waits for a report running on the owner
  // loop; those the owner loop has not run yet run before it, on the
  // transport's loop.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // The translator's start-up finished: 0, or its error.
    virtual void UTLaunched(uint32_t connection_id, int result) = 0;
    // {"zip": "zlib" | "lz4" | "no"}.
    virtual void UTUpdated(uint32_t connection_id, const Json::Value& parameters) = 0;
    // The sharing side has released the device.
    virtual void UTClosed(uint32_t connection_id, int code) = 0;
    // Once, when the transport has terminated.
    virtual void UTTerminated(uint32_t connection_id, int code) = 0;
    // A kept connection lost its link: true when a new one is being sought.
    virtual bool UTWantsReconnect(uint32_t connection_id) = 0;
    virtual void UTInactivityTimeout(uint32_t connection_id) = 0;
  };

  // Values of the Linux build's own choosing where the design names fixed
  // ones, so that tests need not wait minutes.
  struct Options {
    // The reconnect window.
    uint32_t reconnect_seconds = 180;
    // How long a detached shared device may stay away.
    uint32_t attach_timeout_ms = 10000;
    // The most bytes of parcels kept for resending; a sender past it waits
    // for acknowledgements.
    size_t kept_parcel_bytes = 64u << 20;
    // How long a serial port's translator tries to open its port.
    COM::OpenTiming com_timing;
    // Where the reconnect window and the attach time-out wait.
    std::shared_ptr<Core::Clock> clock = Core::Clock::System();
  };

  // What a transport is made with: the connection it carries and where
  // it reports.
  struct Settings {
    uint32_t connection_id = 0;
    // Packet::Kind: the compression the connection starts with.
    int compression_kind = 0;
    // The device is kept through the loss of the link.
    bool keep_device = false;
    std::shared_ptr<IO::Transport> network;
    std::weak_ptr<Delegate> delegate;
    // Where UTLaunched, UTUpdated and UTClosed are posted.
    std::shared_ptr<Core::WorkLoop> owner_loop;
    std::shared_ptr<TranslatorSource> translators;
    Options options;
  };

  static std::shared_ptr<Transport> Create(Settings settings);

  // Destroying one that was not terminated is a programming error.
  virtual ~Transport() = default;
  // Sharing side, USB: false when the device is not USB or has no
  // translator now. The start-up then runs on the transport's loop.
  virtual bool ShareUsbDevice(std::shared_ptr<BaseDevice> device, uint32_t idle_seconds) = 0;
  // Using side, USB.
  virtual bool StartUsbClient(uint32_t idle_seconds) = 0;
  // Sharing side, serial port: false when the device is not a port or its
  // name is not a valid port name. The port's bytes cross the link as they
  // are (the telnet protocol), and the connection never keeps the device.
  virtual bool ShareComDevice(std::shared_ptr<BaseDevice> device, uint32_t idle_seconds) = 0;
  // Using side, serial port: a virtual port named `port_name`.
  virtual bool StartComClient(const std::string& port_name, uint32_t idle_seconds) = 0;
  // Stops everything; returns once done. A second call reports nothing.
  virtual void Terminate() = 0;
  // Stores the kind and tells the peer.
  virtual void SetCompression(int kind) = 0;
  virtual void SetComPortName(const std::string& port_name) = 0;
  // Stores the key and switches encryption on.
  virtual void SetEncryptionKey(const std::string& key) = 0;
  // kAes256Gcm when both link handshakes offered it; before any traffic.
  virtual void SetCipher(Packet::Cipher cipher) = 0;
  virtual void DisableKeepDevice() = 0;
  virtual void GetTrafficCounters(uint64_t& received, uint64_t& sent) = 0;
  // Whether traffic arrived since the previous call, and the idle time-out.
  virtual void GetStatus(bool& activity, uint32_t& idle_seconds) = 0;
  // Takes up a (new) link and the connection's key, resending every parcel
  // the peer has not acknowledged before anything new; the result of
  // starting the reads.
  virtual bool AttachConnection(std::shared_ptr<IO::Transport> network, const std::string& key) = 0;
  virtual bool IsKeepDevice() = 0;
  virtual bool IsReconnecting() = 0;
  // While a reconnect is under way: its start (ms since 1970, UTC) and the
  // window's seconds, and true.
  virtual bool GetReconnectInfo(uint64_t& start, uint32_t& seconds) = 0;
};

}  // namespace USB
}  // namespace tarvo
