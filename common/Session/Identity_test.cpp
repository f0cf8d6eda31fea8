/*
 * Tests certificate renewal at two levels. The session tests sign in to a fake account server and
 * follow a due certificate through request, answer and set-up, or through the idle wait when the
 * user shows no activity. The schedule tests call ScheduleRenewal directly with certificates of
 * known lifetime and a chosen current time, so their results don't depend on the clock. Progress
 * on the session loop is observed through captured log lines, which is why the tests wait for
 * counts of a message.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "common/Core/MachineId/HardwareIdCache.h"
#include "common/Core/Settings/User.h"
#include "common/JSON/Helpers.h"
#include "common/Net/identity/NodeIdentity.h"
#include "testing/LogCapture.h"
#include "common/Net/testing/TestCA.h"
#include "common/Session/RenewalSchedule.h"
#include "common/Session/testing/SessionFixture.h"
#include "testing/LogCapture.h"

namespace tarvo::SessionTesting {
namespace {

using velmora::test::LogCapture;

// The server's answer to "get_new_certificate": a good certificate is saved
// and used; a broken one leaves the identity as it was.
TEST_F(SessionTest, RenewalAtTheLeadTime) {
  struct Case {
    const char* name;
    bool good_certificate;
  } cases[] = {{"signed by the root", true}, {"broken", false}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string old_identity = IssueIdentity(17);  // a day: due at once
    user_->SetIdent(old_identity);
    user_->SetActivity(true);
    ASSERT_TRUE(Start());
    std::shared_ptr<MasterPeer::Link> link = SignIn();
    ASSERT_TRUE(link);
    const Json::Value request = link->NextRequest();
    ASSERT_EQ(request["cmd"], "get_new_certificate");
    EXPECT_EQ(request["email"], kEmail);
    EXPECT_EQ(request["hid"], Core::Tools::GetHardwareId());
    EXPECT_EQ(request["csr"].asString().rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
    Json::Value answer;
    // The good answer signs the request the session just sent, so the certificate matches the
    // private key that only the session holds. The broken one has the right markers around text
    // that is no certificate.
    answer["certificate"] = test.good_certificate
                                ? authority_.SignRequest(request["csr"].asString(), 18) + authority_.RootPem()
                                : "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n";
    link->connection->Respond("get_new_certificate", request["tag"].asString(), "OK", answer);
    if (test.good_certificate) {
      // Saved and set up: the set-up runs last.
      ASSERT_TRUE(WaitFor([] { return LogCapture::Get().Count("Successfully setup Identity of Session") >= 2; }));
      EXPECT_NE(user_->GetIdent(), old_identity);
      const std::string renewed = Reload(kEmail)->GetIdent();
      EXPECT_TRUE(SSL::ValidateIdentity(renewed, true));
      std::string description;
      EXPECT_TRUE(SSL::GetSubjectEntry(renewed, "description", description));
      EXPECT_EQ(description, Core::Tools::GetHardwareId());
      // No client and no device connection: the next renewal waits for new
      // activity.
      EXPECT_FALSE(Reload(kEmail)->GetActivity());
      user_ = Get(kEmail);
    } else {
      // The handler logs this just before it returns without touching the user record, so the
      // identity can be compared right after the wait.
      EXPECT_TRUE(WaitFor([] { return LogCapture::Get().Contains("", "Failed to 'get_new_certificate'"); }));
      EXPECT_EQ(user_->GetIdent(), old_identity);
    }
    Json::Value status;
    session_->Requests().ControlWantsServiceStatus(status);
    // Holds in both cases: a broken answer is dropped before SetupIdentity, so the flags from the
    // earlier set-up stand.
    EXPECT_TRUE(status["ssl"]["crt_valid"].asBool());
    session_->Terminate();
    session_.reset();
    // Without this, lines logged by the first case could satisfy the waits of the second.
    LogCapture::Get().Clear();
  }
}

TEST_F(SessionTest, DueCertificateWithoutActivityIsNotRenewed) {
  user_->SetActivity(false);
  parts_.timings.idle_renewal_check_ms = 100;
  ASSERT_TRUE(Start());
  std::shared_ptr<MasterPeer::Link> link = SignIn();
  ASSERT_TRUE(link);
  // Two warnings show that the idle branch queued the check again, not merely that it ran once;
  // the short interval above keeps the wait brief.
  EXPECT_TRUE(WaitFor([] { return LogCapture::Get().Count("there was no activity for a long time") >= 2; }));
  EXPECT_TRUE(link->events.Empty());  // no "get_new_certificate"
}

// Certificates of a given lifetime, made by the openssl command line.
class RenewalScheduleTest : public ::testing::Test {
 protected:
  // The lifetime is part of the file name, so certificates of different lifetimes don't overwrite
  // each other. The key is discarded because the schedule is computed from the certificate alone.
  std::string Certificate(int days) {
    const std::string path = authority_.folder() + "/lifetime" + std::to_string(days) + ".pem";
    EXPECT_TRUE(Net::Testing::RunShell("openssl req -x509 -newkey rsa:1024 -nodes -keyout /dev/null -subj /CN=x -days " +
                                       std::to_string(days) + " -out " + path + " >/dev/null 2>&1"));
    return Net::Testing::ReadFile(path);
  }
  Net::Testing::TestCA authority_;
};

// The cases 8 and 7 pin the border: 8 / 3 gives 2 days, while 7 / 3 would also give 2 but one day
// is expected.
TEST_F(RenewalScheduleTest, LeadTimeIsAThirdOfLongLifetimesElseADay) {
  struct Case {
    int lifetime_days;
    int64_t lead_days;
  } cases[] = {{30, 10}, {9, 3}, {8, 2}, {7, 1}, {1, 1}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.lifetime_days);
    const std::string certificate = Certificate(test.lifetime_days);
    int64_t issued = 0;
    int64_t expires = 0;
    ASSERT_TRUE(SSL::GetIssueDate(certificate, issued, expires));
    const SessionIdentity::RenewalSchedule at_issue = SessionIdentity::ScheduleRenewal(certificate, issued);
    EXPECT_EQ(at_issue.lead_days, test.lead_days);
    // Due exactly when the lead time minus one second is left.
    const int64_t due = expires - test.lead_days * 86400 + 1;
    EXPECT_EQ(SessionIdentity::ScheduleRenewal(certificate, due - 1).remaining_seconds, 1);
    EXPECT_EQ(SessionIdentity::ScheduleRenewal(certificate, due).remaining_seconds, 0);
  }
}

TEST_F(RenewalScheduleTest, UnreadableCertificateIsDueAtOnce) {
  const SessionIdentity::RenewalSchedule schedule = SessionIdentity::ScheduleRenewal("no certificate", 1000);
  EXPECT_EQ(schedule.lead_days, 1);
  // Zero or less is what sends VerifyIdentityExpiration into its renewal branch, so the exact
  // value doesn't matter here.
  EXPECT_LE(schedule.remaining_seconds, 0);
}

}  // namespace
}  // namespace tarvo::SessionTesting
