#include <gtest/gtest.h>

#include "common/Core/Settings/User.h"
#include "common/Session/DeviceOwners.h"
#include "common/Session/testing/SessionFixture.h"
#include "testing/LogCapture.h"

namespace tarvo::SessionTesting {
namespace {

using velmora::test::LogCapture;

// The fixture's session and sessions of other users of this machine, each
// signed in as a node of its own without a server.
class DeviceOwnersTest : public SessionTest {
 protected:
  void TearDown() override {
    for (const auto& other : others_) other->Terminate();
    others_.clear();
    SessionTest::TearDown();
  }
  std::shared_ptr<SessionImpl> NodeSession(const std::string& node_id) {
    auto user = Settings::User::Get(user_name_ + "-" + node_id, "node" + node_id + "@test");
    auto session = std::make_shared<SessionImpl>(user, nullptr, Session::Parts{});
    Json::Value answer;
    answer["nid"] = node_id;
    session->GetWorkLoop()->PostAndWait([&] { session->Activate(answer); });
    others_.push_back(session);
    return session;
  }

  std::vector<std::shared_ptr<SessionImpl>> others_;
};

TEST_F(DeviceOwnersTest, ClaimsOfAnotherNodeAreRefusedUntilTheDeviceIsFree) {
  const std::string device = "USB/owners-claims";
  auto first = NodeSession("21");
  auto same_node = NodeSession("21");
  auto other = NodeSession("22");
  EXPECT_TRUE(DeviceOwners::SetDeviceOwner(device, first));
  EXPECT_TRUE(DeviceOwners::SetDeviceOwner(device, same_node));
  EXPECT_EQ(DeviceOwners::GetDeviceOwner(device), first);  // a re-claim leaves the owner
  EXPECT_FALSE(DeviceOwners::SetDeviceOwner(device, other));
  EXPECT_TRUE(LogCapture::Get().Contains(
      "", "Device '" + device + "' is wanted by node #22 but it's already owned by node #21"));
  DeviceOwners::ClearDeviceOwner(device);
  EXPECT_TRUE(DeviceOwners::SetDeviceOwner(device, other));
  // An owner that ends frees the device.
  other->Terminate();
  others_.pop_back();
  other.reset();
  EXPECT_EQ(DeviceOwners::GetDeviceOwner(device), nullptr);
  EXPECT_TRUE(DeviceOwners::SetDeviceOwner(device, first));
  DeviceOwners::ClearDeviceOwner(device);
}

// A device another node's session serves is not offered; one this node's
// session serves is.
TEST_F(DeviceOwnersTest, DevicesServedByAnotherNodeAreLeftOut) {
  const std::string elsewhere = "USB/owners-list-elsewhere";
  const std::string here = "USB/owners-list-here";
  user_->SetDeviceLocked(elsewhere, false, false);
  user_->SetDeviceLocked(here, false, false);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(DeviceOwners::SetDeviceOwner(elsewhere, NodeSession("99")));
  ASSERT_TRUE(DeviceOwners::SetDeviceOwner(here, session_));
  auto link = master_->Accept();  // the connection attempt holds the loop until then
  Json::Value list;
  session_->GetWorkLoop()->PostAndWait([&] {
    list = session_->OwnDevices().MakeDevlistInfo({{elsewhere, std::make_shared<FakeUsbDevice>(elsewhere, "elsewhere")},
                                      {here, std::make_shared<FakeUsbDevice>(here, "here")}},
                                     {});
  });
  EXPECT_FALSE(list.isMember(elsewhere));
  EXPECT_TRUE(list.isMember(here));
  EXPECT_TRUE(LogCapture::Get().Contains("", "Skipping device owned by another session '" + elsewhere + "'"));
  DeviceOwners::ClearDeviceOwner(elsewhere);
  DeviceOwners::ClearDeviceOwner(here);
}

}  // namespace
}  // namespace tarvo::SessionTesting
