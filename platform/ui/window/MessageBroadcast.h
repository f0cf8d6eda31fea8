#pragma once

#include <memory>
#include <string_view>

// A registered message for the top-level windows of every program of this
// user on this simulated machine that receives broadcasts, this one
// included. Between processes the message travels by name over a local
// socket in a folder only the user may enter; each receiver posts it with
// both parameters 0.
namespace platform::ui {

class BroadcastReceiver {
 public:
  // Listens until destroyed. Empty when the socket cannot be made. Start
  // it after the message loop.
  static std::unique_ptr<BroadcastReceiver> Start();
  virtual ~BroadcastReceiver() = default;
};

// Any thread; returns once every receiver has the name (a receiver that is
// gone is dropped from the folder).
void BroadcastRegisteredMessage(std::u16string_view name);

}  // namespace platform::ui
