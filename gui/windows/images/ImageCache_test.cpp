/*
 * Checks the picture caches against real PNG files. The fixture writes pictures of known size and
 * colour into a folder of its own, and the tests read them back through fresh caches, looking at
 * sizes, pixels and pointers. An equal pointer means the picture was kept, a different one that it
 * was loaded or made anew.
 */
#include "gui/windows/images/ImageCache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "gui/windows/Scaling.h"
#include "platform/ui/canvas/testing/PixelProbes.h"

namespace {

using platform::ui::MakeRgb;

// The picture folder and the screen scale are shared by the whole process, so TearDown puts both
// back for the next test.
class ImageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time out of each other's files.
    folder_ = std::filesystem::path(::testing::TempDir()) / ("pictures-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    SetPictureFolder(folder_);
    // Image 1001's pair: 207 x 35 at 100 %, 414 x 70 at 200 %.
    WritePicture(602, {207, 35}, MakeRgb(255, 0, 0));
    WritePicture(603, {414, 70}, MakeRgb(0, 0, 255));
  }
  void TearDown() override {
    SetScreenScale(ScreenScale{});
    SetPictureFolder({});
    std::filesystem::remove_all(folder_);
  }
  // An opaque block over a transparent right half.
  std::filesystem::path WritePicture(unsigned resource, CSize size, platform::ui::ColorRef color) {
    auto image = platform::ui::Image::Create(size);
    {
      // The inner block ends the canvas before the picture is saved.
      platform::ui::Canvas canvas(image);
      canvas.FillRect({0, 0, size.cx / 2, size.cy}, color);
    }
    const auto path = PicturePath(resource);
    EXPECT_TRUE(image->SavePng(path));
    return path;
  }

  std::filesystem::path folder_;
};

TEST_F(ImageCacheTest, PicturesAreChosenAndRescaledByTheScreenScale) {
  struct Case {
    int dpi;
    CSize size;
    platform::ui::ColorRef colour;  // red: the 100 % picture, blue: the 200 % one
  } const kCases[] = {
      {96, {207, 35}, MakeRgb(255, 0, 0)},
      {120, {258, 43}, MakeRgb(0, 0, 255)},  // 0.625 of 414 x 70
      {144, {310, 52}, MakeRgb(0, 0, 255)},  // 310.5 and 52.5 truncate
      {192, {414, 70}, MakeRgb(0, 0, 255)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dpi);
    SetScreenScale(ScreenScale::FromDpi(c.dpi, c.dpi));
    // A new cache for each scale, because a kept picture is not loaded again when the scale
    // changes.
    CImageCache cache;
    auto image = cache.GetImage(1001);
    EXPECT_EQ(image->GetSize(), c.size);
    EXPECT_EQ(cache.GetImage(1001), image) << "kept";
    auto target = platform::ui::Image::Create({500, 100});
    platform::ui::Canvas canvas(target);
    // Neither picture has green in it, so green at a point means that the background came through.
    canvas.FillRect({0, 0, 500, 100}, MakeRgb(0, 255, 0));
    image->Draw(canvas, 0, 0);
    // For 207 x 35 the block ends at x = 103, and the points probed are 2 and 204, well away from
    // the edge where rescaling mixes the colours.
    EXPECT_TRUE(platform::ui::testing::Near(target->PixelAt(2, 2), c.colour, 2));
    EXPECT_TRUE(platform::ui::testing::Near(target->PixelAt(c.size.cx - 3, 2), MakeRgb(0, 255, 0), 2))
        << "transparent pixels show the background";
  }
}

TEST_F(ImageCacheTest, MissingPicturesBecomeStubs) {
  SetScreenScale(ScreenScale::FromDpi(144, 144));
  CImageCache cache;
  // At 150 % id 1000 needs resource 601, which the fixture does not write.
  auto missing = cache.GetImage(1000);
  EXPECT_EQ(missing->GetSize(), (CSize{192, 192})) << "the table size at the screen scale";
  EXPECT_EQ(cache.GetImage(1000), missing) << "a failed picture stays a stub";
  // Its pictures are larger, but the stand-in keeps the table's 20 x 20.
  EXPECT_EQ(cache.GetImage(1125)->GetSize(), (CSize{30, 30}));
  auto unknown = cache.GetImage(999);
  EXPECT_EQ(unknown->GetSize(), (CSize{1, 1}));
  EXPECT_NE(cache.GetImage(999), unknown) << "unknown ids are not kept";
  // The table ends at 1157, so this is the first id past it.
  EXPECT_EQ(cache.GetImage(1158)->GetSize(), (CSize{1, 1}));
}

TEST_F(ImageCacheTest, TableFollowsItsRule) {
  const auto& table = ImageTable();
  ASSERT_EQ(table.size(), 316u);
  for (const SImageResource& record : table) {
    const unsigned k = record.id - 1000;
    EXPECT_EQ(record.resource, record.percent == 100 ? 600 + 2 * k : 601 + 2 * k);
  }
  EXPECT_EQ(table.front().id, 1000u);
  EXPECT_EQ(table.back().id, 1157u);
  // The last record is the 200 % one of id 1157, twice 122 wide.
  EXPECT_EQ(table.back().width, 244);
}

TEST_F(ImageCacheTest, FileCacheLoadsKeepsAndForgets) {
  CPngCache cache;
  const std::u16string missing = (folder_ / "nobody.png").u16string();
  EXPECT_EQ(cache.GetImageFromFile(missing, false), nullptr);
  const std::u16string avatar = WritePicture(9000, {32, 32}, MakeRgb(1, 2, 3)).u16string();
  auto first = cache.GetImageFromFile(avatar, false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetSize(), (CSize{32, 32}));
  EXPECT_EQ(cache.GetImageFromFile(avatar, false), first);
  auto refreshed = cache.GetImageFromFile(avatar, true);
  // The test still holds the first picture, so its address cannot be used again and a different
  // pointer proves a new load.
  EXPECT_NE(refreshed, first);
  cache.ForgetFile(avatar);
  EXPECT_NE(cache.GetImageFromFile(avatar, false), refreshed) << "read again after ForgetFile";

  EXPECT_EQ(cache.FindImage(u"someone@velmora.example"), nullptr);
  auto generated = std::make_shared<CManualImage>(4, 4, 32);
  generated->Fill(MakeRgb(9, 9, 9));
  generated->SetPixel(1, 1, MakeRgb(200, 0, 0));
  EXPECT_EQ(cache.StoreImage(u"someone@velmora.example", generated), generated);
  EXPECT_EQ(cache.FindImage(u"someone@velmora.example"), generated);
  EXPECT_EQ(CManualImage(4, 4, 24).GetSize(), (CSize{0, 0}));

  // Resource 602 comes at its natural size, since this path does not look at the screen scale.
  auto resource = cache.GetResourceImage(602, {1, 1});
  EXPECT_EQ(resource->GetSize(), (CSize{207, 35}));
  EXPECT_EQ(cache.GetResourceImage(602, {1, 1}), resource);
  // No file 777.png was written, so the size asked for as fallback comes back.
  auto fallback = cache.GetResourceImage(777, {9, 8});
  EXPECT_EQ(fallback->GetSize(), (CSize{9, 8}));
  EXPECT_NE(cache.GetResourceImage(777, {9, 8}), fallback) << "stubs are not kept";
}

}  // namespace
