#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>
#include <udt/udt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "common/Net/udt/testing/UDTPeers.h"
#include "testing/WaitUntil.h"

namespace tarvo::Net {
namespace {

using namespace std::chrono_literals;

constexpr int kThreadsOutlivedExit = 3;
constexpr int kNoConnection = 2;
constexpr int kMostWatched = 32;

// The threads to be gone once the exit has destroyed every static object:
// plain storage, which no destructor touches.
pid_t watched[kMostWatched];
std::atomic<int> watched_count{0};

std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  ::closedir(tasks);
  return ids;
}

bool ThreadRuns(pid_t id) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%d", static_cast<int>(id));
  return ::access(path, F_OK) == 0;
}

void Watch(const std::set<pid_t>& before, const std::set<pid_t>& after) {
  int count = 0;
  for (const pid_t id : after) {
    if (!before.count(id) && count < kMostWatched) watched[count++] = id;
  }
  watched_count = count;
}

// Runs after the destructors of every static object, the library's among
// them: a thread of the library still running then works on freed state.
// Waits for the watched threads a while, which gives a collector left
// running the rounds in which it releases the sockets closed before the exit.
void CheckThreadsEndedAfterStatics(int, void*) {
  const int count = watched_count.load();
  if (count == 0) return;
  const bool ended = velmora::test::WaitUntil(
      [count] {
        for (int i = 0; i < count; ++i) {
          if (ThreadRuns(watched[i])) return false;
        }
        return true;
      },
      3s);
  if (!ended) ::_exit(kThreadsOutlivedExit);
}

// Exit handlers run in the reverse order of their registration and the
// libraries' destructors run with the loader's handler, which the C library
// registers after the executable's pre-initialisers: registering here puts
// the check after all of them.
void RegisterExitCheck(int, char**, char**) { ::on_exit(&CheckThreadsEndedAfterStatics, nullptr); }

[[gnu::section(".preinit_array"), gnu::used]] void (*const register_exit_check)(int, char**, char**) =
    &RegisterExitCheck;

// Regression: the library's collector outlived the exit and released the
// sockets closed just before it from the library's destroyed state, freeing
// twice what the exit had freed (the accepting side's record of its peer).
TEST(UDTLibraryExit, NoThreadOfTheLibraryOutlivesTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::set<pid_t> before = ThreadIds();
        Testing::LoopbackUdp master;
        Testing::LoopbackUdp slave;
        const Testing::UDTHandlePair pair = Testing::ConnectUDTPair(master, slave);
        if (pair.master == kNoUDTSocket || pair.slave == kNoUDTSocket) std::_Exit(kNoConnection);
        UDT::close(pair.master);
        UDT::close(pair.slave);
        Watch(before, ThreadIds());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvo::Net
