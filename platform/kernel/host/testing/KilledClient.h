#pragma once

#include <functional>

namespace velmora::test {

// Forks a client of the kernel host with a link of its own. In it `work`
// sets up what it wants left behind and calls `hold`, which tells the
// parent and waits; the parent then kills the client with SIGKILL. True
// when the client reached `hold` (false: `work` returned without it).
bool KillClientWhenReady(const std::function<void(const std::function<void()>& hold)>& work);

}  // namespace velmora::test
