#include "common/Settings/UserCache.h"

namespace tarvo::Settings {

UserCache& UserCache::Instance() {
  // Never destroyed: records may still be saved while the process ends.
  static UserCache* const instance = new UserCache;
  return *instance;
}

std::shared_ptr<User> UserCache::Get(const std::string& user_name, const std::string& email) {
  const std::lock_guard<std::mutex> hold(cache_lock_);
  std::shared_ptr<User>& cached = users_[user_name];
  if (!cached || cached->GetEmail() != email) {
    cached.reset(new User(user_name, email));
  }
  return cached;
}

}  // namespace tarvo::Settings
