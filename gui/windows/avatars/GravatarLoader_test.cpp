#include "gui/windows/avatars/GravatarLoader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "common/Core/Tools.h"
#include "gui/windows/avatars/testing/PictureServer.h"
#include "testing/FileSizeLimit.h"
#include "testing/ManualClock.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::test::WaitUntil;

constexpr char kEmail[] = "ann@example.test";
constexpr uint64_t kRefreshMs = CGravatarLoader::kRefreshSeconds * 1000;

// The signature and header of a PNG picture of `side` pixels, then filler.
std::string PngBytes(uint32_t side, size_t filler = 16) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (uint32_t value : {side, side}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xFF);
  }
  bytes += std::string("\x08\x06\0\0\0", 5);
  return bytes + std::string(filler, 'x');
}

// The loader on a clock the test moves and a service the test plays.
class GravatarLoaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<CGravatarLoader> MakeLoader(int size = 18) {
    size_ = size;
    return std::make_unique<CGravatarLoader>(CGravatarLoader::Options{
        folder_.path(), size, clock_, [this](const std::string& path, std::string& body) {
          std::lock_guard guard(lock_);
          requests_.push_back(path);
          body = reply_body_;
          return reply_code_;
        },
        {}});
  }
  CGravatarLoader::Callback Collect() {
    return [this](const std::string& email, const fs::path& path) {
      std::lock_guard guard(lock_);
      heard_.emplace_back(email, path);
    };
  }
  fs::path PictureFile() const {
    return fs::path(folder_.path()) / "gravatars" / std::to_string(size_) /
           (tarvo::Core::Tools::Md5Hex(kEmail) + ".png");
  }
  void WriteFile(int64_t age_seconds) {
    fs::create_directories(PictureFile().parent_path());
    std::ofstream(PictureFile(), std::ios::binary) << PngBytes(18);
    const std::chrono::sys_seconds when{std::chrono::seconds(clock_->Now() - age_seconds)};
    fs::last_write_time(PictureFile(), std::chrono::file_clock::from_sys(when));
  }
  size_t Heard() {
    std::lock_guard guard(lock_);
    return heard_.size();
  }
  size_t Requests() {
    std::lock_guard guard(lock_);
    return requests_.size();
  }
  void SetReply(int code, std::string body) {
    std::lock_guard guard(lock_);
    reply_code_ = code;
    reply_body_ = std::move(body);
  }

  velmora::test::TempFolder folder_;
  std::shared_ptr<velmora::test::ManualClock> clock_ = std::make_shared<velmora::test::ManualClock>();
  int size_ = 18;
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::vector<std::pair<std::string, fs::path>> heard_;
  int reply_code_ = 0;
  std::string reply_body_ = PngBytes(18);
};

// A 2-hour-old file is used at once and refreshed when it turns 6 hours old;
// asking again meanwhile queues nothing new.
TEST_F(GravatarLoaderTest, FreshFileIsUsedAndRefreshedOnSchedule) {
  WriteFile(2 * 3600);
  auto loader = MakeLoader();
  loader->NeedAvatar(kEmail, Collect(), false);
  ASSERT_TRUE(WaitUntil([&] { return Heard() == 1; }, 10s));
  EXPECT_EQ(heard_[0].second, PictureFile());
  EXPECT_EQ(loader->GetAvatarPath(kEmail), PictureFile());
  EXPECT_EQ(clock_->PendingDelays(), std::vector<uint64_t>{4 * 3600 * 1000});

  loader->NeedAvatar(kEmail, Collect(), false);
  ASSERT_TRUE(WaitUntil([&] { return Heard() == 2; }, 10s));
  EXPECT_EQ(clock_->PendingDelays().size(), 1u);
  EXPECT_EQ(Requests(), 0u);

  clock_->Advance(4 * 3600 * 1000);
  ASSERT_TRUE(WaitUntil([&] { return Heard() == 3; }, 10s));
  EXPECT_EQ(requests_, std::vector<std::string>{"/avatar/" + tarvo::Core::Tools::Md5Hex(kEmail) + ".png?s=18&d=404"});
  EXPECT_EQ(clock_->PendingDelays(), std::vector<uint64_t>{kRefreshMs}) << "the next refresh";
}

// A 7-hour-old file is handed over at once and downloaded again at once.
TEST_F(GravatarLoaderTest, OutdatedFileIsUsedWhileItIsDownloadedAgain) {
  WriteFile(7 * 3600);
  auto loader = MakeLoader();
  loader->NeedAvatar(kEmail, Collect(), false);
  ASSERT_TRUE(WaitUntil([&] { return Heard() == 2; }, 10s));
  EXPECT_EQ(Requests(), 1u);
  EXPECT_EQ(loader->GetAvatarPath(kEmail), PictureFile());
  std::error_code error;
  const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(PictureFile(), error));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()).count(), clock_->Now());
}

// A 404 leaves the address unrecorded with a retry 6 hours on; asking again
// drops that retry and downloads at once.
TEST_F(GravatarLoaderTest, MissingPictureIsRetriedLaterOrWhenAskedAgain) {
  SetReply(404, "");
  auto loader = MakeLoader();
  loader->NeedAvatar(kEmail, Collect(), false);
  ASSERT_TRUE(WaitUntil([&] { return clock_->PendingDelays() == std::vector<uint64_t>{kRefreshMs}; }, 10s));
  EXPECT_EQ(Requests(), 1u);
  EXPECT_TRUE(loader->GetAvatarPath(kEmail).empty());
  EXPECT_EQ(Heard(), 0u);

  SetReply(0, PngBytes(18));
  loader->NeedAvatar(kEmail, Collect(), false);
  ASSERT_TRUE(WaitUntil([&] { return Heard() == 1; }, 10s));
  EXPECT_EQ(Requests(), 2u);
  EXPECT_EQ(clock_->PendingDelays(), std::vector<uint64_t>{kRefreshMs}) << "the retry was cancelled";
}

// A disk that fills up while a new picture is written keeps the old picture
// whole: the address is not recorded with a cut file, nobody is told of
// one, and the download is tried again later. A small picture fails only
// when its file is closed, a large one already while it is written.
TEST_F(GravatarLoaderTest, APictureThatCannotBeWrittenWholeLeavesTheOldOne) {
  const std::string old_picture = PngBytes(18);
  for (const size_t filler : {200, 4096}) {
    SCOPED_TRACE(filler);
    WriteFile(7 * 3600);
    SetReply(0, PngBytes(18, filler));
    {
      std::lock_guard guard(lock_);
      requests_.clear();
      heard_.clear();
    }
    auto loader = MakeLoader();
    {
      const velmora::test::FileSizeLimit full_disk(old_picture.size() + 16);
      loader->NeedAvatar(kEmail, Collect(), false);
      ASSERT_TRUE(WaitUntil(
          [&] { return Requests() == 1 && clock_->PendingDelays() == std::vector<uint64_t>{kRefreshMs}; }, 10s));
      EXPECT_TRUE(loader->GetAvatarPath(kEmail).empty());
      loader.reset();
    }
    EXPECT_EQ(Heard(), 1u) << "only the outdated picture, at once";
    std::ifstream file(PictureFile(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), old_picture);
    EXPECT_EQ(std::distance(fs::directory_iterator(PictureFile().parent_path()), fs::directory_iterator()), 1)
        << "nothing left beside the picture";
  }
}

// Only a PNG picture of an avatar's size is written; anything else is
// refused like a failed download.
TEST_F(GravatarLoaderTest, BodyThatIsNoAvatarPictureIsRefused) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"html", "<html>not a picture</html>"},
      {"too large", PngBytes(18, CGravatarLoader::kMaxPictureBytes)},
      {"huge sides", PngBytes(5000)},
      {"cut header", PngBytes(18).substr(0, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CGravatarLoader::IsAcceptablePicture(c.body) && c.body.size() <= CGravatarLoader::kMaxPictureBytes);
    SetReply(0, c.body);
    auto loader = MakeLoader();
    loader->NeedAvatar(kEmail, Collect(), true);
    ASSERT_TRUE(WaitUntil([&] { return !clock_->PendingDelays().empty(); }, 10s));
    EXPECT_EQ(Heard(), 0u);
    EXPECT_FALSE(fs::exists(PictureFile()));
    loader.reset();
    EXPECT_TRUE(clock_->PendingDelays().empty()) << "the loader's end drops its retries";
  }
  EXPECT_TRUE(CGravatarLoader::IsAcceptablePicture(PngBytes(18)));
}

// Forcing forgets the recorded picture until the new one is written; at
// 150 % the pictures lie in folder 27 and are asked for at 27 pixels.
TEST_F(GravatarLoaderTest, ForceForgetsThePathAndSizeNamesTheFolder) {
  WriteFile(60);
  size_ = 27;
  WriteFile(60);
  auto loader = MakeLoader(27);
  loader->NeedAvatar(kEmail, Collect(), false);
  ASSERT_TRUE(WaitUntil([&] { return Heard() == 1; }, 10s));
  EXPECT_EQ(heard_[0].second, PictureFile());
  EXPECT_EQ(PictureFile().parent_path().filename(), "27");

  {
    std::lock_guard guard(lock_);
    reply_code_ = 500;
  }
  loader->NeedAvatar(kEmail, Collect(), true);
  ASSERT_TRUE(WaitUntil([&] { return Requests() == 1; }, 10s));
  EXPECT_TRUE(loader->GetAvatarPath(kEmail).empty());
  EXPECT_TRUE(requests_[0].ends_with(".png?s=27&d=404"));
}

// The picture's file is named by the address's digest only: no address,
// however it is written, puts a file anywhere but in the size's folder.
TEST_F(GravatarLoaderTest, AnAddressCannotSteerThePictureFile) {
  const std::string addresses[] = {"../../escape@x", "/etc/passwd", "a\\..\\b@x", std::string("nul\0@x", 7),
                                   "dir/sub/file.png"};
  auto loader = MakeLoader();
  for (const std::string& address : addresses) loader->NeedAvatar(address, Collect(), false);
  ASSERT_TRUE(WaitUntil([&] { return Heard() == std::size(addresses); }, 10s));
  const fs::path folder = fs::path(folder_.path()) / "gravatars" / "18";
  for (const auto& [address, picture] : heard_) {
    EXPECT_EQ(picture.parent_path(), folder);
    EXPECT_EQ(picture.filename(), tarvo::Core::Tools::Md5Hex(address) + ".png");
  }
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder_.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(entry.path().parent_path(), folder) << entry.path();
  }
  EXPECT_EQ(files, std::size(addresses));
}

// The loader's end does not wait out a fetch under way: it cancels it (the
// program ends the loader on its window thread).
TEST_F(GravatarLoaderTest, TheLoadersEndCancelsAFetchUnderWay) {
  std::mutex lock;
  std::condition_variable changed;
  bool fetching = false;
  bool cancelled = false;
  auto loader = std::make_unique<CGravatarLoader>(CGravatarLoader::Options{
      folder_.path(), 18, clock_,
      [&](const std::string&, std::string&) {
        std::unique_lock guard(lock);
        fetching = true;
        changed.notify_all();
        changed.wait(guard, [&] { return cancelled; });
        return 8;
      },
      [&] {
        std::lock_guard guard(lock);
        cancelled = true;
        changed.notify_all();
      }});
  loader->NeedAvatar(kEmail, Collect(), true);
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return fetching; }));
  }
  auto ended = std::async(std::launch::async, [&] { loader.reset(); });
  const bool in_time = ended.wait_for(20s) == std::future_status::ready;
  {
    // Without the cancel the fetch would wait for ever: let it go either way.
    std::lock_guard guard(lock);
    cancelled = true;
    changed.notify_all();
  }
  ended.wait();
  EXPECT_TRUE(in_time) << "the loader's end waited for the fetch";
}

// The real request over HTTPS to a loopback server of the test's own
// authority: the picture, the service's 404, and a body above the limit.
TEST(HttpsGetTest, FetchesOverTlsWithinTheLimit) {
  velmora::test::PictureServer server;
  ASSERT_TRUE(server.ok());
  const std::string picture = PngBytes(18);
  const struct {
    const char* name;
    std::string reply;
    size_t limit;
    int code;
    std::string body;
  } cases[] = {
      {"picture", velmora::test::PictureServer::Ok(picture), 1024, 0, picture},
      {"no such avatar", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", 1024, 404, ""},
      {"too large", "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n", 1024, 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = server.Serve(c.reply);
    ASSERT_NE(port, 0);
    std::string body;
    EXPECT_EQ(HttpsGet("localhost", std::to_string(port), "/avatar/x.png?s=18&d=404", c.limit, body), c.code);
    EXPECT_EQ(body, c.body);
    server.Finish();
  }
}

// A cancel ends the GET that waits for a silent server, and every later
// GET fails at once.
TEST(HttpsGetTest, ACancelEndsTheGetUnderWayAndEveryLaterOne) {
  velmora::test::PictureServer server;
  ASSERT_TRUE(server.ok());
  const int port = server.Serve("");
  ASSERT_NE(port, 0);
  HttpsGetCancel cancel;
  auto get = std::async(std::launch::async, [&] {
    std::string body;
    return HttpsGet("localhost", std::to_string(port), "/avatar/x.png?s=18&d=404", 1024, body, &cancel);
  });
  server.Finish();  // the request has arrived; the server answers nothing
  cancel.Cancel();
  // The exchange's own time-out is a minute away.
  ASSERT_EQ(get.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(get.get(), 8);
  std::string body;
  EXPECT_EQ(HttpsGet("localhost", std::to_string(port), "/avatar/x.png?s=18&d=404", 1024, body, &cancel), 8);
}

}  // namespace
