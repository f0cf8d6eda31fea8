#include "platform/ui/window/MessageBroadcast.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/machine/MachineRoot.h"
#include "platform/ui/testing/RecordingWnd.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/window/MessageLoop.h"
#include "platform/ui/window/RegisteredMessages.h"
#include "testing/ScopedMachineRoot.h"

namespace platform::ui {
namespace {

using namespace std::chrono_literals;

class MessageBroadcastTest : public testing::WindowTest {};

// A broadcast reaches every top-level window of a receiving program, with
// both parameters 0, and no child window; a socket left by a program that
// ended is cleared away on the way, one still being made is left alone.
TEST_F(MessageBroadcastTest, ReachesTopLevelWindowsAndDropsStaleReceivers) {
  velmora::test::ScopedMachineRoot machine;
  constexpr char16_t kName[] = u"UWM_TEST_BROADCAST-{5E1D}";
  const unsigned message = RegisterWindowMessage(kName);
  auto receiver = BroadcastReceiver::Start();
  ASSERT_NE(receiver, nullptr);

  const std::filesystem::path folder = MachinePath("objects/window-messages-" + std::to_string(getuid()));
  // Both bound, never listened: a receiver that died, and one still being
  // made under the name it has until it listens.
  const std::filesystem::path stale = folder / "999999999";
  const std::filesystem::path being_made = folder / "999999998.999999998";
  for (const std::filesystem::path& path : {stale, being_made}) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  testing::RecordingWnd first, second, child;
  ASSERT_TRUE(first.Create(nullptr, {0, 0, 50, 50}, 0, u"first"));
  ASSERT_TRUE(second.Create(nullptr, {0, 0, 50, 50}, 0, u"second"));
  ASSERT_TRUE(child.Create(&first, {0, 0, 10, 10}, style::kChild));

  BroadcastRegisteredMessage(kName);
  EXPECT_TRUE(MessageLoop::PumpUntil([&] { return first.Count(message, 0) && second.Count(message, 0); }, 5s));
  EXPECT_EQ(child.Count(message, 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(being_made)) << "a receiver being made was taken for a dead one";
  std::filesystem::remove(being_made);

  receiver.reset();
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a receiver takes its socket with it";
  first.DestroyWindow();
  second.DestroyWindow();
}

}  // namespace
}  // namespace platform::ui
