#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/Settings/User.h"

// The process-wide table of user records by user name, created on first use
// and never destroyed. Lock order: the cache lock before the users lock (a
// record is loaded while the cache lock is held).
namespace tarvo::Settings {

class UserCache {
 public:
  static UserCache& Instance();

  // See User::Get.
  std::shared_ptr<User> Get(const std::string& user_name, const std::string& email);

  // Serialises every read-modify-write of the registry value "users".
  std::mutex& users_lock() { return users_lock_; }

 private:
  UserCache() = default;

  std::mutex cache_lock_;
  std::map<std::string, std::shared_ptr<User>> users_;
  std::mutex users_lock_;
};

}  // namespace tarvo::Settings
