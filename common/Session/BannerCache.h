#pragma once

#include <json/value.h>

#include <mutex>

#include "common/Session/Session.h"

namespace tarvo {

// The banners the account server publishes for the desktop clients, by id,
// kept exactly as received. Updated from the account-server side, read from
// the control side; each operation is atomic. Any thread.
class Session::BannerCache {
 public:
  // Applies a banner record {"banners": {id: banner}, "diff": bool}: a whole
  // record ("diff" not true) replaces the set; a difference keeps or adds
  // each banner whose "valid" is true and removes the others.
  void Update(const Json::Value& record);
  // The cache becomes a copy of `banners`, or empty when it is no object.
  void Replace(const Json::Value& banners);
  // `banners` must be an object.
  void ApplyDiff(const Json::Value& banners);
  // A copy of the cached object.
  Json::Value Get() const;

 private:
  mutable std::mutex lock_;
  Json::Value banners_{Json::objectValue};
};

}  // namespace tarvo
