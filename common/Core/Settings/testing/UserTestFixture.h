#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/Core/Config/Config.h"
#include "common/Core/Settings/User.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo::Settings::testing {

// Each test on a machine of its own, under a user name of its own (the
// record cache lives as long as the test program).
class UserSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseMachine("one");
    user_name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  void UseMachine(const std::string& name) { machine_.UseMachine(name); }

  std::shared_ptr<User> Get(const std::string& email = "") { return User::Get(user_name_, email); }

  // The record as a new holder loads it from the registry now.
  std::shared_ptr<User> Reload(const std::string& email = "") {
    // A cached record whose e-mail matches no request makes the next Get load.
    User::Get(user_name_, kEvicting)->SetEmail(kEvicting);
    return User::Get(user_name_, email);
  }

  static std::string UsersText() { return Core::Config::GetUtf8("users", "<absent>"); }
  static void SetUsersText(const std::string& text) { Core::Config::SetUtf8("users", text); }

  static constexpr char kEvicting[] = "evicting@test";
  velmora::test::ScopedMachineRoot machine_;
  std::string user_name_;
};

}  // namespace tarvo::Settings::testing
