#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/windows/images/DrawableImage.h"

// One picture of the program's set at one scale.
struct SImageResource {
  unsigned id;
  int percent;  // 100 or 200
  unsigned resource;
  int width;
  int height;
};

// The table of the client's pictures: ids 1000 to 1157, each at 100 % and
// at 200 % (twice the size), resources 600 + 2k and 601 + 2k for id 1000 + k.
const std::vector<SImageResource>& ImageTable();

// The client's own pictures by image id, drawn at the screen's scale: the
// 200 % picture above 100 %, rescaled once when loaded. Never empty: an
// unknown id gives a 1 x 1 stub (not kept), a picture that does not load a
// stub of its scaled table size (kept). Window thread only.
class CImageCache {
 public:
  std::shared_ptr<IDrawableImage> GetImage(unsigned id);

 private:
  std::map<unsigned, std::shared_ptr<IDrawableImage>> images_;
};
CImageCache& GetImageCache();

// Pictures from files and by name (avatars), shared between the window
// thread and the avatar loader's thread.
class CPngCache {
 public:
  static CPngCache& Instance();

  // The cached picture of the file, or the file loaded now; empty when it
  // does not load (then nothing is kept, and a later call tries again).
  std::shared_ptr<IDrawableImage> GetImageFromFile(const std::u16string& path, bool refresh);
  // The next GetImageFromFile of the path reads the file again.
  void ForgetFile(const std::u16string& path);
  std::shared_ptr<IDrawableImage> FindImage(const std::u16string& name);
  std::shared_ptr<IDrawableImage> StoreImage(const std::u16string& name, std::shared_ptr<IDrawableImage> image);
  // The picture of a resource at its natural size, or a stub of
  // `fallback` (not kept) when it does not load.
  std::shared_ptr<IDrawableImage> GetResourceImage(unsigned resource_id, CSize fallback);

 private:
  std::mutex lock_;
  std::map<unsigned, std::shared_ptr<IDrawableImage>> resources_;
  std::map<std::string, std::shared_ptr<IDrawableImage>> files_;
  std::map<std::u16string, std::shared_ptr<IDrawableImage>> names_;
};
