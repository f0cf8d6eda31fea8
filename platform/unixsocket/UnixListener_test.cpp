#include "platform/unixsocket/UnixListener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

  // 0 when a connect to the path is taken, else its errno.
  int ConnectError() const {
    const int link = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::atomic<int> taken{0};
  std::thread watcher([&] {
    while (!stop) {
      const int error = ConnectError();
      if (error == ECONNREFUSED) ++refused;
      if (error == 0) ++taken;
    }
  });
  for (int round = 0; round < 300; ++round) {
    std::string error;
    const int listener = Listen(path_, 0600, 4, error);
    ASSERT_GE(listener, 0) << error;
    ::unlink(path_.c_str());
    ::close(listener);
  }
  stop = true;
  watcher.join();
  EXPECT_EQ(refused, 0) << "of " << taken << " taken";
}

TEST_F(UnixListenerTest, TheFileHasItsModeReplacesAnOldOneAndNothingElseIsLeft) {
  std::ofstream(path_) << "an old socket's file";
  std::string error;
  const int listener = Listen(path_, 0600, 4, error);
  ASSERT_GE(listener, 0) << error;
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(FilesInFolder(), 1u);
  EXPECT_EQ(ConnectError(), 0);
  ::close(listener);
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
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    EXPECT_EQ(FilesInFolder(), 0u);
  }
}

}  // namespace
}  // namespace platform::unixsocket
