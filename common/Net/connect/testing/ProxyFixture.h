#pragma once

// The common ground of the connector's tests: a machine root of the test's
// own (registry and data-protection key), TLS set up, every log line kept in
// order, and the proxy choice written the way the service stores it.
#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

#include "common/Net/SSLContext.h"
#include "common/Net/connect/ProxyStore.h"
#include "testing/LogCapture.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo::Net::Testing {

class ProxyFixture : public testing::Test {
 protected:
  void SetUp() override {
    velmora::test::LogCapture::Get().Clear();
    SSL::Initialize();
  }

  // Stores the proxy choice as "set_proxy_settings" would.
  static void UseProxy(const std::string& type, int port, bool dns, const std::string& user = "",
                       const std::string& passwd = "") {
    Json::Value payload;
    payload["settings"]["enabled"] = true;
    payload["settings"]["type"] = type;
    payload["settings"]["host"] = "127.0.0.1";
    payload["settings"]["port"] = std::to_string(port);
    payload["settings"]["dns"] = dns;
    if (!user.empty()) {
      payload["auth"]["enabled"] = true;
      payload["auth"]["user"] = user;
      payload["auth"]["passwd"] = passwd;
    }
    ASSERT_TRUE(ProxyStore::Save(payload));
  }

  velmora::test::ScopedMachineRoot machine_;
};

}  // namespace tarvo::Net::Testing
