#include "common/Session/StatusFlags.h"

#include <utility>

#include "common/Core/Logging.h"

namespace tarvo::SessionStatus {
namespace {

constexpr const char* kFlagNames[kFlagCount] = {
    "SSL_CRT_EXISTS", "SSL_CRT_VALID", "SERVER_CONNECTED", "SERVER_LOGGED",
    "LISTEN_PORT",    "EXTERNAL_IP",   "USB_DRIVER_OK",    "COM_DRIVER_OK",
};

// What the clients see of a flag: both certificate flags together, both
// server flags together, each driver flag alone; the port and address flags
// only travel with another change.
bool Visible(const std::bitset<kFlagCount>& flags, int flag) {
  switch (flag) {
    case SSL_CRT_EXISTS:
    case SSL_CRT_VALID:
      return flags[SSL_CRT_EXISTS] && flags[SSL_CRT_VALID];
    case SERVER_CONNECTED:
    case SERVER_LOGGED:
      return flags[SERVER_CONNECTED] && flags[SERVER_LOGGED];
    case USB_DRIVER_OK:
    case COM_DRIVER_OK:
      return flags[flag];
    default:
      return false;
  }
}

}  // namespace

const char* FlagName(int flag) { return flag >= 0 && flag < kFlagCount ? kFlagNames[flag] : "UNKNOWN"; }

StatusFlags::StatusFlags(Notify notify) : notify_(std::move(notify)) {}

void StatusFlags::Set(int flag, bool value) {
  TARVO_LOGGER(logger);
  logger.Debug("StatusFlag '%s' (#%d) %s", FlagName(flag), flag, value ? "is set" : "was cleared");
  if (flag < 0 || flag >= kFlagCount) return;
  // The notification order is taken before the change, so that a change
  // made meanwhile on another thread is told after this one, never before.
  std::unique_lock<std::mutex> notifying(notifying_);
  bool tell = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (flags_[flag] == value) return;
    std::bitset<kFlagCount> after = flags_;
    after[flag] = value;
    tell = Visible(flags_, flag) != Visible(after, flag);
    flags_ = after;
  }
  if (tell && notify_) notify_();
}

bool StatusFlags::Get(int flag) const {
  if (flag < 0 || flag >= kFlagCount) return false;
  std::lock_guard<std::mutex> hold(lock_);
  return flags_[flag];
}

Json::Value StatusFlags::BuildRecord() const {
  std::bitset<kFlagCount> flags;
  {
    std::lock_guard<std::mutex> hold(lock_);
    flags = flags_;
  }
  Json::Value record(Json::objectValue);
  record["ssl"]["crt_exists"] = bool(flags[SSL_CRT_EXISTS]);
  record["ssl"]["crt_valid"] = bool(flags[SSL_CRT_VALID]);
  record["server"]["connected"] = bool(flags[SERVER_CONNECTED]);
  record["server"]["logged"] = bool(flags[SERVER_LOGGED]);
  record["pipe"]["created"] = true;
  record["pipe"]["connected"] = true;
  record["usb"]["listen_port"] = bool(flags[LISTEN_PORT]);
  record["usb"]["external_ip"] = bool(flags[EXTERNAL_IP]);
  record["usb"]["driver_usb_ok"] = bool(flags[USB_DRIVER_OK]);
  record["usb"]["driver_serial_ok"] = bool(flags[COM_DRIVER_OK]);
  return record;
}

}  // namespace tarvo::SessionStatus
