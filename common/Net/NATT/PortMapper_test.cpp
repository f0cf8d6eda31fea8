/*
 * Tests the mapper against scripted gateways and a clock the test moves by hand. Some tests go
 * through the whole mapper: they add a client and a gateway, wait for the worker's next sleep, and
 * then check its length, the requests the gateway saw and the reports the client got. Others call
 * ProbeManagement and UpdateMapping directly on a Gateway record to check how single answers are
 * handled. Waiting for a sleep is what makes the threaded tests steady, since the worker sends its
 * requests and reports before it sleeps.
 */
#include "common/Net/NATT/PortMapper.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <mutex>

#include "common/Net/NATT/GatewayManagement.h"
#include "common/Net/NATT/NatPmpAnswer.h"
#include "common/Net/NATT/testing/ScriptedGateway.h"
#include "testing/LogCapture.h"
#include "testing/ManualClock.h"

namespace tarvo::Net::NATT {
namespace {

using Testing::ScriptedGateway;
using velmora::test::ManualClock;

// The manual clock starts here and moves when a test advances it, so expected expiry times are
// exact sums such as kStart + 600.
constexpr int64_t kStart = 1'700'000'000;

// What a client was told.
struct Notifications {
  // The callback runs on the worker thread while the test thread reads the results.
  std::mutex lock;
  std::vector<std::pair<std::set<ExternalEndpoint>, std::string>> calls;
  // The returned function points at this object, which must therefore outlive any report the
  // worker may still make.
  PortMapper::Callback Callback() {
    return [this](const std::set<ExternalEndpoint>& endpoints, const std::string& json) {
      std::lock_guard guard(lock);
      calls.emplace_back(endpoints, json);
    };
  }
  size_t size() {
    std::lock_guard guard(lock);
    return calls.size();
  }
};

Json::Value Script(bool upnp, bool natpmp) {
  Json::Value script;
  script["upnp"] = upnp;
  script["natpmp"] = natpmp;
  return script;
}

// The one-element array the mapper is expected to write, compared as text. The keys stand in
// alphabetical order because the JSON library writes objects that way, and ext_ip is the address
// the scripted gateway reports. Tests that need several elements strip the outer brackets with
// substr(1, size - 2) and join the rest.
std::string MappingJson(const std::string& local, int port, const std::string& gateway, int ext_port,
                        int64_t expire_at) {
  return "[{\"expire_at\":" + std::to_string(expire_at) + ",\"ext_ip\":\"100.64.0.7\",\"ext_port\":" +
         std::to_string(ext_port) + ",\"gw_ip\":\"" + gateway + "\",\"local_ip\":\"" + local +
         "\",\"local_port\":" + std::to_string(port) + "}]";
}

class PortMapperTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart);
  // Declared after clock_ because members are initialised in order and this one uses the clock.
  std::unique_ptr<PortMapper> mapper_ = PortMapper::Create(clock_);
  velmora::test::LogCapture& log_ = velmora::test::LogCapture::Get();

  // The worker's `count`-th sleep (1-based) in seconds once it has begun;
  // -1 without a limit, -2 when it did not come.
  int64_t SleptSeconds(size_t count) {
    const int64_t slept = clock_->WaitForSleep(count);
    return slept < 0 ? slept : slept / 1000;
  }
};

TEST_F(PortMapperTest, MapsTheClientsPortOverUpnpAndSleepsUntilJustBeforeTheLeaseEnds) {
  ScriptedGateway gateway(Script(true, false));
  ASSERT_TRUE(gateway.ok());
  const std::string gw = gateway.address().to_string();
  Notifications told;
  mapper_->AddClient(7000, "[]", told.Callback());
  mapper_->AddGateway(IPv4::loopback(), gateway.address());
  // The new lease ends at kStart + kLeaseSeconds and the worker wakes 30 seconds before that.
  EXPECT_EQ(SleptSeconds(1), kLeaseSeconds - 30);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.calls[0].first, (std::set<ExternalEndpoint>{{IPv4::from_string("100.64.0.7"), 7000}}));
  EXPECT_EQ(told.calls[0].second, MappingJson("127.0.0.1", 7000, gw, 7000, kStart + kLeaseSeconds));
  const auto requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["NewExternalPort"], "7000");
  EXPECT_EQ(requests[0]["NewInternalPort"], "7000");
  EXPECT_EQ(requests[0]["NewInternalClient"], "127.0.0.1");
  EXPECT_EQ(requests[0]["NewProtocol"], "TCP");
  EXPECT_EQ(requests[0]["NewPortMappingDescription"], "tarvo at 127.0.0.1:7000");
  EXPECT_EQ(requests[0]["NewLeaseDuration"], "3600");

  // 30 seconds before the end the worker renews and tells the client again.
  clock_->Advance((kLeaseSeconds - 30) * 1000);
  EXPECT_EQ(SleptSeconds(2), kLeaseSeconds - 30);
  EXPECT_EQ(gateway.Requests().size(), 2u);
  ASSERT_EQ(told.size(), 2u);
  // The renewal happens at kStart + kLeaseSeconds - 30 and grants a full lease from there, which
  // gives the 2 * kLeaseSeconds - 30.
  EXPECT_EQ(told.calls[1].second, MappingJson("127.0.0.1", 7000, gw, 7000, kStart + 2 * kLeaseSeconds - 30));
}

// With UPnP switched off in the script, the same round must end in the same report and the same
// sleep, so a client cannot tell which protocol served it.
TEST_F(PortMapperTest, AGatewayWithoutUpnpIsMappedOverNatPmp) {
  ScriptedGateway gateway(Script(false, true));
  ASSERT_TRUE(gateway.ok());
  Notifications told;
  mapper_->AddClient(7000, "[]", told.Callback());
  mapper_->AddGateway(IPv4::loopback(), gateway.address());
  EXPECT_EQ(SleptSeconds(1), kLeaseSeconds - 30);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.calls[0].first, (std::set<ExternalEndpoint>{{IPv4::from_string("100.64.0.7"), 7000}}));
  EXPECT_EQ(told.calls[0].second,
            MappingJson("127.0.0.1", 7000, gateway.address().to_string(), 7000, kStart + kLeaseSeconds));
  const auto requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["kind"], "natpmp");
  EXPECT_EQ(requests[0]["public"], 0);  // the first request lets the gateway choose
}

// Works on UpdateMapping directly, without a worker. Each code in a case refuses one request, and
// the count of requests shows how the call went on: one refusal of kind 718 or 725 leads to a
// second request that succeeds, while 501 is tried four times and then given up.
TEST_F(PortMapperTest, UpnpRefusalsLeadToTheirRetries) {
  struct Case {
    const char* name;
    std::vector<int> codes;
    size_t requests;
    bool mapped;
    const char* log;
  } cases[] = {
      {"conflict", {718}, 2, true, "we've got MappingConflict error. next random port: "},
      {"permanent only", {725}, 2, true, "try to resend request without duration"},
      {"other error", {501, 501, 501, 501}, 4, false, "failed with code 501 ("},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Json::Value script = Script(true, false);
    for (int code : test.codes) script["upnp_codes"].append(code);
    ScriptedGateway gateway(script);
    ASSERT_TRUE(gateway.ok());
    Gateway record(IPv4::loopback(), gateway.address());
    ASSERT_TRUE(ProbeManagement(record));
    EXPECT_EQ(record.external_ip, IPv4::from_string("100.64.0.7"));
    Mapping mapping;
    EXPECT_EQ(UpdateMapping(record, 7000, mapping, kStart), test.mapped);
    EXPECT_TRUE(log_.Contains("UpdateMapping", test.log));
    const auto requests = gateway.Requests();
    ASSERT_EQ(requests.size(), test.requests);
    const std::string name = test.name;
    if (name == "conflict") {
      // The retry asks for the new random port, and the mapping keeps it.
      EXPECT_GE(mapping.ext_port, 10000);
      EXPECT_LT(mapping.ext_port, 50000);
      EXPECT_EQ(requests[1]["NewExternalPort"], std::to_string(mapping.ext_port));
      EXPECT_EQ(mapping.expire_at, kStart + kLeaseSeconds);
    } else if (name == "permanent only") {
      // A duration of 0 asks UPnP for a mapping without an end, and expire_at 0 records that there
      // is no lease to renew.
      EXPECT_EQ(requests[1]["NewLeaseDuration"], "0");
      EXPECT_EQ(mapping.expire_at, 0);
    } else {
      EXPECT_TRUE(log_.Contains("UpdateMapping", "after 4 retries"));
      // expire_at is 0 here as well as after a success without a lease, so the return value is
      // what tells the two apart.
      EXPECT_EQ(mapping.expire_at, 0);
    }
  }
}

// Both cases leave a mapping with expire_at 0, which would be due on each check if retry_at did
// not hold it back. The first sleep shows the delay chosen: 60 seconds after a first failure, a
// whole lease time after a success without a lease.
TEST_F(PortMapperTest, FailedAndLeaselessMappingsBackOffInsteadOfRepeating) {
  struct Case {
    const char* name;
    std::vector<int> codes;
    int64_t first_sleep;
  } cases[] = {
      {"failing gateway", {501, 501, 501, 501}, 60},
      {"no lease", {725}, kLeaseSeconds},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    clock_ = std::make_shared<ManualClock>(kStart);
    // The assignment destroys the previous mapper, which stops and joins its worker. That mapper
    // shares ownership of its own clock, so replacing clock_ first does no harm.
    mapper_ = PortMapper::Create(clock_);
    Json::Value script = Script(true, false);
    for (int code : test.codes) script["upnp_codes"].append(code);
    ScriptedGateway gateway(script);
    Notifications told;
    mapper_->AddClient(7000, "[]", told.Callback());
    mapper_->AddGateway(IPv4::loopback(), gateway.address());
    EXPECT_EQ(SleptSeconds(1), test.first_sleep);
    const size_t requests = gateway.Requests().size();
    clock_->Advance(test.first_sleep * 1000);
    // A positive value means the worker set itself a time to wake; -1 would be a sleep without
    // limit and -2 no sleep at all.
    EXPECT_GT(SleptSeconds(2), 0);
    // The scripted refusals were used up in the first round, so the round after the wait needs a
    // single request.
    EXPECT_EQ(gateway.Requests().size(), requests + 1);
  }
}

// The three replies differ in the fields set below the table: a public port other than the one
// asked for is accepted, a wrong private port is refused, and so is an answer that is cut short.
TEST_F(PortMapperTest, NatPmpTakesThePublicPortAndRefusesAnotherPrivatePort) {
  struct Case {
    const char* name;
    Json::Value reply;
    bool mapped;
    uint16_t ext_port;
  } cases[] = {
      {"public port chosen by the gateway", Json::Value(Json::objectValue), true, 0},
      {"another private port", Json::Value(Json::objectValue), false, 0},
      // The library reads a whole answer whatever arrived: the public port
      // would be whatever its buffer held before.
      {"an answer that ends before the public port", Json::Value(Json::objectValue), false, 0},
  };
  cases[0].reply["public_port"] = 41000;
  cases[0].ext_port = 41000;
  cases[1].reply["private_delta"] = 1;
  cases[2].reply["public_port"] = 41000;
  // In a NAT-PMP mapping answer the public port takes bytes 10 and 11, so ten bytes end right
  // before it.
  cases[2].reply["cut_to"] = 10;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Json::Value script = Script(false, true);
    script["natpmp_replies"].append(test.reply);
    ScriptedGateway gateway(script);
    ASSERT_TRUE(gateway.ok());
    Gateway record(IPv4::loopback(), gateway.address());
    ASSERT_TRUE(ProbeManagement(record));
    EXPECT_FALSE(record.upnp_urls);
    Mapping mapping;
    EXPECT_EQ(UpdateMapping(record, 7000, mapping, kStart), test.mapped);
    EXPECT_EQ(mapping.ext_port, test.ext_port);
    // A refused answer must leave the mapping as it was, with no port and no expiry.
    EXPECT_EQ(mapping.expire_at, test.mapped ? kStart + kLeaseSeconds : 0);
    const auto requests = gateway.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Opcode 2 is the NAT-PMP request to map a TCP port.
    EXPECT_EQ(requests[0]["opcode"], 2);
    EXPECT_EQ(requests[0]["private"], 7000);
    EXPECT_EQ(requests[0]["lifetime"], kLeaseSeconds);
  }
  // 7001 is the requested 7000 plus the private_delta of 1 in the second case.
  EXPECT_TRUE(log_.Contains("UpdateMapping", "router added mapping to port we were not asking for: 7001 (asked 7000)"));
}

// A NAT-PMP answer counts only for the request it answers: a mapping answer
// to the address request, or an address answer to a mapping request, is
// not read as one (its fields lie elsewhere).
TEST_F(PortMapperTest, NatPmpAnswersOfAnotherKindAreNotTakenForTheAnswerAskedFor) {
  {
    SCOPED_TRACE("a mapping answer alone to the address request");
    Json::Value script = Script(false, true);
    // NAT-PMP answers carry the request's opcode plus 128, so 130 answers a TCP mapping request
    // (2) and 128 the address request (0).
    script["natpmp_address_opcodes"].append(130);
    ScriptedGateway gateway(script);
    ASSERT_TRUE(gateway.ok());
    Gateway record(IPv4::loopback(), gateway.address());
    EXPECT_FALSE(ProbeManagement(record));
    EXPECT_FALSE(record.managed);
    EXPECT_EQ(record.external_ip, IPv4::any());
  }
  {
    SCOPED_TRACE("a mapping answer before the address answer");
    Json::Value script = Script(false, true);
    script["natpmp_address_opcodes"].append(130);
    // The stray 130 comes first and must be passed over, not end the wait, so that the 128 behind
    // it is still read.
    script["natpmp_address_opcodes"].append(128);
    ScriptedGateway gateway(script);
    ASSERT_TRUE(gateway.ok());
    Gateway record(IPv4::loopback(), gateway.address());
    ASSERT_TRUE(ProbeManagement(record));
    EXPECT_EQ(record.external_ip, IPv4::from_string("100.64.0.7"));
  }
  struct Case {
    const char* name;
    Json::Value reply;
    bool mapped;
    const char* log;  // a line the refusal logs, or null
  } mapping_cases[] = {
      {"an address answer before the mapping answer", Json::Value(Json::objectValue), true, nullptr},
      {"an address answer alone to a mapping request", Json::Value(Json::objectValue), false, nullptr},
      // The gateway's error answers end after the epoch: a refusal, not a
      // silence that runs into the time-out.
      {"a refusal shorter than a mapping answer", Json::Value(Json::objectValue), false,
       "GetNATPMPResponse() failed: -52: network failure"},
  };
  mapping_cases[0].reply["address_first"] = true;
  mapping_cases[1].reply["address_only"] = true;
  mapping_cases[2].reply["result"] = 3;
  // Version, opcode, result code and epoch take 1 + 1 + 2 + 4 = 8 bytes, which is all a refusal
  // needs.
  mapping_cases[2].reply["cut_to"] = 8;
  for (Case& test : mapping_cases) {
    SCOPED_TRACE(test.name);
    Json::Value script = Script(false, true);
    // Set in the refused cases too, so that an ext_port of 0 below shows the port was left alone
    // and not merely absent.
    test.reply["public_port"] = 41000;
    script["natpmp_replies"].append(test.reply);
    ScriptedGateway gateway(script);
    ASSERT_TRUE(gateway.ok());
    Gateway record(IPv4::loopback(), gateway.address());
    ASSERT_TRUE(ProbeManagement(record));
    Mapping mapping;
    EXPECT_EQ(UpdateMapping(record, 7000, mapping, kStart), test.mapped);
    EXPECT_EQ(mapping.ext_port, test.mapped ? 41000 : 0);
    if (test.log) {
      EXPECT_TRUE(log_.Contains("UpdateMapping", test.log));
    }
  }
}

// The first gateway offers both protocols but reports its UPnP connection as down. The probe must
// drop UPnP, leaving upnp_urls empty, and still count the gateway as managed through NAT-PMP.
TEST_F(PortMapperTest, AGatewayThatIsNotConnectedIsAskedOverNatPmpAndOneWithoutEitherIsNotManaged) {
  Json::Value script = Script(true, true);
  script["status"] = "Disconnected";
  ScriptedGateway natpmp_only(script);
  ScriptedGateway neither(Script(false, false));
  ASSERT_TRUE(natpmp_only.ok());
  ASSERT_TRUE(neither.ok());
  Gateway record(IPv4::loopback(), natpmp_only.address());
  EXPECT_TRUE(ProbeManagement(record));
  EXPECT_TRUE(record.managed);
  EXPECT_TRUE(record.natpmp);
  EXPECT_FALSE(record.upnp_urls);
  EXPECT_TRUE(log_.Contains("ProbeManagement", "is not in Connected state: Disconnected"));
  Gateway silent(IPv4::loopback(), neither.address());
  EXPECT_FALSE(ProbeManagement(silent));
  EXPECT_FALSE(silent.managed);
  EXPECT_FALSE(silent.natpmp);
}

// Saved text that nests deeper than the system's JSON reader allows is
// refused like any damaged text: nothing is restored, the client is added.
TEST_F(PortMapperTest, SavedMappingsNestedTooDeeplyAreIgnored) {
  Notifications told;
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const auto id = mapper_->AddClient(7000, deep, told.Callback());
  EXPECT_NE(id, 0);
  // No gateway was added, so no worker runs and there can be no report to wait for.
  EXPECT_EQ(told.size(), 0u);
}

TEST_F(PortMapperTest, SavedMappingsAreRestoredOrSkipped) {
  ScriptedGateway gateway(Script(true, false));
  const std::string gw = gateway.address().to_string();
  // The external port 7100 differs from the local 7000, so the later request shows whether the
  // restored port or the client's own was asked for.
  const std::string kept = MappingJson("127.0.0.1", 7000, gw, 7100, kStart + 600);
  // One second in the past is the nearest value that counts as expired; kStart itself would still
  // be kept.
  const std::string expired = MappingJson("127.0.0.1", 7000, gw, 7100, kStart - 1);
  const std::string other_port = MappingJson("127.0.0.1", 7001, gw, 7100, kStart + 600);
  Notifications told;
  // Three saved elements: one to keep, two to skip.
  mapper_->AddClient(7000,
                     "[" + kept.substr(1, kept.size() - 2) + "," + expired.substr(1, expired.size() - 2) + "," +
                         other_port.substr(1, other_port.size() - 2) + "]",
                     told.Callback());
  EXPECT_TRUE(log_.Contains("RestoreMappings", "Skipped expired port mapping: "));
  EXPECT_TRUE(log_.Contains("RestoreMappings", "Skipped mapping because we're listening on another port 7000"));
  mapper_->AddGateway(IPv4::loopback(), gateway.address());
  // The restored mapping holds for ten minutes: no request, one report, and
  // the worker wakes 30 seconds before it ends.
  EXPECT_EQ(SleptSeconds(1), 570);
  EXPECT_TRUE(gateway.Requests().empty());
  ASSERT_EQ(told.size(), 1u);
  // The report is built from the restored port and expiry and the addresses of the probed gateway,
  // and must match the saved element character by character.
  EXPECT_EQ(told.calls[0].second, kept);
  clock_->Advance(570 * 1000);
  EXPECT_EQ(SleptSeconds(2), kLeaseSeconds - 30);
  ASSERT_EQ(gateway.Requests().size(), 1u);
  // The renewal asks for the port the client already had, so its external endpoint stays the same.
  EXPECT_EQ(gateway.Requests()[0]["NewExternalPort"], "7100");
}

// A saved element with an address of another JSON kind is skipped like any
// other unusable one, and the elements beside it are still restored.
TEST_F(PortMapperTest, SavedMappingWithAnAddressOfAnotherKindIsSkipped) {
  ScriptedGateway gateway(Script(true, false));
  const std::string gw = gateway.address().to_string();
  const std::string kept = MappingJson("127.0.0.1", 7000, gw, 7100, kStart + 600);
  // Each damaged element names a gateway of its own, so that none of them
  // could take the kept one's place.
  const auto damaged = [](const std::string& local, const std::string& gateway_ip, const std::string& ext) {
    return "{\"expire_at\":" + std::to_string(kStart + 600) + ",\"ext_ip\":" + ext +
           ",\"ext_port\":7200,\"gw_ip\":" + gateway_ip + ",\"local_ip\":" + local + ",\"local_port\":7000}";
  };
  const std::string saved = "[" + damaged("{\"a\":1}", "\"192.0.2.1\"", "\"100.64.0.7\"") + "," +
                            damaged("\"127.0.0.1\"", "[\"192.0.2.2\"]", "\"100.64.0.7\"") + "," +
                            damaged("\"127.0.0.1\"", "\"192.0.2.3\"", "{}") + "," + kept.substr(1, kept.size() - 2) +
                            "]";
  Notifications told;
  // The exact count below must not include lines logged earlier.
  log_.Clear();
  ASSERT_NO_THROW(mapper_->AddClient(7000, saved, told.Callback()));
  EXPECT_EQ(log_.Count("Skipped mapping without usable addresses: "), 2u);
  mapper_->AddGateway(IPv4::loopback(), gateway.address());
  EXPECT_EQ(SleptSeconds(1), 570);
  EXPECT_TRUE(gateway.Requests().empty());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.calls[0].second, kept);
}

TEST_F(PortMapperTest, TheWorkerStopsWithItsLastClientAndStartsAgainForTheNext) {
  ScriptedGateway gateway(Script(true, false));
  Notifications first;
  Notifications second;
  // The id 0 stands for no client and is accepted without effect.
  mapper_->RemoveClient(0);
  const int id = mapper_->AddClient(7000, "[]", first.Callback());
  mapper_->AddGateway(IPv4::loopback(), gateway.address());
  EXPECT_EQ(SleptSeconds(1), kLeaseSeconds - 30);
  mapper_->RemoveClient(id);
  // The second removal finds nothing to erase and logs the warning checked below.
  mapper_->RemoveClient(id);
  EXPECT_TRUE(log_.Contains("RemoveClient", "was not registered"));
  // Without this wait the new client could arrive before the worker checks its list, and the old
  // thread would carry on instead of ending.
  EXPECT_TRUE(log_.WaitForLine("Worker", "Woke up. No more clients. Going down...", std::chrono::seconds(2)));
  mapper_->AddClient(7001, "[]", second.Callback());
  // The gateway is still known from before, so adding a client is enough to start a new worker.
  // The clock counts sleeps across both workers, which makes this the second.
  EXPECT_EQ(SleptSeconds(2), kLeaseSeconds - 30);
  EXPECT_EQ(second.size(), 1u);
  // The removed client got its one report from the first worker and must hear nothing from the
  // second.
  EXPECT_EQ(first.size(), 1u);
}

}  // namespace
}  // namespace tarvo::Net::NATT
