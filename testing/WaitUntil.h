#pragma once

#include <chrono>
#include <functional>

namespace velmora::test {

// Asks `done` until it answers true or `timeout` has passed, sleeping a
// little between the questions; gives its last answer. For states that no
// callback reports (another process, the log, a socket's queue); the
// timeout only bounds a test that fails, so make it generous.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace velmora::test
