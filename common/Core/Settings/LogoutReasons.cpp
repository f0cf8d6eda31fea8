/*
 * Keeps one registry text that holds a JSON object of sign-out reasons by user name. Storing and
 * taking a reason both read the whole object, change one member and write the whole object back.
 * One process-wide lock spans these steps, so two changes cannot overwrite each other. Taking a
 * reason also removes its member.
 */
#include <mutex>

#include "common/Core/Config/Config.h"
#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Settings/StoredJson.h"
#include "common/Core/Settings/User.h"

// "logout_reasons": user name -> why that user's session last signed out,
// handed to the first desktop client that connects afterwards.
namespace tarvo::Settings {
namespace {

constexpr char kLogoutReasons[] = "logout_reasons";

std::mutex& LogoutLock() {
  // Allocated on first use and never freed, so the lock stays valid for code that still runs
  // during static destruction.
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

}  // namespace

Json::Value User::LoadLogoutReasons() {
  return ParseStoredObject(Core::Config::GetUtf8CStr(kLogoutReasons, ""));
}

void User::SetLogoutReason(const std::string& reason) { StoreLogoutReason(user_name_, reason); }

void User::StoreLogoutReason(const std::string& user_name, const std::string& reason) {
  const std::lock_guard<std::mutex> hold(LogoutLock());
  Json::Value reasons = LoadLogoutReasons();
  if (reason.empty()) {
    reasons.removeMember(user_name);
  } else {
    reasons[user_name] = reason;
  }
  StoreText(kLogoutReasons, Core::JsonText::WriteCompact(reasons));
}

std::string User::TakeLogoutReason(const std::string& user_name) {
  const std::lock_guard<std::mutex> hold(LogoutLock());
  Json::Value reasons = LoadLogoutReasons();
  const Json::Value reason = reasons.get(user_name, Json::Value());
  // A missing member comes back as null, which is not a string, so nothing is rewritten when there
  // is no reason.
  if (!reason.isString()) return std::string();
  const std::string taken = reason.asString();
  reasons.removeMember(user_name);
  StoreText(kLogoutReasons, Core::JsonText::WriteCompact(reasons));
  return taken;
}

}  // namespace tarvo::Settings
