#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/Net/connect/TCPConnector.h"

namespace tarvo {

class BaseDevice;
namespace Core {
class Clock;
}
namespace JSON {
class Connection;
}
namespace Settings {
class User;
}

// The service's side of one signed-in account on this computer. The daemon
// makes one per saved user with Create, holds it through this interface,
// calls Terminate on shutdown and drops it once its logout callback has run.
//
// A session owns a work loop of its own ("session:" and the user's name) on
// which everything it does runs: its connection to the account server with
// sign-in and retries, its identity and certificate renewal, the commands of
// the account server, and the events of its parts. The parts that live in
// other subsystems (the desktop-client registry, the peer connections, the
// nodes, chat) are interfaces declared beside this header and reached
// through Parts, so the daemon wires the real ones and tests wire fakes.
class Session {
 public:
  class Info;
  class Control;
  class DeviceConnector;
  class DeviceConnections;
  class NodesManager;
  class ChatManager;
  class LocalNetwork;
  class BannerCache;
  struct Parts;
  struct Timings;

  // Called at most once per session, on the process's main loop, when the
  // account must be signed out of this computer ("bad_certificate",
  // "unsupported_protocol", a refused login's error text, or the reason of
  // the account server's "goodbye"; possibly empty). The session neither
  // disconnects nor terminates by itself: the daemon stores the reason,
  // empties the identity, terminates and drops the session.
  using LogoutCallback = std::function<void(std::shared_ptr<Settings::User> user, const std::string& reason)>;
  // Local devices by their text id ("USB/..." or "COM/...").
  using Devices = std::map<std::string, std::shared_ptr<BaseDevice>>;

  // A running session that has set up its identity and queued its first
  // connection to the account server; empty when the saved identity does
  // not validate (the half-made session is destroyed). Any thread; the
  // parts' factories run on the calling thread.
  static std::shared_ptr<Session> Create(std::shared_ptr<Settings::User> user, LogoutCallback logout,
                                         const Parts& parts);

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Terminates the session first when nobody did.
  virtual ~Session() = default;

  // Stops the parts in a fixed order and signs out of the account server;
  // from then on no connection is attempted. Returns once the session loop
  // has stopped and its worker is joined: nothing runs on it any more, and
  // what is posted to it later is dropped. Any thread but the session's own
  // loop; runs once, later calls do nothing.
  virtual void Terminate() = 0;
  virtual std::shared_ptr<Settings::User> GetUser() = 0;
  // The current set of local devices. Any thread.
  virtual void UpdateDevices(const Devices& devices) = 0;
  // Adopts a desktop client's connection that the control endpoint
  // identified as this user's; it is launched on the session loop. False
  // when the session's registry refused it. Any thread.
  virtual bool AddControlClient(std::shared_ptr<JSON::Connection> client) = 0;
};

// Every delay of a session, in milliseconds. The defaults are the product's;
// tests shorten them rather than wait.
struct Session::Timings {
  // A new connection attempt after any failure of the account-server link.
  uint64_t reconnect_delay_ms = 3000;
  // The TLS handshake with the account server is done within this, or the
  // attempt fails: the session loop waits for the attempt, and whoever is
  // on the path could otherwise hold it by trickling the handshake's bytes.
  uint64_t handshake_ms = 30000;
  // A link on which sign-in has not completed by then is reset.
  uint64_t signin_watchdog_ms = 30000;
  // Retry of the device connections that keep their device across a lost
  // link, after sign-in.
  uint64_t keep_device_retry_ms = 5000;
  // Between deciding to renew the certificate and asking for it.
  uint64_t renewal_delay_ms = 1000;
  // Re-check of a due certificate while the user shows no activity.
  uint64_t idle_renewal_check_ms = 30 * 60 * 1000;
  // The desktop clients' view of the connections' statistics is refreshed
  // this often while signed in; the first run comes this long after sign-in.
  uint64_t connection_stats_ms = 3000;
  // A kept connection asks the account server again for a new link after
  // a refusal.
  uint64_t reconnect_dev_retry_ms = 3000;
  // Closing a USB device this node shares, after the account server's stop.
  uint64_t shared_device_close_ms = 10000;
  // Automatic reconnection: the n-th failed attempt is tried again after n
  // steps; devices of a node that cannot be reached directly wait a deferral.
  uint64_t auto_reconnect_retry_step_ms = 10000;
  uint64_t auto_reconnect_deferral_ms = 60000;
};

// What the session is made of besides itself: a factory per part and the
// daemon's hooks. Empty members fall back to idle stand-ins (IdleParts.h)
// that do nothing, so a session runs before every subsystem exists.
struct Session::Parts {
  std::function<std::shared_ptr<Control>()> control;
  std::function<std::shared_ptr<DeviceConnector>()> device_connector;
  std::function<std::shared_ptr<DeviceConnections>()> device_connections;
  std::function<std::shared_ptr<NodesManager>()> nodes_manager;
  std::function<std::shared_ptr<ChatManager>()> chat_manager;
  // The interface inventory, port mapper and NAT verdicts (SystemNetwork.h
  // for the real ones). Empty: the session sees no interfaces.
  std::function<std::shared_ptr<LocalNetwork>()> local_network;
  // Whether the drivers of USB and serial-port sharing are loaded; asked once
  // at construction. Empty: not loaded.
  std::function<bool()> usb_driver_check;
  std::function<bool()> com_driver_check;
  // Raises the daemon's flag that the account server demands a newer
  // program; the flag never falls back. Any thread.
  std::function<void()> require_software_upgrade;
  // The account server's endpoints in the order they are tried. Empty: the
  // host the settings name, on "12063" then "12064" (MasterEndpoint.h).
  std::function<Net::TCPConnector::Endpoints()> master_endpoints;
  Timings timings;
  // The clock of automatic reconnection's delays (common/Core/Clock.h).
  // Empty: the system's, with the deferred loop's own timers.
  std::shared_ptr<Core::Clock> reconnect_clock;
};

}  // namespace tarvo
