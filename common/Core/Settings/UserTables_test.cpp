/*
 * Checks the keyed tables of User through its public methods. What a save writes is checked by
 * reading the raw record with LoadRecord, and what a load makes of it by calling Reload. Several
 * tests rely on side effects that are easy to lose in a change, such as entries made by a getter,
 * nodes left without records and the key order of searches.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/Core/Settings/User.h"
#include "common/Core/Settings/testing/UserTestFixture.h"

namespace tarvo::Settings::testing {
namespace {

// The first two ids differ only in the SN_ part; the third is the key both are reduced to.
constexpr char kDongle[] = "USB/VID_0529&PID_0001&REV_0325&SN_AAA";
constexpr char kSameDongleOtherSerial[] = "USB/VID_0529&PID_0001&REV_0325&SN_BBB";
constexpr char kDongleKey[] = "USB/VID_0529&PID_0001&REV_0325";

Json::Value Invite(const std::string& id, const std::string& state = "") {
  Json::Value invite;
  invite["invid"] = id;
  // An invitation without "st" counts as active, so the default makes an active one.
  if (!state.empty()) invite["st"] = state;
  return invite;
}

using UserTablesTest = UserSettingsTest;

TEST_F(UserTablesTest, LockedDevicesKeepAnExistingEntryOnlyWhenAsked) {
  const auto user = Get();
  user->SetDeviceLocked("USB/a", false, false);
  // The entry is already false, so keep_existing makes this call a no-op.
  user->SetDeviceLocked("USB/a", true, true);
  EXPECT_FALSE(user->IsDeviceLocked("USB/a"));
  user->SetDeviceLocked("USB/b", true, true);
  EXPECT_TRUE(user->IsDeviceLocked("USB/b"));
  user->SetDeviceLocked("USB/a", true, false);
  EXPECT_TRUE(user->IsDeviceLocked("USB/a"));
  EXPECT_FALSE(user->IsDeviceLocked("USB/none"));
  user->SetDeviceShared("USB/a", true);
  EXPECT_TRUE(user->IsDeviceShared("USB/a"));
  EXPECT_FALSE(user->IsDeviceShared("USB/b"));
  // Negative timeouts are kept as given, so a lookup must not treat them as missing.
  user->SetDisconnectTimeout("USB/a", -30);
  EXPECT_EQ(user->GetDisconnectTimeout("USB/a"), -30);
  EXPECT_EQ(user->GetDisconnectTimeout("USB/b"), 0);
}

TEST_F(UserTablesTest, EmptyDescriptionsStayInMemoryOnly) {
  const auto user = Get();
  EXPECT_EQ(user->GetDeviceDescription("USB/a"), "");  // makes an empty entry
  user->SetDeviceDescription("USB/b", "");
  ASSERT_TRUE(user->Save());
  // Both entries are empty, so the filtered table is empty and the whole member is left out.
  EXPECT_FALSE(User::LoadRecord(user_name_, "").isMember("device_descriptions"));

  user->SetDeviceDescription("USB/c", "Dongle");
  ASSERT_TRUE(user->Save());
  // The exact list shows that the empty entries for "USB/a" and "USB/b" stay out even when the
  // member is written.
  EXPECT_EQ(User::LoadRecord(user_name_, "")["device_descriptions"].getMemberNames(),
            std::vector<std::string>{"USB/c"});
  EXPECT_EQ(Reload()->GetDeviceDescription("USB/c"), "Dongle");
}

TEST_F(UserTablesTest, PendingConnectionsAreKeyedWithoutSerial) {
  const auto user = Get();
  Json::Value request;
  request["info"]["name"] = "Key";
  user->AddPendingConnection(request, kDongle, "n-1", "zlib", "r1", false);
  // Reduces to the same key as the call before, so it replaces that record. The null request
  // leaves "info" null, although the first record had one.
  user->AddPendingConnection(Json::Value(), kSameDongleOtherSerial, "n-1", "no", "", true);
  const User::Records records = user->GetPendingConnections("n-1");
  ASSERT_EQ(records.size(), 1u);
  const Json::Value& record = records.at(kDongleKey);
  EXPECT_EQ(record["devid"], kSameDongleOtherSerial);
  EXPECT_TRUE(record["info"].isNull());
  EXPECT_EQ(record["nid_server"], "n-1");
  EXPECT_EQ(record["zip"], "no");
  EXPECT_EQ(record["redid"], "");
  EXPECT_EQ(record["retries"], 0);
  EXPECT_EQ(record["keepdev"], true);

  // Starts as a filled array, to show that a hit replaces the old contents and a miss resets them
  // to an empty object.
  Json::Value found(Json::arrayValue);
  found.append(1);
  EXPECT_TRUE(user->GetPendingConnection(kDongle, "n-1", found));  // any serial finds it
  EXPECT_EQ(found, record);
  EXPECT_FALSE(user->GetPendingConnection(kDongle, "n-2", found));
  EXPECT_TRUE(found.isObject() && found.empty());

  EXPECT_TRUE(user->UpdatePendingConnection(kDongle, "n-1", "lz4", "r9"));
  EXPECT_FALSE(user->UpdatePendingConnection("COM/COM1", "n-1", "lz4", "r9"));
  // An id that has no serial is its own reduced form and finds the record too.
  ASSERT_TRUE(user->GetPendingConnection(kDongleKey, "n-1", found));
  EXPECT_EQ(found["zip"], "lz4");
  EXPECT_EQ(found["redid"], "r9");
  EXPECT_FALSE(found.isMember("keepdev") && !found["keepdev"].asBool());
}

TEST_F(UserTablesTest, RetriesCountUpAndUnknownRecordsStayUnknown) {
  const auto user = Get();
  user->AddPendingConnection(Json::Value(Json::objectValue), kDongle, "n-1", "no", "", false);
  EXPECT_EQ(user->IncrementPendingRetries(kDongle, "n-1"), 1);
  // The other serial counts on the same record, so this gives 2 and not 1.
  EXPECT_EQ(user->IncrementPendingRetries(kSameDongleOtherSerial, "n-1"), 2);
  EXPECT_EQ(user->IncrementPendingRetries(kDongle, "n-1"), 3);
  EXPECT_EQ(user->IncrementPendingRetries("COM/COM1", "n-1"), 0);
  EXPECT_EQ(user->IncrementPendingRetries(kDongle, "n-2"), 0);
  // The increments for unknown ids returned 0 and added no record.
  EXPECT_EQ(user->GetPendingConnections("n-1").size(), 1u);
  EXPECT_TRUE(user->GetPendingConnections("n-2").empty());
}

TEST_F(UserTablesTest, NodeWithoutRecordsIsSavedEmptyAndDroppedAtLoad) {
  const auto user = Get();
  user->AddPendingConnection(Json::Value(), kDongle, "n-1", "no", "", false);
  // Another serial than the one added, which removes the record all the same.
  user->RemovePendingConnection(kSameDongleOtherSerial, "n-1");
  EXPECT_TRUE(user->GetPendingConnections("n-1").empty());
  ASSERT_TRUE(user->Save());
  const Json::Value saved = User::LoadRecord(user_name_, "")["pending_connections"];
  EXPECT_TRUE(saved["n-1"].isObject() && saved["n-1"].empty());
  // Load skips the empty object of "n-1", so the reloaded table is empty and this save writes no
  // member.
  ASSERT_TRUE(Reload()->Save());
  EXPECT_FALSE(User::LoadRecord(user_name_, "").isMember("pending_connections"));
}

TEST_F(UserTablesTest, StoredKeyWithSerialIsFoundUnderTheReducedId) {
  // The record sits under the key "" because the stored e-mail is empty. Its device key still
  // carries the serial, which Load has to reduce, and "retries" is a text.
  SetUsersText(R"({")" + user_name_ + R"(":{"email":"","":{"pending_connections":{"n-1":{")" + kDongle +
               R"(":{"devid":")" + kDongle + R"(","retries":"2"}}}}}})");
  const auto user = Reload();
  const User::Records records = user->GetPendingConnections("n-1");
  ASSERT_EQ(records.count(kDongleKey), 1u);
  EXPECT_EQ(user->IncrementPendingRetries(kDongle, "n-1"), 1);  // a text is not a count
}

TEST_F(UserTablesTest, ComPortNameFallsBackToThePortOfTheId) {
  const auto user = Get();
  EXPECT_EQ(user->GetComportVirtualName("COM/COM7", "n-1"), "COM7");
  // Not a COM id, so there is no port to fall back to.
  EXPECT_EQ(user->GetComportVirtualName(kDongle, "n-1"), "");
  user->SetComportVirtualName("COM/COM7", "n-1", "COM12");
  EXPECT_EQ(user->GetComportVirtualName("COM/COM7", "n-1"), "COM12");
  EXPECT_EQ(user->GetComportVirtualName("COM/COM7", "n-2"), "COM7");
  // An empty name removes the entry, which brings the fallback back.
  user->SetComportVirtualName("COM/COM7", "n-1", "");
  EXPECT_EQ(user->GetComportVirtualName("COM/COM7", "n-1"), "COM7");
}

TEST_F(UserTablesTest, InvitationsAreFoundByIdInKeyOrder) {
  const auto user = Get();
  // Added with the later key first, so the test fails if the search follows the order of
  // insertion.
  user->SetInvite("USB/b", "zed@x", Invite("i1"));
  user->SetInvite("USB/b", "amy@x", Invite("i1", "act"));
  user->SetInvite("USB/a", "bob@x", Invite("i2"));
  user->RemoveInvite("i1");  // only amy's: first by device, then recipient
  User::RecordTable active = user->GetActiveInvites();
  EXPECT_EQ(active["USB/b"].count("amy@x"), 0u);
  EXPECT_EQ(active["USB/b"].count("zed@x"), 1u);
  // An unknown id is ignored.
  user->RemoveInvite("none");

  user->FlagInviteDeleted("i2");
  active = user->GetActiveInvites();
  EXPECT_EQ(active.count("USB/a"), 0u);  // devices without active invitations are left out
  ASSERT_EQ(active.count("USB/b"), 1u);
  const User::Records deleted = user->GetDeletedInvites("USB/a");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted.at("bob@x")["st"], "deleted");
  EXPECT_TRUE(user->GetDeletedInvites("USB/b").empty());
  EXPECT_TRUE(user->GetDeletedInvites("USB/none").empty());
}

TEST_F(UserTablesTest, InvitationsOfOtherKindsAreSkippedByTheOperations) {
  const auto user = Get();
  user->SetInvite("USB/a", "amy@x", Json::Value("not an object"));
  user->SetInvite("USB/b", "bob@x", Json::Value(Json::objectValue));
  // "USB/a" comes first in key order, but its text value is passed over, because only objects are
  // compared by id.
  user->FlagInviteDeleted("");  // matches bob's invitation, which has no id
  EXPECT_EQ(user->GetDeletedInvites("USB/b").size(), 1u);
  // The text has no "deleted" state, so it is listed as active.
  EXPECT_EQ(user->GetActiveInvites().at("USB/a").size(), 1u);
}

TEST_F(UserTablesTest, NodeNameChangesAreTrackedUntilSaved) {
  const auto user = Get();
  EXPECT_TRUE(user->UpdateNodeName("n-1", "Lab"));
  EXPECT_TRUE(user->NodeNamesChanged());
  ASSERT_TRUE(user->Save());
  EXPECT_FALSE(user->NodeNamesChanged());
  // The same name returns false and leaves the version alone, so nothing becomes unsaved.
  EXPECT_FALSE(user->UpdateNodeName("n-1", "Lab"));
  EXPECT_FALSE(user->NodeNamesChanged());
  EXPECT_TRUE(user->UpdateNodeName("n-1", "Office"));
  EXPECT_TRUE(user->NodeNamesChanged());
  ASSERT_TRUE(user->Save());
  const auto reloaded = Reload();
  // Loading fills the names without raising the version. The refused update that follows proves
  // that "Office" was stored.
  EXPECT_FALSE(reloaded->NodeNamesChanged());
  EXPECT_FALSE(reloaded->UpdateNodeName("n-1", "Office"));
}

}  // namespace
}  // namespace tarvo::Settings::testing
