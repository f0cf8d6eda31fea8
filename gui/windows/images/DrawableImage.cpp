/*
 * Loads, makes and draws the client's pictures. A resource id becomes the path of a PNG file in
 * the folder given to SetPictureFolder, so that call has to come before the first load by id. The
 * pixels sit in a shared bitmap, and without one drawing does nothing.
 */
#include "gui/windows/images/DrawableImage.h"

#include <mutex>

namespace {

std::mutex folder_lock;
// Built at first use, so it is ready even for a call made while other statics are being set up.
// Callers hold folder_lock.
std::filesystem::path& PictureFolder() {
  static std::filesystem::path folder;
  return folder;
}

}  // namespace

void SetPictureFolder(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> hold(folder_lock);
  PictureFolder() = folder;
}

std::filesystem::path PicturePath(unsigned resource_id) {
  std::lock_guard<std::mutex> hold(folder_lock);
  return PictureFolder() / (std::to_string(resource_id) + ".png");
}

CPngElastic::CPngElastic(unsigned resource_id, int native_percent, int target_percent) {
  Load(resource_id, native_percent, target_percent);
}

bool CPngElastic::Load(unsigned resource_id, int native_percent, int target_percent) {
  auto loaded = platform::ui::Image::LoadPng(PicturePath(resource_id));
  if (!loaded) {
    return false;
  }
  // Reached only after a successful load, so a failed one leaves the former picture and size.
  bitmap_ = std::move(loaded);
  drawn_size_ = bitmap_->GetSize();
  if (native_percent == 0 || target_percent == 0 || native_percent == target_percent) {
    return true;
  }
  const double factor = static_cast<double>(target_percent) / native_percent;
  // The casts cut fractions off: from 200 to 150 percent, 414 x 70 becomes 310 x 52.
  drawn_size_ = {static_cast<int>(drawn_size_.cx * factor), static_cast<int>(drawn_size_.cy * factor)};
  bitmap_ = bitmap_->Rescaled(drawn_size_);
  return true;
}

void CPngElastic::Draw(platform::ui::Canvas& canvas, int x, int y) {
  if (bitmap_) {
    canvas.AlphaBlend(*bitmap_, platform::ui::Rect::FromOriginSize({x, y}, drawn_size_),
                      platform::ui::Rect::FromOriginSize({}, bitmap_->GetSize()));
  }
}

bool CFileImage::Load(const std::filesystem::path& path) {
  // A failed load drops the former picture, unlike in CPngElastic.
  bitmap_ = platform::ui::Image::LoadPng(path);
  return bitmap_ != nullptr;
}

void CFileImage::Draw(platform::ui::Canvas& canvas, int x, int y) {
  if (bitmap_) {
    canvas.DrawImage(*bitmap_, {x, y});
  }
}

CManualImage::CManualImage(int width, int height, int bits_per_pixel) {
  if (bits_per_pixel == 32 && width > 0 && height > 0) {
    bitmap_ = platform::ui::Image::Create({width, height});
  }
}

// Right and bottom edges are exclusive, so one pixel spans x to x + 1.
void CManualImage::SetPixel(int x, int y, platform::ui::ColorRef color) { FillRect({x, y, x + 1, y + 1}, color); }

void CManualImage::Fill(platform::ui::ColorRef color) {
  FillRect(platform::ui::Rect::FromOriginSize({}, GetSize()), color);
}

void CManualImage::FillRect(const platform::ui::Rect& rect, platform::ui::ColorRef color) {
  if (bitmap_) {
    platform::ui::Canvas canvas(bitmap_);
    canvas.FillRect(rect, color);
  }
}

CResourcePngImage::CResourcePngImage(unsigned resource_id) { Load(PicturePath(resource_id)); }
