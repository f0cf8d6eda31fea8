// A node header's picture from the avatar service: the rows draw the
// generated picture until the loader has the account's picture on disk
// (fetched over HTTPS from a loopback server of the test's own), then the
// downloaded one; a failed download keeps the generated picture.
#include "gui/windows/avatars/AvatarPictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "gui/windows/Scaling.h"
#include "gui/windows/avatars/testing/PictureServer.h"
#include "gui/windows/list/ListDevices.h"
#include "gui/windows/list/ListScrollWindow.h"
#include "gui/windows/list/items/ItemHeader.h"
#include "gui/windows/list/testing/FakeListController.h"
#include "gui/windows/model/testing/ModelForTests.h"
#include "platform/ui/canvas/Canvas.h"
#include "platform/ui/canvas/testing/PixelProbes.h"
#include "platform/ui/testing/VirtualDisplay.h"
#include "platform/ui/window/MessageLoop.h"
#include "testing/ManualClock.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace tarvo::gui {
namespace {

using namespace platform::ui;
using namespace std::chrono_literals;

constexpr ColorRef kServedColour = MakeRgb(0x20, 0xC0, 0x40);

// A real PNG file of one colour, as the service sends it.
std::string PngOfOneColour(int side, ColorRef colour) {
  auto image = Image::Create({side, side});
  {
    Canvas canvas(image);
    canvas.FillRect({0, 0, side, side}, colour);
  }
  velmora::test::TempFolder folder;
  const auto file = std::filesystem::path(folder.path()) / "picture.png";
  EXPECT_TRUE(image->SavePng(file));
  std::ostringstream bytes;
  bytes << std::ifstream(file, std::ios::binary).rdbuf();
  return bytes.str();
}

// The lists' controller of the tests, with the program's avatar pictures.
class PictureListController : public Testing::FakeListController {
 public:
  std::u16string GetAvatarPath(const std::u16string& email) override {
    return pictures ? pictures->GetAvatarPath(email) : std::u16string();
  }
  std::shared_ptr<CAvatarPictures> pictures;
};

class AvatarPicturesTest : public platform::ui::testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    SetScreenScale(ScreenScale{});
    SetPictureFolder(VELMORA_GUI_PICTURE_DIR);
    controller_.show_avatars = 1;
    Testing::StoreMixedTree(controller_.model);
    ASSERT_TRUE(frame_.Create(nullptr, {0, 0, 520, 400}, style::kVisible, u"Avatars"));
    window_.SetRect({10, 10, 510, 390});
    ASSERT_TRUE(window_.Create(&frame_));
    window_.SetList(&list_);
    list_.Attach(&controller_, "CListDevices");
  }
  void TearDown() override {
    list_.DetachModel();
    frame_.DestroyWindow();
    WindowTest::TearDown();
  }
  // The middle of the local header's picture as the screen shows it.
  Pixel AvatarPixel() {
    auto* header = dynamic_cast<CItemHeader*>(list_.FindRow(u"L"));
    EXPECT_TRUE(header && header->AvatarImage().IsVisible());
    if (!header) return {};
    const auto at = header->AvatarImage().GetPosition();
    const int half = ScaleX(18) / 2;
    return frame_.PrintToImage()->PixelAt(10 + header->GetPosition().x + at.x + half,
                                           10 + header->GetPosition().y + at.y + half);
  }
  // Runs the window thread's messages and tasks until `done`.
  bool PumpUntil(const std::function<bool()>& done) {
    return velmora::test::WaitUntil(
        [&] {
          MessageLoop::PumpUntil([] { return false; }, 5ms);
          controller_.tasks->ProcessTasks(10);
          return done();
        },
        20s);
  }

  PictureListController controller_;
  Wnd frame_;
  CListScrollWindow window_;
  CListDevices list_{0, 0xF9F9F9};
};

TEST_F(AvatarPicturesTest, HeaderDrawsTheDownloadedPictureAndKeepsTheGeneratedOneOnFailure) {
  velmora::test::PictureServer server;
  ASSERT_TRUE(server.ok());
  const struct {
    const char* name;
    std::string reply;
    bool downloaded;
  } cases[] = {
      {"picture", velmora::test::PictureServer::Ok(PngOfOneColour(ScaleX(18), kServedColour)), true},
      {"no picture", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", false},
      {"no PNG", velmora::test::PictureServer::Ok("<html>a page</html>"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = server.Serve(c.reply);
    ASSERT_NE(port, 0);
    velmora::test::TempFolder folder;
    auto clock = std::make_shared<velmora::test::ManualClock>();
    // The account's picture comes from the server; any other address has none.
    const std::string served_path = CGravatarLoader::RequestPath("me@velmora.test", ScaleX(18));
    std::mutex lock;
    std::vector<std::string> requests;
    auto loader = std::make_shared<CGravatarLoader>(CGravatarLoader::Options{
        folder.path(), ScaleX(18), clock, [&, port](const std::string& path, std::string& body) {
          {
            std::lock_guard guard(lock);
            requests.push_back(path);
          }
          if (path != served_path) return 404;
          return HttpsGet("localhost", std::to_string(port), path, CGravatarLoader::kMaxPictureBytes, body);
        },
        {}});
    const auto requested = [&] {
      std::lock_guard guard(lock);
      return requests;
    };
    int changes = 0;
    controller_.pictures = std::make_shared<CAvatarPictures>(loader, controller_.tasks, [&] {
      ++changes;
      list_.Rebuild();
    });
    list_.Rebuild();
    const Pixel generated = AvatarPixel();
    EXPECT_FALSE(platform::ui::testing::Near(generated, kServedColour, 8)) << "no picture before the download";

    // Every attempt, kept or not, ends by queueing the next one.
    ASSERT_TRUE(PumpUntil([&] { return !clock->PendingDelays().empty() && (changes > 0 || !c.downloaded); }));
    server.Finish();
    const Pixel shown = AvatarPixel();
    if (c.downloaded) {
      EXPECT_TRUE(platform::ui::testing::Near(shown, kServedColour, 8)) << "the downloaded picture";
      EXPECT_EQ(changes, 1);
    } else {
      EXPECT_EQ(shown.Rgb(), generated.Rgb()) << "the generated picture stays";
      EXPECT_EQ(changes, 0);
    }
    // Rows drawn again ask nothing more of the service: the loader's own
    // retry comes in 6 hours. The loader's one thread takes requests in
    // turn, so another address's request shows what came before it.
    list_.Rebuild();
    list_.Rebuild();
    controller_.pictures->GetAvatarPath(u"other@velmora.test");
    const std::string other_path = CGravatarLoader::RequestPath("other@velmora.test", ScaleX(18));
    ASSERT_TRUE(PumpUntil([&] { return !requested().empty() && requested().back() == other_path; }));
    const auto asked = requested();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), served_path), 1) << "the account's picture was asked for once";
    controller_.pictures.reset();
  }
}

}  // namespace
}  // namespace tarvo::gui
