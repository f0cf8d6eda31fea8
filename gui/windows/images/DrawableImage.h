#pragma once

#include <filesystem>
#include <memory>

#include "platform/ui/canvas/Canvas.h"
#include "platform/ui/canvas/Image.h"

using CSize = platform::ui::Size;

// Every picture the client draws, handed around by shared pointer.
class IDrawableImage {
 public:
  virtual ~IDrawableImage() = default;
  // The size as the picture will be drawn.
  virtual CSize GetSize() = 0;
  // Draws with the top-left corner at (x, y).
  virtual void Draw(platform::ui::Canvas& canvas, int x, int y) = 0;
};

// Draws nothing but has a size, so that layouts keep their geometry when a
// picture is missing.
class CStubImage : public IDrawableImage {
 public:
  explicit CStubImage(CSize size) : size_(size) {}
  CStubImage(int width, int height) : size_{width, height} {}
  CSize GetSize() override { return size_; }
  void Draw(platform::ui::Canvas&, int, int) override {}

 private:
  CSize size_;
};

// A PNG picture drawn at a size of its own: loaded at its native scale and
// rescaled once, with a high-quality filter, to the target scale.
class CPngElastic : public IDrawableImage {
 public:
  CPngElastic() = default;
  CPngElastic(unsigned resource_id, int native_percent, int target_percent);
  // False only when the picture does not load. When rescaling is not
  // possible the picture is stretched at each draw instead.
  bool Load(unsigned resource_id, int native_percent, int target_percent);
  CSize GetSize() override { return drawn_size_; }
  // Blends by the picture's own alpha.
  void Draw(platform::ui::Canvas& canvas, int x, int y) override;

 private:
  std::shared_ptr<platform::ui::Image> bitmap_;
  CSize drawn_size_;
};

// A picture read from a file, drawn at its natural size.
class CFileImage : public IDrawableImage {
 public:
  CFileImage() = default;
  explicit CFileImage(const std::filesystem::path& path) { Load(path); }
  bool Load(const std::filesystem::path& path);
  CSize GetSize() override { return bitmap_ ? bitmap_->GetSize() : CSize{}; }
  void Draw(platform::ui::Canvas& canvas, int x, int y) override;

 protected:
  std::shared_ptr<platform::ui::Image> bitmap_;
};

// A picture made pixel by pixel (the lists' generated avatars).
class CManualImage : public CFileImage {
 public:
  // Only 32 bits per pixel are made; another depth gives a 0 x 0 picture.
  CManualImage(int width, int height, int bits_per_pixel);
  void SetPixel(int x, int y, platform::ui::ColorRef color);
  void Fill(platform::ui::ColorRef color);
  void FillRect(const platform::ui::Rect& rect, platform::ui::ColorRef color);
};

// One picture of the program's own set by resource id, at its natural size.
class CResourcePngImage : public CFileImage {
 public:
  explicit CResourcePngImage(unsigned resource_id);
  bool IsLoaded() const { return bitmap_ != nullptr; }
};

// Where the program's pictures are: "<resource id>.png" files in one folder.
void SetPictureFolder(const std::filesystem::path& folder);
std::filesystem::path PicturePath(unsigned resource_id);
