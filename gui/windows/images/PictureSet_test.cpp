#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "gui/windows/Scaling.h"
#include "gui/windows/images/ImageCache.h"

namespace {

// Every image id loads a real picture of its table size at both scales.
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
      EXPECT_EQ(image->GetSize(), (CSize{record.width * factor, record.height * factor})) << record.id;
    }
  }
  SetScreenScale(ScreenScale{});
  SetPictureFolder({});
  std::filesystem::remove_all(folder);
}

}  // namespace
