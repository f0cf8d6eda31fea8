#pragma once

#include <json/value.h>

#include <bitset>
#include <functional>
#include <mutex>

// The eight flags that summarise a session's state for the desktop clients,
// and the service status record built from them. Any thread.
namespace tarvo::SessionStatus {

enum Flag : int {
  SSL_CRT_EXISTS = 0,
  SSL_CRT_VALID = 1,
  SERVER_CONNECTED = 2,
  SERVER_LOGGED = 3,
  LISTEN_PORT = 4,
  EXTERNAL_IP = 5,  // nothing sets it
  USB_DRIVER_OK = 6,
  COM_DRIVER_OK = 7,
};
inline constexpr int kFlagCount = 8;

const char* FlagName(int flag);

class StatusFlags {
 public:
  // Called when a change must reach the desktop clients, on the thread that
  // made it, with no lock of the flags held (it reads them again, on any
  // thread). Calls never overlap and follow the order of the changes, so the
  // last one the clients get tells the flags as they are.
  using Notify = std::function<void()>;

  explicit StatusFlags(Notify notify);

  // Logs the call, stores the value and notifies when the change alters
  // what the clients see: the certificate pair (both set or not), the server
  // pair (both set or not), or either driver flag. A value the flag holds
  // already changes nothing. Out-of-range flags are ignored.
  void Set(int flag, bool value);
  bool Get(int flag) const;
  // The record {"ssl", "server", "pipe", "usb"} of the current flags.
  Json::Value BuildRecord() const;

 private:
  // Guards flags_.
  mutable std::mutex lock_;
  std::bitset<kFlagCount> flags_;
  // Held while notify_ runs, and only then: one notification at a time.
  std::mutex notifying_;
  Notify notify_;
};

}  // namespace tarvo::SessionStatus
