#pragma once

#include <functional>

#include "platform/sync/NamedMutex.h"

namespace tarvo::gui {

// How a start waits for the client that may still hold the single-instance
// mutex: one wait, or with `restart` up to 21 waits (counting down from 20
// to 0) while the old client ends. Any result but a time-out ends the
// waiting; the answer is whether one did.
bool WaitForInstanceMutex(bool restart, const std::function<platform::sync::NamedMutex::WaitResult()>& wait_once);

}  // namespace tarvo::gui
