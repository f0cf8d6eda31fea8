#include "common/Core/Settings/User.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>
#include <string>

#include "common/Core/Config/Config.h"
#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Settings/StoredJson.h"
#include "common/Core/Settings/testing/UserTestFixture.h"
#include "platform/machine/MachineRoot.h"

namespace tarvo::Settings::testing {
namespace {

constexpr char kIdentity[] =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ2VydGlmaWNhdGUgb2YgdGhlIG5vZGU=\n-----END CERTIFICATE-----\n"
    "-----BEGIN PRIVATE KEY-----\nTUlJRXZRSUJBREFOQmdrcWhraUc5dzBCQVFFRkFBU0NCS2N3Z2dTakFnRUFBb0lC\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kOtherIdentity[] = "-----BEGIN CERTIFICATE-----\nb3RoZXI=\n-----END CERTIFICATE-----\n";

// The stored "ident" differs at every sealing; everything around it must
// match byte for byte.
std::string WithoutSealedIdentity(std::string users) {
  static constexpr char kMember[] = R"("ident":")";
  const size_t start = users.find(kMember);
  if (start == std::string::npos) return users;
  const size_t text = start + sizeof(kMember) - 1;
  return users.replace(text, users.find('"', text) - text, "<sealed>");
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Runs the probe (a second process) on this machine: what it loaded and
// whether its own save succeeded.
struct ProbeResult {
  std::string loaded;
  bool saved = false;
};
ProbeResult RunProbe(const std::string& user_name, const std::string& email) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(USER_PROBE, USER_PROBE, user_name.c_str(), email.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  ProbeResult result;
  std::array<char, 4096> chunk;
  for (ssize_t got; (got = read(out[0], chunk.data(), chunk.size())) > 0;) result.loaded.append(chunk.data(), got);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.saved = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!result.loaded.empty() && result.loaded.back() == '\n') result.loaded.pop_back();
  return result;
}

std::string Hex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) (hex += kDigits[c >> 4]) += kDigits[c & 0x0F];
  return hex;
}

// Whether any file of the machine (the data-protection key aside) holds the
// text, as it is or in hexadecimal digits of either case.
bool MachineFilesHold(const std::string& text) {
  std::string upper_hex = Hex(text);
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(platform::MachineRoot())) {
    if (!entry.is_regular_file() || entry.path().filename() == "dpapi-machine.key") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos || bytes.find(Hex(text)) != std::string::npos ||
        bytes.find(upper_hex) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string LoadedScalars(const User& user) {
  Json::Value loaded(Json::objectValue);
  loaded["email"] = user.GetEmail();
  loaded["id_user"] = user.GetIdUser();
  loaded["hid"] = user.GetHid();
  loaded["ident"] = user.GetIdent();
  loaded["node_id"] = user.GetNodeId();
  loaded["p2p_port"] = user.GetP2PPort();
  loaded["activity"] = user.GetActivity();
  loaded["mappings_db"] = user.GetMappingsDb();
  return Core::JsonText::WriteCompact(loaded);
}

void FillEveryMember(User& user) {
  user.SetEmail("anna@example.com");
  user.SetIdUser("u-17");
  user.SetHid("HID;x");
  user.SetNodeName("B\xC3\xBCro \"A\"\\\n\x01");
  user.SetIdent(kIdentity);
  user.SetNodeId("n-5");
  user.SetP2PPort(40001);
  user.SetActivity(true);
  user.SetMappingsDb(R"([{"p":1}])");
  user.SetDeviceLocked("USB/b", true, false);
  user.SetDeviceLocked("COM/COM3", false, false);
  user.SetDeviceShared("USB/b", true);
  user.SetDeviceDescription("USB/b", "Dongle");
  user.SetDeviceDescription("USB/c", "");
  user.SetDisconnectTimeout("USB/b", -5);
  Json::Value request;
  request["info"]["name"] = "Key";
  user.AddPendingConnection(request, "USB/VID_0529&PID_0001&REV_0325&SN_X", "n-9", "lz4", "r1", true);
  user.SetComportVirtualName("COM/COM3", "n-9", "COM12");
  Json::Value invite;
  invite["invid"] = "i1";
  invite["st"] = "act";
  user.SetInvite("USB/b", "bob@x", invite);
  user.UpdateNodeName("n-9", "Lab");
}

TEST_F(UserSettingsTest, EmptyRecordHasEmptyMembersAndSavesTheMinimalLayout) {
  const auto user = Get();
  EXPECT_EQ(user->GetName(), user_name_);
  EXPECT_EQ(user->GetEmail(), "");
  EXPECT_EQ(user->GetIdent(), "");
  EXPECT_EQ(user->GetP2PPort(), 0);
  EXPECT_FALSE(user->GetActivity());
  EXPECT_EQ(user->GetMappingsDb(), "[]");
  EXPECT_FALSE(user->NodeNamesChanged());
  EXPECT_TRUE(user->GetActiveInvites().empty());
  EXPECT_EQ(UsersText(), "<absent>");

  ASSERT_TRUE(user->Save());
  EXPECT_EQ(UsersText(), R"({")" + user_name_ +
                             R"(":{"":{"activity":false,"email":"","id_user":"","node_id":"","p2p_port":0},"email":""}})");
  EXPECT_EQ(User::ListUserNames(), std::vector<std::string>{user_name_});
}

TEST_F(UserSettingsTest, UsersTextIsCompactSortedUtf8AndByteExact) {
  SetUsersText(R"({"zed":{"email":"z@z","z@z":{"email":"z@z"}}})");
  const auto user = Get();
  FillEveryMember(*user);
  ASSERT_TRUE(user->Save());
  const std::string expected =
      R"({")" + user_name_ + R"(":{"anna@example.com":{"activity":true,)"
      R"("comport_virtual_names":{"n-9":{"COM/COM3":"COM12"}},"device_descriptions":{"USB/b":"Dongle"},)"
      R"("disconnect_timeouts":{"USB/b":-5},"email":"anna@example.com","hid":"HID;x","id_user":"u-17",)"
      R"("ident":"<sealed>","invites":{"USB/b":{"bob@x":{"invid":"i1","st":"act"}}},)"
      R"("locked_devices":{"COM/COM3":false,"USB/b":true},"mappings_db":"[{\"p\":1}]","node_id":"n-5",)"
      R"("node_names":{"n-9":"Lab"},"nodename":"B)"
      "\xC3\xBC"
      R"(ro \"A\"\\\n\u0001","p2p_port":40001,)"
      R"("pending_connections":{"n-9":{"USB/VID_0529&PID_0001&REV_0325":{"devid":"USB/VID_0529&PID_0001&REV_0325&SN_X",)"
      R"("info":{"name":"Key"},"keepdev":true,"nid_server":"n-9","redid":"r1","retries":0,"zip":"lz4"}}},)"
      R"("shared_devices":{"USB/b":true}},"email":"anna@example.com"},)"
      R"("zed":{"email":"z@z","z@z":{"email":"z@z"}}})";
  EXPECT_EQ(WithoutSealedIdentity(UsersText()), expected);
}

TEST_F(UserSettingsTest, IdentityIsNeverStoredInClear) {
  const auto user = Get();
  user->SetEmail("anna@example.com");
  user->SetIdent(kIdentity);
  ASSERT_TRUE(user->Save());
  const std::string users = UsersText();
  EXPECT_EQ(users.find("BEGIN"), std::string::npos);
  EXPECT_FALSE(MachineFilesHold("PRIVATE KEY"));
  EXPECT_FALSE(MachineFilesHold("TUlJRXZR"));
  EXPECT_TRUE(MachineFilesHold("anna@example.com"));  // the search does see the stored record
  const Json::Value record = User::LoadRecord(user_name_, "");
  EXPECT_NE(TextOf(record["ident"]), "");
  EXPECT_EQ(Reload()->GetIdent(), kIdentity);

  // Another machine cannot open it.
  UseMachine("two");
  SetUsersText(users);
  EXPECT_EQ(Reload()->GetIdent(), "");
}

TEST_F(UserSettingsTest, RecordSavedByOneProcessLoadsIdenticallyInAnother) {
  const auto user = Get();
  FillEveryMember(*user);
  ASSERT_TRUE(user->Save());
  const std::string saved = UsersText();

  const ProbeResult probe = RunProbe(user_name_, "");
  EXPECT_EQ(probe.loaded, LoadedScalars(*user));
  EXPECT_TRUE(probe.saved);
  // Its save of what it loaded, tables included, rewrites the same bytes.
  EXPECT_EQ(UsersText(), saved);
}

// A key file lost or replaced must not cost the node its identity: the
// sealed text stays as it was until the identity is set on purpose.
TEST_F(UserSettingsTest, IdentityThatCannotBeOpenedIsKeptBySaving) {
  const auto user = Get();
  user->SetEmail("anna@example.com");
  user->SetIdent(kIdentity);
  ASSERT_TRUE(user->Save());
  const std::string sealed = TextOf(User::LoadRecord(user_name_, "")["ident"]);
  const std::string users = UsersText();

  UseMachine("two");
  SetUsersText(users);
  const auto stranded = Reload();
  EXPECT_EQ(stranded->GetIdent(), "");
  stranded->SetNodeId("n-6");
  ASSERT_TRUE(stranded->Save());
  EXPECT_EQ(TextOf(User::LoadRecord(user_name_, "")["ident"]), sealed);
  EXPECT_EQ(TextOf(User::LoadRecord(user_name_, "")["node_id"]), "n-6");

  stranded->SetIdent("");  // signing out drops it on purpose
  ASSERT_TRUE(stranded->Save());
  EXPECT_FALSE(User::LoadRecord(user_name_, "").isMember("ident"));
}

TEST_F(UserSettingsTest, IdentityStoredInClearIsReadAndSealedAtTheNextSave) {
  Json::Value users;
  users[user_name_]["email"] = "anna@example.com";
  users[user_name_]["anna@example.com"]["email"] = "anna@example.com";
  users[user_name_]["anna@example.com"]["ident"] = kIdentity;
  SetUsersText(Core::JsonText::WriteCompact(users));
  const auto user = Reload();
  EXPECT_EQ(user->GetIdent(), kIdentity);
  ASSERT_TRUE(user->Save());
  EXPECT_EQ(UsersText().find("BEGIN"), std::string::npos);
  EXPECT_EQ(Reload()->GetIdent(), kIdentity);
}

TEST_F(UserSettingsTest, RecordsOfTwoEmailsOfOneUserBothSurvive) {
  const auto user = Get();
  user->SetEmail("first@example.com");
  user->SetIdent(kIdentity);
  user->SetNodeId("n-1");
  ASSERT_TRUE(user->Save());
  user->SetEmail("second@example.com");
  user->SetIdent(kOtherIdentity);
  user->SetNodeId("n-2");
  ASSERT_TRUE(user->Save());

  const auto latest = Reload();
  EXPECT_EQ(latest->GetEmail(), "second@example.com");
  EXPECT_EQ(latest->GetIdent(), kOtherIdentity);
  EXPECT_EQ(latest->GetNodeId(), "n-2");
  const auto earlier = Reload("first@example.com");
  EXPECT_EQ(earlier->GetEmail(), "first@example.com");
  EXPECT_EQ(earlier->GetIdent(), kIdentity);
  EXPECT_EQ(earlier->GetNodeId(), "n-1");
  // Signing in again with the first address points "email" back at it.
  ASSERT_TRUE(earlier->Save());
  EXPECT_EQ(Reload()->GetNodeId(), "n-1");
  EXPECT_EQ(Reload("second@example.com")->GetNodeId(), "n-2");
}

TEST_F(UserSettingsTest, CacheKeepsOneRecordPerEmail) {
  const auto first = Get("a@x");
  first->SetEmail("a@x");
  EXPECT_EQ(Get("a@x"), first);
  const auto other = Get("b@x");
  EXPECT_NE(other, first);
  EXPECT_EQ(first->GetEmail(), "a@x");  // still valid for its holders
  EXPECT_EQ(Get("") , Get(""));         // empty e-mails match the empty record
}

TEST_F(UserSettingsTest, StoredValuesAreReadLeniently) {
  struct Case {
    const char* what;
    std::string users;
    std::string id_user;
    uint16_t port;
    bool activity;
    std::string mappings;
  } kCases[] = {
      {"empty text", "", "", 0, false, "[]"},
      {"not JSON", "{not json", "", 0, false, "[]"},
      // deeper than any reader takes: read as unreadable, never thrown
      {"nested 2,000 deep", std::string(2000, '[') + std::string(2000, ']'), "", 0, false, "[]"},
      {"an array", "[1]", "", 0, false, "[]"},
      {"user not an object", R"({"U":[1]})", "", 0, false, "[]"},
      {"record not an object", R"({"U":{"email":"a","a":5}})", "", 0, false, "[]"},
      {"comments", "/* saved */ {\"U\":{\"email\":\"a\",\"a\":{\"id_user\":\"7\"}}} // end", "7", 0, false, "[]"},
      {"numbers as text", R"({"U":{"email":"a","a":{"id_user":123,"p2p_port":70000,"activity":1}}})", "123",
       70000 & 0xFFFF, true, "[]"},
      {"wrong kinds", R"({"U":{"email":"a","a":{"id_user":{},"p2p_port":"80","activity":"true","mappings_db":""}}})",
       "", 0, false, "[]"},
      {"negative port", R"({"U":{"email":"a","a":{"p2p_port":-1,"mappings_db":"[1]"}}})", "", 0, false, "[1]"},
  };
  for (Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SetUsersText(ReplaceAll(c.users, "\"U\"", "\"" + user_name_ + "\""));
    const auto user = Reload();
    EXPECT_EQ(user->GetIdUser(), c.id_user);
    EXPECT_EQ(user->GetP2PPort(), c.port);
    EXPECT_EQ(user->GetActivity(), c.activity);
    EXPECT_EQ(user->GetMappingsDb(), c.mappings);
  }
}

TEST_F(UserSettingsTest, TablesOfTheWrongKindAreIgnoredAsAWhole) {
  SetUsersText(R"({")" + user_name_ +
               R"(":{"email":"a","a":{"email":"a","locked_devices":[true],"shared_devices":{"USB/s":true},)"
               R"("disconnect_timeouts":{"USB/s":"9"},"pending_connections":{"n":[1],"m":{"COM/x":{"zip":"no"}}},)"
               R"("node_names":"n"}}})");
  const auto user = Reload();
  EXPECT_FALSE(user->IsDeviceLocked("0"));
  EXPECT_TRUE(user->IsDeviceShared("USB/s"));
  EXPECT_EQ(user->GetDisconnectTimeout("USB/s"), 0);
  EXPECT_TRUE(user->GetPendingConnections("n").empty());
  EXPECT_EQ(user->GetPendingConnections("m").size(), 1u);
  ASSERT_TRUE(user->Save());
  const Json::Value record = User::LoadRecord(user_name_, "a");
  EXPECT_FALSE(record.isMember("locked_devices"));
  EXPECT_EQ(record["disconnect_timeouts"]["USB/s"], 0);
}

TEST_F(UserSettingsTest, EmptyMappingsAreNotWritten) {
  const auto user = Get();
  user->SetMappingsDb("[]");
  ASSERT_TRUE(user->Save());
  EXPECT_FALSE(User::LoadRecord(user_name_, "").isMember("mappings_db"));
  user->SetMappingsDb("");
  ASSERT_TRUE(user->Save());
  EXPECT_FALSE(User::LoadRecord(user_name_, "").isMember("mappings_db"));
  EXPECT_EQ(Reload()->GetMappingsDb(), "[]");
}

TEST_F(UserSettingsTest, NodeNameFallsBackToTheComputerName) {
  const auto user = Get();
  EXPECT_FALSE(user->GetNodeName().empty());
  user->SetNodeName("lab");
  EXPECT_EQ(user->GetNodeName(), "lab");
}

TEST_F(UserSettingsTest, ListsUserNamesInAscendingOrder) {
  EXPECT_TRUE(User::ListUserNames().empty());
  SetUsersText(R"({"b":{},"a":{},"B":1})");
  EXPECT_EQ(User::ListUserNames(), (std::vector<std::string>{"B", "a", "b"}));
}

// The registry layer does not report a failed write; Save must not claim it
// stored what it did not, and the record must stay unsaved.
TEST_F(UserSettingsTest, SaveThatTheRegistryRefusedReportsFailure) {
  const auto user = Get();
  user->SetNodeId("before");
  ASSERT_TRUE(user->Save());
  const std::string before = UsersText();
  user->SetNodeId("after");
  user->UpdateNodeName("n-1", "Lab");

  const pid_t child = fork();
  if (child == 0) {
    // No file may grow in this process: every registry write fails.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit no_growth{0, 0};
    setrlimit(RLIMIT_FSIZE, &no_growth);
    const bool saved = user->Save();
    _exit(!saved && user->NodeNamesChanged() && UsersText() == before ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(UsersText(), before);

  ASSERT_TRUE(user->Save());
  EXPECT_FALSE(user->NodeNamesChanged());
}

// Sessions, the daemon and the control endpoint change and save one record
// at once. A save that stored an older snapshot after a newer one lost what
// the newer one held, although both saves had reported success.
TEST_F(UserSettingsTest, ConcurrentSavesNeverStoreAnOlderSnapshotLast) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  const auto user = Get();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&user, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string device = "USB/" + std::to_string(t) + "/" + std::to_string(round);
        user->SetDeviceShared(device, true);
        user->SetComportVirtualName(device, "n-" + std::to_string(t), "COM" + std::to_string(round));
        user->UpdateNodeName("n-" + std::to_string(t), std::to_string(round));
        EXPECT_TRUE(user->Save());
        // Every later store holds a later snapshot, so what a save stored
        // stays stored.
        EXPECT_TRUE(User::LoadRecord(user->GetName(), "")["shared_devices"].isMember(device)) << device;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto reloaded = Reload();
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string device = "USB/" + std::to_string(t) + "/" + std::to_string(round);
      EXPECT_TRUE(reloaded->IsDeviceShared(device)) << device;
      EXPECT_EQ(reloaded->GetComportVirtualName(device, "n-" + std::to_string(t)), "COM" + std::to_string(round));
    }
  }
}

TEST_F(UserSettingsTest, LogoutReasonIsHandedOutOnce) {
  EXPECT_EQ(User::TakeLogoutReason(user_name_), "");
  Get()->SetLogoutReason("signed in elsewhere");
  User::StoreLogoutReason("other", "expired");
  EXPECT_EQ(Core::Config::GetUtf8("logout_reasons", ""),
            R"({")" + user_name_ + R"(":"signed in elsewhere","other":"expired"})");
  EXPECT_EQ(User::TakeLogoutReason(user_name_), "signed in elsewhere");
  EXPECT_EQ(User::TakeLogoutReason(user_name_), "");
  EXPECT_EQ(Core::Config::GetUtf8("logout_reasons", ""), R"({"other":"expired"})");

  User::StoreLogoutReason("other", "");
  EXPECT_EQ(Core::Config::GetUtf8("logout_reasons", ""), "{}");
}

TEST_F(UserSettingsTest, LogoutReasonsReadLeniently) {
  Core::Config::SetUtf8("logout_reasons", "{broken");
  EXPECT_EQ(User::TakeLogoutReason(user_name_), "");
  EXPECT_EQ(Core::Config::GetUtf8("logout_reasons", ""), "{broken");  // taking nothing writes nothing
  Core::Config::SetUtf8("logout_reasons", R"({"U":5})");
  EXPECT_EQ(User::TakeLogoutReason("U"), "");  // not a text
  User::StoreLogoutReason(user_name_, "bye");
  EXPECT_EQ(Core::Config::GetUtf8("logout_reasons", ""), R"({")" + user_name_ + R"(":"bye","U":5})");
}

}  // namespace
}  // namespace tarvo::Settings::testing
