#include "platform/unixsocket/UnixListener.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

namespace platform::unixsocket {
namespace {

class UnixListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/unixlistener-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = (folder_ / "control").string();
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // 0 when a connect to the path is taken, else its errno (EAGAIN when
  // the socket's backlog is full: the connect never waits).
  int ConnectError() const {
    const int link = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, path_.size());
    const int result = ::connect(link, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    ::close(link);
    return result;
  }

  size_t FilesInFolder() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder_), {}));
  }

  std::filesystem::path folder_;
  std::string path_;
};

TEST_F(UnixListenerTest, TheSocketIsTakenTheMomentItsNameExists) {
  // A watcher connects as soon as the name is there, as a script waiting for
  // the file does; a socket bound in place would refuse it until it listens.
  // The sockets are made on the watcher's processor at the lowest priority,
  // so that the watcher, always ready to run, often takes the processor
  // from them between two steps of the making: a gap between the bind and
  // the listen would then be seen.
  cpu_set_t this_processor{};
  CPU_SET(static_cast<size_t>(::sched_getcpu()), &this_processor);
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::atomic<int> taken{0};
  std::thread watcher([&] {
    ::sched_setaffinity(0, sizeof this_processor, &this_processor);
    while (!stop) {
      const int error = ConnectError();
      if (error == ECONNREFUSED) ++refused;
      if (error == 0) ++taken;
    }
  });
  std::thread maker([&] {
    ::sched_setaffinity(0, sizeof this_processor, &this_processor);
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    // A socket is closed only long after its name went: one closed while
    // the watcher's connect had found it would refuse that connect too.
    std::deque<int> listeners;
    for (int round = 0; round < 600; ++round) {
      std::string error;
      const int listener = Listen(path_, 0600, 4, error);
      if (listener < 0) {
        ADD_FAILURE() << error;
        break;
      }
      listeners.push_back(listener);
      ::unlink(path_.c_str());
      if (listeners.size() > 200) {
        ::close(listeners.front());
        listeners.pop_front();
      }
    }
    stop = true;
    watcher.join();
    for (const int listener : listeners) ::close(listener);
  });
  maker.join();
  EXPECT_EQ(refused, 0) << "of " << taken << " taken";
}

TEST_F(UnixListenerTest, TheFileHasItsModeReplacesAnOldOneAndNothingElseIsLeft) {
  // Wider than the umask allows (others may connect) and owner only; the
  // process's umask is left as it was.
  const mode_t umask_before = ::umask(022);
  for (const mode_t mode : {mode_t{0666}, mode_t{0600}}) {
    SCOPED_TRACE(mode);
    std::ofstream(path_) << "an old socket's file";
    std::string error;
    const int listener = Listen(path_, mode, 4, error);
    ASSERT_GE(listener, 0) << error;
    struct stat status {};
    ASSERT_EQ(::stat(path_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, mode);
    EXPECT_EQ(FilesInFolder(), 1u);
    EXPECT_EQ(ConnectError(), 0);
    EXPECT_EQ(::umask(022), 022);
    ::close(listener);
  }
  ::umask(umask_before);
}

TEST_F(UnixListenerTest, AFailureSaysWhyAndLeavesNothing) {
  const struct {
    const char* name;
    std::string path;
  } kCases[] = {
      {"a folder that does not exist", (folder_ / "missing" / "control").string()},
      {"a name too long for a socket", (folder_ / std::string(120, 'x')).string()},
      {"no name", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(Listen(c.path, 0600, 4, error), -1);
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    EXPECT_EQ(FilesInFolder(), 0u);
  }
}

}  // namespace
}  // namespace platform::unixsocket
