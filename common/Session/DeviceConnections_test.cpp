#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "common/Core/Semaphore.h"
#include "common/Core/WorkLoop.h"
#include "common/Net/SSLContext.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Session/DeviceConnectionsImpl.h"
#include "common/Session/testing/SessionFixture.h"
#include "testing/LogCapture.h"
#include "testing/WaitUntil.h"
#include "tolmusb/win/transport/testing/ScriptedTranslator.h"

namespace tarvo::SessionParts {
namespace {

using namespace std::chrono_literals;
using SessionTesting::FromText;
using velmora::test::LogCapture;
using velmora::test::WaitUntil;

constexpr char kOwn[] = "100";

// Holds back the ends and updates reported meanwhile; kept apart from the
// delegate, so that a test can release a report once the delegate's owner
// has let go of it.
class ReportGate {
 public:
  // Ends and updates reported from now on wait for Release.
  void Hold() {
    std::lock_guard<std::mutex> hold(lock_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    holding_ = false;
    released_.notify_all();
  }
  // A report made meanwhile waits for Release.
  bool Waiting() {
    std::lock_guard<std::mutex> hold(lock_);
    return waiting_ > 0;
  }
  void Pass() {
    std::unique_lock<std::mutex> hold(lock_);
    ++waiting_;
    released_.wait(hold, [this] { return !holding_; });
    --waiting_;
  }

 private:
  std::mutex lock_;
  std::condition_variable released_;
  bool holding_ = false;
  int waiting_ = 0;
};

// Records the reports; an end or an update may be held back at the gate, as
// a session busy elsewhere would, and is recorded once let through.
class ConnectionsDelegate : public Session::DeviceConnections::Delegate {
 public:
  ConnectionsDelegate(std::shared_ptr<Core::WorkLoop> loop, std::shared_ptr<ReportGate> gate)
      : loop_(std::move(loop)), gate_(std::move(gate)) {}
  SessionSnapshot GetSessionSnapshot() override { return {}; }
  std::shared_ptr<Core::WorkLoop> GetWorkLoop() override { return loop_; }
  SSL::ContextPtr GetSSLContext() override { return {}; }
  std::string GetNodeId() override { return kOwn; }
  std::string GetSessionName() override { return "connections-test"; }
  std::shared_ptr<Settings::User> GetUser() override { return {}; }

  void DeviceConnectionWasLaunched(const std::string& id, const Json::Value&, int result) override {
    Record("launched " + id + " " + std::to_string(result));
  }
  void DeviceConnectionParametersUpdated(const std::string& id, const Json::Value& update) override {
    RecordWhenReleased("updated " + id + " " + update["zip"].asString());
  }
  void DeviceConnectionWasTerminated(const std::string& id, const std::string& device, const std::string& server,
                                     const std::string& phase, int error, int64_t) override {
    RecordWhenReleased("terminated " + id + " " + device + " " + server + " " + phase + " " + std::to_string(error));
  }
  void DeviceConnectionReconnectStateChanged(const std::string& id) override { Record("reconnect-state " + id); }
  void DeviceConnectionWantsDisconnect(const std::string& id) override { Record("disconnect " + id); }
  bool DeviceConnectionWantsComportName(const std::string&, const std::string&, std::string&) override {
    return false;
  }
  // Counts the asks; the account server is out of reach.
  bool DeviceConnectionWantsReconnect(const std::string& id) override {
    Record("wants-reconnect " + id);
    return false;
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

 private:
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(call);
  }
  void RecordWhenReleased(const std::string& call) {
    gate_->Pass();
    Record(call);
  }
  const std::shared_ptr<Core::WorkLoop> loop_;
  const std::shared_ptr<ReportGate> gate_;
  std::mutex lock_;
  std::vector<std::string> calls_;
};

class DeviceConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Clear();
    DeviceConnectionsOptions options;
    options.translators = source_;
    options.terminate_wait_ms = terminate_wait_ms_;
    connections_ = std::make_shared<DeviceConnectionsImpl>(options);
    ASSERT_TRUE(connections_->Launch(delegate_));
  }
  // The object may go with the last end's report, on a transport's loop,
  // and a link goes on its own loops once its peer closed it (a sharing
  // side leaves the close to its peer): all of that is waited for, so that
  // none of it runs on past the test (and into the process's exit).
  void TearDown() override {
    gate_->Release();
    if (connections_) connections_->Terminate();
    for (const std::shared_ptr<IO::Transport>& peer : peers_) peer->Terminate();
    const std::weak_ptr<DeviceConnectionsImpl> gone = std::exchange(connections_, nullptr);
    EXPECT_TRUE(WaitUntil(
        [&] {
          return gone.expired() && std::all_of(links_.begin(), links_.end(),
                                               [](const std::weak_ptr<IO::Transport>& link) { return link.expired(); });
        },
        20s));
    owner_loop_->Terminate(true);
  }
  static std::shared_ptr<Core::WorkLoop> OwnerLoop() {
    auto loop = Core::WorkLoop::Create("connections-test");
    loop->Launch();
    return loop;
  }
  // A new link; its other end is kept open by the test.
  std::shared_ptr<IO::Transport> Link() {
    auto pair = Net::Testing::MakeTransportPair(context_, context_);
    peers_.push_back(pair.client);
    links_.push_back(pair.server);
    return pair.server;
  }
  Json::Value Parameters(const std::string& extra = "{}") {
    Json::Value parameters = FromText(R"({"devid": "USB/a", "nid_server": "100", "nid_client": "200",
                                          "phase": "1:tcp", "zip": "zlib"})");
    const Json::Value more = FromText(extra);
    for (const std::string& name : more.getMemberNames()) parameters[name] = more[name];
    return parameters;
  }

  uint64_t terminate_wait_ms_ = DeviceConnectionsOptions().terminate_wait_ms;
  SSL::ContextPtr context_ = SSL::CreateContextDH();
  std::shared_ptr<USB::Testing::ScriptedSource> source_ = std::make_shared<USB::Testing::ScriptedSource>();
  const std::shared_ptr<Core::WorkLoop> owner_loop_ = OwnerLoop();
  const std::shared_ptr<ReportGate> gate_ = std::make_shared<ReportGate>();
  // Allocated apart from its count, so that its memory goes with the last
  // owner (not with the last weak reference): a report that outlives it
  // then reads freed memory, which AddressSanitizer reports.
  std::shared_ptr<ConnectionsDelegate> delegate_{new ConnectionsDelegate(owner_loop_, gate_)};
  std::shared_ptr<DeviceConnectionsImpl> connections_;
  std::vector<std::shared_ptr<IO::Transport>> peers_;
  std::vector<std::weak_ptr<IO::Transport>> links_;
};

TEST_F(DeviceConnectionsTest, RegistrationKeysAndTheRecordsKept) {
  ASSERT_TRUE(connections_->Add("7", Parameters(R"({"symmetric_key": "c2VjcmV0LWtleQ=="})"), Link()));
  EXPECT_FALSE(connections_->Add("7", Parameters(R"({"devid": "USB/other"})"), Link())) << "already registered";
  Json::Value info(Json::objectValue);
  ASSERT_TRUE(connections_->GetConnectionInfo("7", info));
  EXPECT_EQ(info["devid"], "USB/a") << "the first record stays";
  EXPECT_EQ(connections_->GetConnectionPeer("7"), "200");

  // A key that is not Base64 still registers, and no part of it is logged.
  ASSERT_TRUE(connections_->Add("8", Parameters(R"({"symmetric_key": "not*base64*secret"})"), Link()));
  EXPECT_TRUE(LogCapture::Get().Contains("", "could not be Base64-decoded"));
  EXPECT_FALSE(LogCapture::Get().Contains("", "secret"));

  // What the account server reports about a connection.
  const struct {
    const char* report;
    bool kept;
    const char* info;
  } reports[] = {
      {R"({"nid_server": "100", "nid_client": "200", "devid": "USB/a", "link": "direct", "redid": "5",
           "zip": "no", "st": "shared"})",
       true, R"({"devid":"USB/a","link":"direct","nid_client":"200","nid_server":"100","st":"shared","zip":"no"})"},
      {R"({"nid_server": "100", "nid_client": "200", "devid": "USB/a", "link": "redirector", "zip": "no",
           "st": "shared"})",
       false, "null"},
      {R"({"nid_server": "100", "nid_client": "200", "devid": "USB/a", "link": "redirector", "redid": "5",
           "keepdev": "yes", "zip": "no", "st": "reconnecting"})",
       true,
       R"({"devid":"USB/a","link":"redirector","nid_client":"200","nid_server":"100","redid":"5","st":"reconnecting","zip":"no"})"},
      {R"({"nid_server": 100, "nid_client": "200", "devid": "USB/a", "link": "direct", "zip": "no", "st": "shared"})",
       false, "null"},
  };
  for (const auto& report : reports) {
    SCOPED_TRACE(report.report);
    EXPECT_EQ(connections_->SetMasterInfo("7", FromText(report.report)), report.kept);
    EXPECT_EQ(SessionTesting::FromText(report.info), connections_->GetMasterInfo("7"));
  }

  // Connections the account server never confirmed end; confirmed ones stay.
  ASSERT_TRUE(connections_->SetMasterInfo("7", FromText(R"({"nid_server": "100", "nid_client": "200",
      "devid": "USB/a", "link": "direct", "zip": "no", "st": "shared"})")));
  connections_->CancelIncomplete();
  EXPECT_TRUE(connections_->IsConnectionOpen("7"));
  EXPECT_TRUE(WaitUntil([this] { return connections_->GetConnections() == std::vector<std::string>{"7"}; }, 20s));
}

TEST_F(DeviceConnectionsTest, CompressionNamesAndStatistics) {
  EXPECT_EQ(DeviceConnectionsImpl::CompressionKind("lz4"), 2);
  EXPECT_EQ(DeviceConnectionsImpl::CompressionKind("zlib"), 1);
  EXPECT_EQ(DeviceConnectionsImpl::CompressionKind("no"), 0);
  EXPECT_EQ(DeviceConnectionsImpl::CompressionKind("brotli"), 0);
  ASSERT_TRUE(connections_->Add("7", Parameters(), Link()));
  Json::Value stats(Json::objectValue);
  ASSERT_TRUE(connections_->GetConnectionStats("7", stats));
  EXPECT_EQ(stats["kbytes_in"].asDouble(), 0.0);
  EXPECT_FALSE(stats.isMember("idle_timeout")) << "no traffic since the last query";
  Json::Value wrong(Json::arrayValue);
  EXPECT_FALSE(connections_->GetConnectionStats("7", wrong));
  EXPECT_FALSE(connections_->GetConnectionStats("9", stats));
  EXPECT_TRUE(connections_->SetCompression("7", "lz4"));
  EXPECT_FALSE(connections_->SetCompression("9", "lz4"));
}

TEST_F(DeviceConnectionsTest, StartsAndTheirCodes) {
  source_->server = std::make_shared<USB::Testing::ScriptedTranslator>();
  ASSERT_TRUE(connections_->Add("7", Parameters(), Link()));
  EXPECT_EQ(connections_->StartDeviceServer("9", "p", nullptr, 0, Json::Value()),
            Session::DeviceConnections::kNotRegistered);
  // Neither a USB device nor a serial port.
  EXPECT_EQ(connections_->StartDeviceServer("7", "p", nullptr, 0, Json::Value()),
            Session::DeviceConnections::kRefused);
  const Json::Value command = FromText(R"({"cmd": "conn_share"})");
  EXPECT_EQ(connections_->StartDeviceServer("7", "7:share", std::make_shared<USB::Testing::FakeUsbDevice>("USB/a"), 0,
                                            command),
            Session::DeviceConnections::kStarted);
  EXPECT_TRUE(WaitUntil([this] { return !delegate_->Calls().empty(); }, 20s));
  EXPECT_EQ(delegate_->Calls(), std::vector<std::string>{"launched 7 0"});
  Json::Value info(Json::objectValue);
  ASSERT_TRUE(connections_->GetConnectionInfo("7", info));
  EXPECT_EQ(info["phase"], "7:share");

  // Closing twice ends the transport once; only its end, held back here
  // until both calls are made, removes the record.
  gate_->Hold();
  EXPECT_TRUE(connections_->Close("7"));
  EXPECT_TRUE(connections_->Close("7"));
  EXPECT_FALSE(connections_->Close("9"));
  EXPECT_EQ(LogCapture::Get().Count("Termination of peer connection #7 was started."), 1u);
  gate_->Release();
  EXPECT_TRUE(WaitUntil([this] { return connections_->GetConnections().empty(); }, 20s));
  EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{"launched 7 0", "terminated 7 USB/a 100 7:share 0"}));

  connections_->Terminate();
  EXPECT_EQ(connections_->StartDeviceClient("7", "p", 0, Json::Value()), Session::DeviceConnections::kNotLaunched);
}

// A report queued on the owner loop when the connection ends (here the
// compression the session just set, with that loop busy) comes before the
// end's report, the last one, after which the connections' object may go.
TEST_F(DeviceConnectionsTest, AReportQueuedWhenTheConnectionEndsComesBeforeTheEnd) {
  ASSERT_TRUE(connections_->Add("7", Parameters(), Link()));
  auto busy = std::make_shared<Core::Semaphore>();
  ASSERT_TRUE(owner_loop_->Post([busy] { busy->Wait(); }));
  EXPECT_TRUE(connections_->SetCompression("7", "lz4"));
  EXPECT_TRUE(connections_->Close("7"));
  EXPECT_TRUE(WaitUntil([this] { return connections_->GetConnections().empty(); }, 20s));
  busy->Post();
  ASSERT_TRUE(owner_loop_->PostAndWait([] {}));
  EXPECT_FALSE(LogCapture::Get().Contains("", "Peer connection #7 was not registered"));
  const std::vector<std::string> calls = delegate_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "updated 7 lz4");
  EXPECT_EQ(calls[1].rfind("terminated 7 ", 0), 0u) << calls[1];
}

// A connection that keeps its device lives through the loss of its link:
// it waits, asks for a new link whenever told to retry, and goes on over
// the link the connector hands over.
TEST_F(DeviceConnectionsTest, AKeptConnectionWaitsForANewLinkAndTakesItUp) {
  source_->client = std::make_shared<USB::Testing::ScriptedTranslator>();
  ASSERT_TRUE(connections_->Add("7", Parameters(R"({"keepdev": true, "nid_server": "200", "nid_client": "100"})"),
                                Link()));
  ASSERT_EQ(connections_->StartDeviceClient("7", "7:add", 0, Json::Value()), Session::DeviceConnections::kStarted);
  ASSERT_TRUE(WaitUntil([this] { return !delegate_->Calls().empty(); }, 20s));
  EXPECT_TRUE(connections_->IsKeepingDevice("7"));

  peers_.back()->Terminate();
  ASSERT_TRUE(WaitUntil([this] { return connections_->IsConnectionReconnecting("7"); }, 20s));
  ASSERT_TRUE(LogCapture::Get().WaitForLine("DoReconnect", "Failed to reconnect device connection #7", 20s));
  connections_->OnKeepdevReconnectToNode("999");
  connections_->OnKeepdevReconnectToNode("200");
  connections_->OnKeepdevReconnectAgain();
  const std::vector<std::string> calls = delegate_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "wants-reconnect 7"), 3) << "the link's loss and two retries";
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reconnect-state 7"), 1);
  EXPECT_EQ(connections_->GetConnectedDevices("200").size(), 0u) << "no device record yet";
  ASSERT_TRUE(connections_->SetDeviceInfo("7", FromText(R"({"st": "onl"})")));
  const auto devices = connections_->GetConnectedDevices("200");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.at("USB/a")["conn"][0]["st"], "reconnecting");

  EXPECT_TRUE(connections_->SetIoTransport("7", Link(), ""));
  EXPECT_TRUE(WaitUntil([this] { return !connections_->IsConnectionReconnecting("7"); }, 20s));
  EXPECT_TRUE(connections_->IsConnectionOpen("7"));
  const std::vector<std::string> after = delegate_->Calls();
  EXPECT_EQ(std::count(after.begin(), after.end(), "reconnect-state 7"), 2);
  EXPECT_FALSE(connections_->SetIoTransport("8", Link(), ""));
}

// The device lists the clients get while a connection ends (its end not yet
// reported, so its record still held) no longer show the device in use.
TEST_F(DeviceConnectionsTest, AClosingConnectionNoLongerListsItsDevice) {
  ASSERT_TRUE(connections_->Add("7", Parameters(R"({"nid_server": "200"})"), Link()));
  ASSERT_TRUE(connections_->SetDeviceInfo("7", FromText(R"({"st": "onl"})")));
  ASSERT_EQ(connections_->GetConnectedDevices("200").size(), 1u);
  gate_->Hold();
  EXPECT_TRUE(connections_->Close("7"));
  EXPECT_EQ(connections_->GetConnections(), std::vector<std::string>{"7"}) << "its end is held back";
  EXPECT_TRUE(connections_->GetConnectedDevices("200").empty());
  gate_->Release();
  EXPECT_TRUE(WaitUntil([this] { return connections_->GetConnections().empty(); }, 20s));
}

// The account server's record of a connection is replaced on the session
// loop while a device list is built on another thread (a broadcast that a
// connection's end makes on its transport's loop): the list reads each
// record as a whole, never one being replaced.
TEST_F(DeviceConnectionsTest, AMasterRecordReplacedWhileADeviceListIsBuiltIsReadWhole) {
  ASSERT_TRUE(connections_->Add("7", Parameters(), Link()));
  ASSERT_TRUE(connections_->SetDeviceInfo("7", FromText(R"({"st": "onl"})")));
  const Json::Value records[] = {
      FromText(R"({"nid_server": "100", "nid_client": "200", "devid": "USB/a", "link": "direct", "zip": "no",
                   "st": "shared"})"),
      FromText(R"({"nid_server": "100", "nid_client": "200", "devid": "USB/a", "link": "redirector", "redid": "5",
                   "zip": "lz4", "st": "reconnecting"})")};
  ASSERT_TRUE(connections_->SetMasterInfo("7", records[1]));
  constexpr int kReplacements = 20000;
  std::atomic<bool> replacing{true};
  std::thread session_loop([&] {
    for (int round = 0; round < kReplacements; ++round) connections_->SetMasterInfo("7", records[round % 2]);
    replacing = false;
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  size_t lists = 0;
  while (replacing && std::chrono::steady_clock::now() < deadline) {
    const auto devices = connections_->GetConnectedDevices("100");
    const auto device = devices.find("USB/a");
    if (device == devices.end()) {
      ADD_FAILURE() << "the device is missing from the list";
      break;
    }
    const std::string link = device->second["conn"][0]["link"].asString();
    EXPECT_TRUE(link == "direct" || link == "redirector") << link;
    ++lists;
  }
  session_loop.join();
  EXPECT_GT(lists, 0u);
}

TEST_F(DeviceConnectionsTest, ParametersChangedByTheTransportWhileAClientReadsThemAreReadWhole) {
  ASSERT_TRUE(connections_->Add("7", Parameters(), Link()));
  const Json::Value zips[] = {FromText(R"({"zip": "lz4"})"), FromText(R"({"zip": "no"})")};
  constexpr int kChanges = 20000;
  std::atomic<bool> changing{true};
  // The transport's own loop reports each change of compression.
  std::thread transport_loop([&] {
    for (int round = 0; round < kChanges; ++round) connections_->UTUpdated(7, zips[round % 2]);
    changing = false;
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  size_t reads = 0;
  while (changing && std::chrono::steady_clock::now() < deadline) {
    Json::Value info;
    ASSERT_TRUE(connections_->GetConnectionInfo("7", info));
    const std::string zip = info["zip"].asString();
    EXPECT_TRUE(zip == Parameters()["zip"].asString() || zip == "lz4" || zip == "no") << zip;
    ++reads;
  }
  transport_loop.join();
  EXPECT_GT(reads, 0u);
}

// A bound short enough to give up on within a test; the other tests keep
// the service's, as a busy machine may take seconds to end a connection.
class DeviceConnectionsBoundTest : public DeviceConnectionsTest {
 protected:
  DeviceConnectionsBoundTest() { terminate_wait_ms_ = 500; }
};

// A connection whose end is never reported in time does not hold the
// session's shutdown: Terminate gives up after its bound.
TEST_F(DeviceConnectionsBoundTest, TerminateWaitsWithABound) {
  ASSERT_TRUE(connections_->Add("7", Parameters(), Link()));
  gate_->Hold();
  const auto started = std::chrono::steady_clock::now();
  connections_->Terminate();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(LogCapture::Get().Contains("Terminate", "did not terminate in time"));
  gate_->Release();
  EXPECT_TRUE(WaitUntil([this] { return connections_->GetConnections().empty(); }, 20s));
}

// A report that Terminate gave up waiting for (here an update the session
// is slow to take) may go on once the owner has let go of the connections'
// object: the report keeps the object until it is done, the object goes
// with it, and the connection's end, which waited for that report, then has
// nobody left to tell; the transport goes with its link once that end is done.
TEST_F(DeviceConnectionsBoundTest, AReportAfterTheOwnerLetGoKeepsTheObjectUntilItIsDone) {
  std::shared_ptr<IO::Transport> link = Link();
  const std::weak_ptr<IO::Transport> link_held = link;
  ASSERT_TRUE(connections_->Add("7", Parameters(), std::move(link)));
  gate_->Hold();
  EXPECT_TRUE(connections_->SetCompression("7", "lz4"));
  ASSERT_TRUE(WaitUntil([this] { return gate_->Waiting(); }, 20s));
  connections_->Terminate();
  ASSERT_TRUE(LogCapture::Get().Contains("Terminate", "did not terminate in time"));
  const std::weak_ptr<DeviceConnectionsImpl> gone = connections_;
  connections_.reset();
  EXPECT_FALSE(gone.expired()) << "the report under way holds it";
  gate_->Release();
  EXPECT_TRUE(WaitUntil([&gone] { return gone.expired(); }, 20s));
  EXPECT_TRUE(WaitUntil([&link_held] { return link_held.expired(); }, 20s));
  EXPECT_EQ(delegate_->Calls(), std::vector<std::string>{"updated 7 lz4"});
}

// The delegate is the session, which its owner may destroy once the stop
// returns, and the stop's bound may give up on a report inside it (here a
// connection's end, on its transport's own loop, that the session is slow
// to take): that report keeps its delegate until it is done.
TEST_F(DeviceConnectionsBoundTest, AReportPastTheStopKeepsItsDelegateUntilDone) {
  ASSERT_TRUE(connections_->Add("7", Parameters(), Link()));
  gate_->Hold();
  ASSERT_TRUE(connections_->Close("7"));
  ASSERT_TRUE(WaitUntil([this] { return gate_->Waiting(); }, 20s));
  connections_->Terminate();
  ASSERT_TRUE(LogCapture::Get().Contains("Terminate", "did not terminate in time"));
  const std::weak_ptr<ConnectionsDelegate> delegate_held = std::exchange(delegate_, nullptr);
  const std::weak_ptr<DeviceConnectionsImpl> connections_held = std::exchange(connections_, nullptr);
  EXPECT_FALSE(delegate_held.expired()) << "the end under way holds it";
  gate_->Release();
  EXPECT_TRUE(WaitUntil([&] { return delegate_held.expired() && connections_held.expired(); }, 20s));
}

// Without a Terminate the last reference may go with a connection's end on
// that transport's own loop while another connection is still open: the
// object goes there and ends the other one on its way.
TEST_F(DeviceConnectionsTest, AnObjectThatGoesOnATransportsLoopEndsTheConnectionsStillOpen) {
  std::shared_ptr<IO::Transport> first = Link();
  std::shared_ptr<IO::Transport> second = Link();
  const std::weak_ptr<IO::Transport> first_held = first;
  const std::weak_ptr<IO::Transport> second_held = second;
  ASSERT_TRUE(connections_->Add("7", Parameters(), std::move(first)));
  ASSERT_TRUE(connections_->Add("8", Parameters(), std::move(second)));
  gate_->Hold();
  ASSERT_TRUE(connections_->Close("7"));
  ASSERT_TRUE(WaitUntil([this] { return gate_->Waiting(); }, 20s));
  const std::weak_ptr<DeviceConnectionsImpl> gone = connections_;
  connections_.reset();
  EXPECT_FALSE(gone.expired()) << "the end under way holds it";
  gate_->Release();
  EXPECT_TRUE(WaitUntil([&gone] { return gone.expired(); }, 20s));
  EXPECT_TRUE(WaitUntil([&] { return first_held.expired() && second_held.expired(); }, 20s));
  EXPECT_EQ(delegate_->Calls(), std::vector<std::string>{"terminated 7 USB/a 100 1:tcp 0"});
}

}  // namespace
}  // namespace tarvo::SessionParts
