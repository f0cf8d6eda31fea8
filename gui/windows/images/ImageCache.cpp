/*
 * Two caches stand between the windows and the picture files. CImageCache turns an image id into a
 * table record, loads that record's file at the screen's scale and keeps the outcome, even when it
 * is a stub. CPngCache has separate maps by resource id, by file path and by name behind one lock,
 * and keeps only what was loaded or stored. Both hand out shared pointers, so a picture dropped
 * from a map lives on with its holders.
 */
#include "gui/windows/images/ImageCache.h"

#include "common/Core/Logging.h"
#include "gui/windows/Scaling.h"
#include "platform/text/Unicode.h"

const std::vector<SImageResource>& ImageTable() {
  struct Run {
    unsigned first;
    unsigned last;
    int width;
    int height;
  };
  // Sizes at 100 %, by runs of ids.
  static constexpr Run kRuns[] = {
      {1000, 1000, 128, 128}, {1001, 1001, 207, 35},  {1002, 1035, 50, 50},   {1036, 1036, 18, 18},
      {1037, 1037, 8, 8},     {1038, 1040, 25, 25},   {1041, 1044, 16, 16},   {1045, 1048, 14, 14},
      {1049, 1051, 12, 12},   {1052, 1056, 11, 11},   {1057, 1057, 20, 20},   {1058, 1061, 128, 128},
      {1062, 1062, 12, 8},    {1063, 1063, 48, 48},   {1064, 1071, 20, 20},   {1072, 1072, 128, 128},
      {1073, 1073, 207, 35},  {1074, 1074, 92, 92},   {1075, 1077, 20, 20},   {1078, 1085, 6, 6},
      {1086, 1090, 32, 30},   {1091, 1091, 12, 12},   {1092, 1092, 188, 80},  {1093, 1093, 1, 20},
      {1094, 1094, 44, 52},   {1095, 1095, 24, 24},   {1096, 1098, 30, 30},   {1099, 1099, 44, 44},
      {1100, 1100, 164, 16},  {1101, 1101, 280, 168}, {1102, 1103, 320, 168}, {1104, 1106, 96, 96},
      {1107, 1112, 28, 28},   {1113, 1114, 108, 108}, {1115, 1115, 48, 48},   {1116, 1117, 24, 13},
      {1118, 1121, 24, 24},   {1122, 1123, 160, 160}, {1124, 1124, 24, 24},   {1125, 1125, 20, 20},
      {1126, 1142, 24, 24},   {1143, 1153, 20, 20},   {1154, 1154, 116, 24},  {1155, 1156, 44, 44},
      {1157, 1157, 122, 122},
  };
  // Built once, at the first call: 158 ids give 316 records, with the 100 % record of an id just
  // before its 200 % one.
  static const std::vector<SImageResource> table = [] {
    std::vector<SImageResource> records;
    for (const Run& run : kRuns) {
      for (unsigned id = run.first; id <= run.last; ++id) {
        // Id 1001 has k = 1 and so resources 602 and 603, at 207 x 35 and 414 x 70.
        const unsigned k = id - 1000;
        records.push_back({id, 100, 600 + 2 * k, run.width, run.height});
        records.push_back({id, 200, 601 + 2 * k, 2 * run.width, 2 * run.height});
      }
    }
    return records;
  }();
  return table;
}

namespace {

const SImageResource* FindRecord(unsigned id, int percent) {
  // A plain scan of the table is enough, as GetImage does it only for ids it does not hold yet.
  for (const SImageResource& record : ImageTable()) {
    if (record.id == id && record.percent == percent) return &record;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<IDrawableImage> CImageCache::GetImage(unsigned id) {
  if (auto found = images_.find(id); found != images_.end()) {
    return found->second;
  }
  const SImageResource* normal = FindRecord(id, 100);
  const SImageResource* double_size = FindRecord(id, 200);
  if (!normal || !double_size) {
    return std::make_shared<CStubImage>(1, 1);
  }
  const int percent = GetScreenScale().percent;
  // At 125 % the 200 % picture of id 1001 shrinks from 414 x 70 to 258 x 43, with the fractions of
  // 258.75 and 43.75 cut off.
  const SImageResource& chosen = (percent > 100 && double_size->resource != 0) ? *double_size : *normal;
  auto picture = std::make_shared<CPngElastic>();
  std::shared_ptr<IDrawableImage> image;
  if (picture->Load(chosen.resource, chosen.percent, percent)) {
    image = std::move(picture);
  } else {
    // The factor is relative to the chosen record: at 150 % id 1000 takes its 256 x 256 record
    // times 0.75, which gives 192 x 192.
    const double factor = static_cast<double>(percent) / chosen.percent;
    image = std::make_shared<CStubImage>(static_cast<int>(chosen.width * factor), static_cast<int>(chosen.height * factor));
  }
  images_[id] = image;
  return image;
}

CImageCache& GetImageCache() {
  static CImageCache cache;
  return cache;
}

CPngCache& CPngCache::Instance() {
  static CPngCache cache;
  return cache;
}

std::shared_ptr<IDrawableImage> CPngCache::GetImageFromFile(const std::u16string& path, bool refresh) {
  TARVO_LOGGER(log);
  // The path's text is the key as it stands, so two spellings of one file are kept apart.
  const std::string key = platform::text::Utf16ToUtf8(path);
  log.Trace("try to get image %s", key.c_str());
  // Held during the load too: two threads asking for the same new file read it once, while other
  // users of the cache wait.
  std::lock_guard<std::mutex> hold(lock_);
  if (auto found = files_.find(key); found != files_.end()) {
    if (!refresh) {
      log.Trace("image exists %s", key.c_str());
      return found->second;
    }
    log.Trace("we have to refresh image of %s", key.c_str());
    // Erased before the load, so that a file that no longer loads does not go on showing its old
    // picture.
    files_.erase(found);
  }
  auto image = std::make_shared<CFileImage>();
  if (!image->Load(std::filesystem::path(key))) {
    log.Trace("unable to load image from %s", key.c_str());
    return nullptr;
  }
  log.Trace("load new image from file %s", key.c_str());
  files_[key] = image;
  return image;
}

void CPngCache::ForgetFile(const std::u16string& path) {
  TARVO_LOGGER(log);
  const std::string key = platform::text::Utf16ToUtf8(path);
  log.Trace("about to forget image %s", key.c_str());
  std::lock_guard<std::mutex> hold(lock_);
  if (files_.erase(key) > 0) {
    log.Trace("image was erased: %s", key.c_str());
  }
}

std::shared_ptr<IDrawableImage> CPngCache::FindImage(const std::u16string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = names_.find(name);
  return found == names_.end() ? nullptr : found->second;
}

std::shared_ptr<IDrawableImage> CPngCache::StoreImage(const std::u16string& name, std::shared_ptr<IDrawableImage> image) {
  std::lock_guard<std::mutex> hold(lock_);
  // Replaces what the name had before. When two threads both miss in FindImage and then both
  // store, the later picture stays.
  names_[name] = image;
  return image;
}

std::shared_ptr<IDrawableImage> CPngCache::GetResourceImage(unsigned resource_id, CSize fallback) {
  std::lock_guard<std::mutex> hold(lock_);
  if (auto found = resources_.find(resource_id); found != resources_.end()) {
    return found->second;
  }
  auto image = std::make_shared<CResourcePngImage>(resource_id);
  if (!image->IsLoaded()) {
    // Since the stub is not kept, a later call can bring another fallback size, or find the file
    // once it is there.
    return std::make_shared<CStubImage>(fallback);
  }
  resources_[resource_id] = image;
  return image;
}
