#include "common/Session/BannerCache.h"

#include <cassert>

namespace tarvo {
namespace {

// The JSON library's reading of a member as a boolean; members of other
// types (texts, arrays, objects) read as false rather than throw.
bool ReadsTrue(const Json::Value& value) {
  return (value.isBool() || value.isNumeric() || value.isNull()) && value.asBool();
}

}  // namespace

void Session::BannerCache::Update(const Json::Value& record) {
  const Json::Value banners = record.isObject() ? record["banners"] : Json::Value();
  if (!record.isObject() || !ReadsTrue(record["diff"])) {
    Replace(banners);
  } else if (banners.isObject()) {
    ApplyDiff(banners);
  }
}

void Session::BannerCache::Replace(const Json::Value& banners) {
  std::lock_guard<std::mutex> hold(lock_);
  banners_ = banners.isObject() ? banners : Json::Value(Json::objectValue);
}

void Session::BannerCache::ApplyDiff(const Json::Value& banners) {
  assert(banners.isObject());
  std::lock_guard<std::mutex> hold(lock_);
  for (const std::string& id : banners.getMemberNames()) {
    const Json::Value& banner = banners[id];
    if (banner.isObject() && ReadsTrue(banner["valid"])) {
      banners_[id] = banner;
    } else {
      banners_.removeMember(id);
    }
  }
}

Json::Value Session::BannerCache::Get() const {
  std::lock_guard<std::mutex> hold(lock_);
  return banners_;
}

}  // namespace tarvo
