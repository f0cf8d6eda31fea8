#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/Net/SSLContext.h"
#include "common/Net/testing/TestCA.h"
#include "common/PeerLink/testing/PeerNode.h"
#include "testing/LogCapture.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo::PeerLink::Testing {

// The fixture of tests with nodes on loopback: a machine root of their own,
// a test root that the process trusts alone, and a log cleared for them.
class PeerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    TrustOnly(ca_);
    velmora::test::LogCapture::Get().Clear();
  }
  void TearDown() override { SSL::SetTrustSettings(SSL::DefaultTrustSettings()); }

  // Whether `node` reported nothing of `kinds`, once what was posted to its
  // delegate so far has run.
  static bool NoneOf(PeerNode& node, const std::set<std::string>& kinds) {
    node.delegate.Drain();
    for (const Report& report : node.delegate.Reports()) {
      if (kinds.count(report.kind)) return false;
    }
    return true;
  }

  velmora::test::ScopedMachineRoot machine_;
  Net::Testing::TestCA ca_;
};

}  // namespace tarvo::PeerLink::Testing
