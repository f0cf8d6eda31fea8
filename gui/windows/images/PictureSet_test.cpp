#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "gui/windows/Scaling.h"
#include "gui/windows/images/ImageCache.h"

namespace {

// The pictures whose PNG is not of the table's size: the table keeps the
// size that a missing picture's stand-in takes, the picture its own.
struct OwnSize {
  unsigned id;
  CSize at_100;
};
constexpr OwnSize kOwnSizes[] = {{1125, {24, 24}}};

CSize PictureSize(const SImageResource& record) {
  for (const OwnSize& own : kOwnSizes) {
    if (own.id == record.id) return own.at_100;
  }
  return {record.width, record.height};
}

// Every image id loads a real picture of its size at both scales.
TEST(PictureSet, EveryIdHasItsPictureAtBothScales) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / ("picture-set-" + std::to_string(getpid()));
  const std::string command = std::string("ASAN_OPTIONS=detect_leaks=0 ") + VELMORA_GUI_PICTURES_TOOL + " '" +
                              folder.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  SetPictureFolder(folder);
  for (const int dpi : {96, 192}) {
    SCOPED_TRACE(dpi);
    SetScreenScale(ScreenScale::FromDpi(dpi, dpi));
    CImageCache cache;
    for (const SImageResource& record : ImageTable()) {
      if (record.percent != 100) continue;
      auto image = cache.GetImage(record.id);
      ASSERT_NE(dynamic_cast<CPngElastic*>(image.get()), nullptr) << record.id;
      const int factor = dpi / 96;
      const CSize size = PictureSize(record);
      EXPECT_EQ(image->GetSize(), (CSize{size.cx * factor, size.cy * factor})) << record.id;
    }
  }
  SetScreenScale(ScreenScale{});
  SetPictureFolder({});
  std::filesystem::remove_all(folder);
}

}  // namespace
