#include <gtest/gtest.h>

#include "common/Core/Settings/User.h"
#include "common/Session/testing/SessionFixture.h"
#include "testing/LogCapture.h"

namespace tarvo::SessionTesting {
namespace {

using velmora::test::LogCapture;

// A session as the registry sees it: only its node id.
class NodeOf : public Session::Info {
 public:
  // The node id is what a claim is judged by, so two objects with the same id act as two sessions
  // of one node.
  explicit NodeOf(std::string node_id) : node_id_(std::move(node_id)) {}
  ~NodeOf() override = default;
  SessionSnapshot GetSessionSnapshot() override { return {}; }
  std::shared_ptr<Core::WorkLoop> GetWorkLoop() override { return nullptr; }
  SSL::ContextPtr GetSSLContext() override { return nullptr; }
  std::string GetNodeId() override { return node_id_; }
  std::string GetSessionName() override { return "session of " + node_id_; }
  std::shared_ptr<Settings::User> GetUser() override { return nullptr; }

 private:
  std::string node_id_;
};

TEST(DeviceOwnersTest, ClaimsReclaimsAndReleases) {
  LogCapture::Get().Clear();  // captures from here on
  const std::string device = "USB/owners-claims";
  auto first = std::make_shared<NodeOf>("21");
  auto same_node = std::make_shared<NodeOf>("21");
  auto other = std::make_shared<NodeOf>("22");
  EXPECT_EQ(SessionImpl::GetDeviceOwner(device), nullptr);
  EXPECT_TRUE(SessionImpl::SetDeviceOwner(device, first));
  // A different object with node id 21: the claim succeeds because ids are compared, not pointers.
  EXPECT_TRUE(SessionImpl::SetDeviceOwner(device, same_node));
  EXPECT_EQ(SessionImpl::GetDeviceOwner(device), first);  // a re-claim leaves the owner
  // The refused claim must also leave the log line checked next, with the wanting node first and
  // the owner second.
  EXPECT_FALSE(SessionImpl::SetDeviceOwner(device, other));
  EXPECT_TRUE(LogCapture::Get().Contains(
      "", "Device '" + device + "' is wanted by node #22 but it's already owned by node #21"));
  SessionImpl::ClearDeviceOwner(device);
  EXPECT_EQ(SessionImpl::GetDeviceOwner(device), nullptr);
  // Node 22 was refused before the release, so success here shows that the entry is really gone.
  EXPECT_TRUE(SessionImpl::SetDeviceOwner(device, other));
  SessionImpl::ClearDeviceOwner(device);
}

TEST(DeviceOwnersTest, AnEndedOwnerFreesTheDevice) {
  const std::string device = "USB/owners-ended";
  auto owner = std::make_shared<NodeOf>("31");
  ASSERT_TRUE(SessionImpl::SetDeviceOwner(device, owner));
  // Drops the last strong reference; the registry's weak pointer then gives null without a
  // ClearDeviceOwner call.
  owner.reset();
  EXPECT_EQ(SessionImpl::GetDeviceOwner(device), nullptr);
  // This claimant is a temporary that ends with the statement, so just the result of the claim can
  // be checked.
  EXPECT_TRUE(SessionImpl::SetDeviceOwner(device, std::make_shared<NodeOf>("32")));
  SessionImpl::ClearDeviceOwner(device);
}

class SessionDeviceOwnersTest : public SessionTest {};

// A device another node's session serves is not offered; one this node's
// session serves is.
TEST_F(SessionDeviceOwnersTest, DevicesServedByAnotherNodeAreLeftOut) {
  const std::string elsewhere = "USB/owners-list-elsewhere";
  const std::string here = "USB/owners-list-here";
  // Both devices are unlocked, so that a lock cannot be the reason why one is left out.
  user_->SetDeviceLocked(elsewhere, false, false);
  user_->SetDeviceLocked(here, false, false);
  ASSERT_TRUE(Start());
  // Held in a variable until the end: the registry would forget the owner if nothing else kept it
  // alive.
  auto other_node = std::make_shared<NodeOf>("99");
  ASSERT_TRUE(SessionImpl::SetDeviceOwner(elsewhere, other_node));
  ASSERT_TRUE(SessionImpl::SetDeviceOwner(here, session_->SharedInfo()));
  auto link = master_->Accept();  // the connection attempt holds the loop until then
  Json::Value list;
  // The list is built on the session's loop while the test waits, which is why it can be captured
  // by reference.
  session_->GetWorkLoop()->PostAndWait([&] {
    list = session_->MakeDevlistInfo({{elsewhere, std::make_shared<FakeUsbDevice>(elsewhere, "elsewhere")},
                                      {here, std::make_shared<FakeUsbDevice>(here, "here")}},
                                     {});
  });
  EXPECT_FALSE(list.isMember(elsewhere));
  EXPECT_TRUE(list.isMember(here));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Skipping device owned by another session '" + elsewhere + "'"));
  SessionImpl::ClearDeviceOwner(elsewhere);
  SessionImpl::ClearDeviceOwner(here);
}

}  // namespace
}  // namespace tarvo::SessionTesting
