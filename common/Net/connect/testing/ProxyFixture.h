#pragma once

// The common ground of the connector's tests: a machine root of the test's
// own (registry and data-protection key), TLS set up, every log line kept in
// order, and the proxy choice written the way the service stores it.
#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/Core/LogWriters.h"
#include "common/Core/Logging.h"
#include "common/Net/SSLContext.h"
#include "common/Net/connect/ProxyStore.h"
#include "common/Net/testing/LogCapture.h"
#include "platform/registry/RegistryTesting.h"

namespace tarvo::Net::Testing {

// Log lines ("function | text") in the order they were written.
class LineLog : public Core::Logging::Writer {
 public:
  static LineLog& Get() {
    static LineLog* log = [] {
      LogCapture::Get();  // sets the level and echoes to standard error
      auto* writer = new LineLog;
      Core::Logging::AddWriter(writer, 0);
      return writer;
    }();
    return *log;
  }
  void VPrintf(int, const char* function, const char* format, va_list arguments) override {
    char text[2048];
    std::vsnprintf(text, sizeof(text), format, arguments);
    std::lock_guard guard(lock_);
    lines_.push_back(std::string(function ? function : "") + " | " + text);
  }
  // The lines that hold any of `texts`, in order.
  std::vector<std::string> Matching(const std::vector<std::string>& texts) {
    std::lock_guard guard(lock_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (std::any_of(texts.begin(), texts.end(), [&](const std::string& text) { return line.find(text) != std::string::npos; })) {
        found.push_back(line.substr(line.find(" | ") + 3));
      }
    }
    return found;
  }
  bool Contains(const std::string& text) { return !Matching({text}).empty(); }
  void Clear() {
    std::lock_guard guard(lock_);
    lines_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

class ProxyFixture : public testing::Test {
 protected:
  void SetUp() override {
    LineLog::Get().Clear();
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

  platform::registry::test_support::ScopedMachineRoot machine_;
};

}  // namespace tarvo::Net::Testing
