// A device connection between two nodes behind NAT gateways of their own,
// linked through a punched UDP hole, with a party on the path between the
// gateways that takes members off the handshakes, replays them, forges
// acknowledgements, RESET, SET-COMPRESS and parcels into the stream and
// replays sealed packets and whole datagrams. The nodes run the real
// connector (hole punching, UDT, the handshake with its MAC), their device
// connections and transports, with scripted translators standing in for the
// drivers, which count what reaches them.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"
#include "common/Net/NATT/testing/NetNamespaces.h"
#include "common/Net/Transport.h"
#include "common/Net/udt/testing/UDTRelay.h"
#include "common/PeerLink/PeerConnector.h"
#include "common/PeerLink/PeerLinkWire.h"
#include "common/PeerLink/testing/NatPair.h"
#include "common/PeerLink/testing/PeerNode.h"
#include "common/Session/DeviceConnectionsImpl.h"
#include "testing/LogCapture.h"
#include "testing/ScopedMachineRoot.h"
#include "tests/links/PathAttack.h"
#include "tolmusb/win/transport/PacketCipher.h"
#include "tolmusb/win/transport/PacketFormat.h"
#include "tolmusb/win/transport/testing/ScriptedTranslator.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Net::NATT::IPv4;
using Net::Testing::UDTRelay;
using PeerLink::Testing::PeerNode;
using PeerLink::Testing::Report;
using Testing::Bytes;
using Testing::PathAttack;
using velmora::test::LogCapture;
using Way = UDTRelay::Way;

constexpr char kConnection[] = "703";
constexpr char kKey[] = "MDEyMzQ1Njc4OWFiY2RlZg==";
// Where the party on the path faces each node: below the using node's
// gateway (100.64.0.11), which then opens the UDT connection, and above the
// sharing node's (100.64.0.12), which waits for it.
constexpr char kFacingUsing[] = "100.64.0.1";
constexpr char kFacingSharing[] = "100.64.0.200";
constexpr auto kWait = 40s;

// The session's side of one node's device connections.
class Owner : public Session::DeviceConnections::Delegate {
 public:
  Owner(std::string node_id, std::shared_ptr<Core::WorkLoop> loop) : node_id_(std::move(node_id)), loop_(loop) {}
  SessionSnapshot GetSessionSnapshot() override { return {}; }
  std::shared_ptr<Core::WorkLoop> GetWorkLoop() override { return loop_; }
  SSL::ContextPtr GetSSLContext() override { return {}; }
  std::string GetNodeId() override { return node_id_; }
  std::string GetSessionName() override { return "udp-path-test"; }
  std::shared_ptr<Settings::User> GetUser() override { return {}; }

  void DeviceConnectionWasLaunched(const std::string&, const Json::Value&, int result) override {
    Note(result == 0 ? launched : failed_launches);
  }
  void DeviceConnectionParametersUpdated(const std::string&, const Json::Value&) override { Note(updates); }
  void DeviceConnectionWasTerminated(const std::string&, const std::string&, const std::string&, const std::string&,
                                     int, int64_t) override {
    Note(terminated);
  }
  void DeviceConnectionReconnectStateChanged(const std::string&) override {}
  void DeviceConnectionWantsDisconnect(const std::string&) override {}
  bool DeviceConnectionWantsComportName(const std::string&, const std::string&, std::string&) override {
    return false;
  }
  // The test brings the new link, as the account server would have it made.
  bool DeviceConnectionWantsReconnect(const std::string&) override {
    Note(reconnects);
    return true;
  }

  bool WaitFor(const int& counter, int count) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, kWait, [&] { return counter >= count; });
  }
  int Get(const int& counter) {
    std::lock_guard hold(lock_);
    return counter;
  }

  int launched = 0, failed_launches = 0, updates = 0, terminated = 0, reconnects = 0;

 private:
  void Note(int& counter) {
    std::lock_guard hold(lock_);
    ++counter;
    changed_.notify_all();
  }
  const std::string node_id_;
  const std::shared_ptr<Core::WorkLoop> loop_;
  std::mutex lock_;
  std::condition_variable changed_;
};

// One node: its connector, and its device connections whose driver is a
// scripted translator.
struct Node {
  Node(Net::Testing::TestCA& ca, const std::string& id, long serial, bool offers)
      : peer(ca, id, serial, Limits(offers)), owner(std::make_shared<Owner>(id, loop)) {
    loop->Launch();
    source->client = translator;
    source->server = translator;
    SessionParts::DeviceConnectionsOptions options;
    options.translators = source;
    connections = std::make_shared<SessionParts::DeviceConnectionsImpl>(options);
    connections->Launch(owner);
  }
  ~Node() {
    connections->Terminate();
    loop->Terminate(true);
  }
  static PeerLink::ConnectorLimits Limits(bool offers) {
    PeerLink::ConnectorLimits limits;
    if (offers) limits.connection_offers = SessionParts::DeviceConnectionsImpl::HandshakeOffers();
    return limits;
  }

  PeerNode peer;
  std::shared_ptr<Core::WorkLoop> loop = Core::WorkLoop::Create("udp-path:owner");
  std::shared_ptr<USB::Testing::ScriptedTranslator> translator = std::make_shared<USB::Testing::ScriptedTranslator>();
  std::shared_ptr<USB::Testing::ScriptedSource> source = std::make_shared<USB::Testing::ScriptedSource>();
  std::shared_ptr<Owner> owner;
  std::shared_ptr<SessionParts::DeviceConnectionsImpl> connections;
};

// A record the driver of one side gives, told apart by `tag`.
Bytes Record(uint8_t tag) {
  Bytes record(120);
  for (size_t at = 0; at < record.size(); ++at) record[at] = static_cast<uint8_t>(tag + at * 3);
  return record;
}

Bytes Frame(uint32_t type_word, const Bytes& body) {
  Bytes bytes(USB::Packet::kHeaderBytes);
  USB::Packet::WriteHeader(bytes.data(), type_word, static_cast<uint32_t>(body.size()));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

Bytes Number(uint64_t number) {
  Bytes bytes(8);
  USB::Packet::WriteU64(bytes.data(), number);
  return bytes;
}

Net::UDTEndpoint EndpointOf(const Report& bound) {
  return {htonl(IPv4::from_string(bound.parameters["address"].asString()).to_uint()),
          static_cast<uint16_t>(bound.parameters["port"].asUInt())};
}

class UDPPathAttackTest : public ::testing::Test {
 protected:
  // The device transports log on a channel of their own.
  static void SetUpTestSuite() {
    Core::Logging::AddWriter(&LogCapture::Get(), kTransportChannel);
    Core::Logging::AddWriter(Core::Logging::GetStderrWriter(), kTransportChannel);
    Core::Logging::SetLevel(Core::Logging::kDebug, kTransportChannel);
  }
  static constexpr int kTransportChannel = 5;

  void SetUp() override {
    if (!Net::NATT::Testing::CanCreateNamespaces()) GTEST_SKIP() << "needs root, ip and nft";
    LogCapture::Get().Clear();
    ASSERT_TRUE(nat_.Build());
    ASSERT_TRUE(nat_.namespaces.Run("pub", std::string("ip addr add ") + kFacingSharing + "/24 dev br0"));
  }

  // The using node "11" behind the first gateway and the sharing node "22"
  // behind the second; `using_offers` false makes the using node one that
  // announces nothing.
  void MakeNodes(bool using_offers = true) {
    links_ = 0;
    using_ = std::make_unique<Node>(ca_, "11", 0x11, using_offers);
    sharing_ = std::make_unique<Node>(ca_, "22", 0x22, true);
    ASSERT_TRUE(using_->peer.Launch());
    ASSERT_TRUE(sharing_->peer.Launch());
  }

  // The account server's announcement of the connection to `receiver`.
  Json::Value Announcement(const Node& receiver, const std::string& phase, bool keep_device) {
    Json::Value message = PeerLink::Testing::ConnectionMessage(kConnection, using_->peer, sharing_->peer,
                                                                receiver.peer, phase);
    message["symmetric_key"] = kKey;
    message["keepdev"] = keep_device;
    message["restore"] = phase != "1";
    return message;
  }

  // Links the connection's attempt `phase` through a new relay on the path
  // that `attack` tampers with; `outcome` gets each node's report
  // ("connection" or "connection_failed"), using node first.
  void Link(const std::string& phase, bool keep_device, PathAttack& attack, Report (&outcome)[2]) {
    Node* nodes[2] = {using_.get(), sharing_.get()};
    const IPv4 hosts[2] = {PeerLink::Testing::NatPair::kHost1, PeerLink::Testing::NatPair::kHost2};
    const char* names[2] = {"host1", "host2"};
    Report bound[2];
    for (int side = 0; side < 2; ++side) {
      Node& node = *nodes[side];
      ASSERT_TRUE(node.peer.connector->RegisterConnection(kConnection, Announcement(node, phase, keep_device)));
      ASSERT_TRUE(nat_.namespaces.RunIn(names[side], [&] {
        EXPECT_TRUE(node.peer.connector->PrepareUDP2(kConnection, hosts[side], true));
      }));
      ASSERT_TRUE(node.peer.delegate.WaitFor("udp", kConnection, bound[side], kWait, links_));
    }
    ASSERT_TRUE(nat_.namespaces.RunIn("pub", [&] {
      relays_.push_back(std::make_unique<UDTRelay>(EndpointOf(bound[0]), EndpointOf(bound[1]), kFacingUsing,
                                                   kFacingSharing));
    }));
    UDTRelay& relay = *relays_.back();
    ASSERT_TRUE(relay.ok());
    relay.SetTamper(attack.TamperFor(relay));
    const Net::UDTEndpoint facing[2] = {relay.master_facing(), relay.slave_facing()};
    std::jthread sharing_side([&] {
      nat_.namespaces.RunIn(names[1], [&] {
        EXPECT_TRUE(nodes[1]->peer.connector->ConnectWithUDP(kConnection, IPv4::from_string(kFacingSharing),
                                                              facing[1].port));
      });
    });
    ASSERT_TRUE(nat_.namespaces.RunIn(names[0], [&] {
      EXPECT_TRUE(
          nodes[0]->peer.connector->ConnectWithUDP(kConnection, IPv4::from_string(kFacingUsing), facing[0].port));
    }));
    sharing_side.join();
    for (int side = 0; side < 2; ++side) {
      ASSERT_TRUE(nodes[side]->peer.delegate.WaitForAny({"connection", "connection_failed"}, kConnection,
                                                         outcome[side], kWait, links_));
    }
    ++links_;
  }

  // Registers each linked node's connection and starts its device side.
  void Start(Report (&outcome)[2]) {
    Node* nodes[2] = {using_.get(), sharing_.get()};
    for (int side = 0; side < 2; ++side) {
      if (outcome[side].kind != "connection") continue;
      Node& node = *nodes[side];
      ASSERT_TRUE(node.connections->Add(kConnection, outcome[side].parameters, outcome[side].transport));
      const int started =
          side == 0 ? node.connections->StartDeviceClient(kConnection, "1", 0, Json::Value())
                    : node.connections->StartDeviceServer(
                          kConnection, "1", std::make_shared<USB::Testing::FakeUsbDevice>("USB/VID_1234&PID_5678"), 0,
                          Json::Value());
      ASSERT_EQ(Session::DeviceConnections::kStarted, started);
      ASSERT_TRUE(node.owner->WaitFor(node.owner->launched, 1));
    }
  }

  // An attack that outlives every relay calling it.
  PathAttack& NewAttack() { return *attacks_.emplace_back(std::make_unique<PathAttack>()); }

  velmora::test::ScopedMachineRoot machine_;
  PeerLink::Testing::NatPair nat_;
  Net::Testing::TestCA ca_;
  std::unique_ptr<Node> using_;
  std::unique_ptr<Node> sharing_;
  std::vector<std::unique_ptr<PathAttack>> attacks_;
  // Destroyed before the attacks they call.
  std::vector<std::unique_ptr<UDTRelay>> relays_;
  size_t links_ = 0;
};

// The party takes members off one node's handshake or puts an earlier
// attempt's handshake in its place. Where a MAC no longer fits, the node
// that checks it refuses the link; where both the offer and the MAC are
// gone, that node takes its peer for one that announces nothing and speaks
// RC4 while its peer seals: the first packet between them ends the
// connection, and nothing reaches the sharing node's driver. A node that
// announces nothing (an older one) still links, under RC4, and records
// cross.
TEST_F(UDPPathAttackTest, AHandshakeChangedOnThePathIsRefusedAndNothingReachesADriver) {
  const auto blank = [](std::vector<std::string> members) {
    return [members](Bytes& stream) {
      for (const std::string& member : members) EXPECT_TRUE(Testing::BlankHandshakeMember(stream, member)) << member;
    };
  };
  enum class Tamper { kBlank, kEarlierAttempt, kNone };
  struct Case {
    const char* name;
    Tamper tamper;
    Way way;  // whose handshake: kToSlave is the using node's
    std::vector<std::string> members;
    bool using_offers;
    bool linked[2];  // using node, sharing node
    const char* refusal;
    bool records_cross;
  } kCases[] = {
      {"the using node's cipher offer taken off", Tamper::kBlank, Way::kToSlave, {USB::Packet::kCipherOfferMember},
       true, {true, false}, "Handshake not made with the connection's key", false},
      {"the using node's mac taken off", Tamper::kBlank, Way::kToSlave, {"mac"}, true, {true, false},
       "Handshake not made with the connection's key", false},
      // The sharing node speaks RC4, the using node seals.
      {"the using node's offer and mac taken off", Tamper::kBlank, Way::kToSlave,
       {USB::Packet::kCipherOfferMember, "mac"}, true, {true, true},
       "a sealed packet on a connection that agreed no cipher", false},
      // The using node speaks RC4, the sharing node seals.
      {"the sharing node's offer and mac taken off", Tamper::kBlank, Way::kToMaster,
       {USB::Packet::kCipherOfferMember, "mac"}, true, {true, true}, "an unencrypted packet on an encrypted connection",
       false},
      {"the using node's handshake of an earlier attempt", Tamper::kEarlierAttempt, Way::kToSlave, {}, true,
       {true, false}, "Handshake mismatch", false},
      {"a using node that announces nothing", Tamper::kNone, Way::kToSlave, {}, false, {true, true}, nullptr, true},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    MakeNodes(test.using_offers);
    PathAttack& attack = NewAttack();
    Report outcome[2];
    std::string phase = "1";
    if (test.tamper == Tamper::kEarlierAttempt) {
      PathAttack& recorder = NewAttack();
      Link(phase, false, recorder, outcome);
      if (HasFatalFailure()) return;
      for (const Report& report : outcome) {
        ASSERT_EQ("connection", report.kind);
        report.transport->Terminate();
      }
      const Bytes earlier = recorder.Recorded(test.way, PeerLink::kHandshakePacket, kWait);
      ASSERT_FALSE(earlier.empty());
      attack.RewriteHandshakes(test.way, [earlier](Bytes& stream) {
        stream.assign(earlier.begin() + Net::Testing::kUDTHeaderBytes, earlier.end());
      });
      phase = "2";
    } else if (test.tamper == Tamper::kBlank) {
      attack.RewriteHandshakes(test.way, blank(test.members));
    }
    LogCapture::Get().Clear();
    Link(phase, false, attack, outcome);
    if (HasFatalFailure()) return;
    const bool refused = !test.linked[0] || !test.linked[1];
    for (int side = 0; side < 2; ++side) {
      if (refused && test.linked[side]) {
        // The refusing node closes the link: its peer may have taken the
        // refuser's handshake before the close reached it, or not.
        const std::string& kind = outcome[side].kind;
        EXPECT_TRUE(kind == "connection" || kind == "connection_failed") << side << ": " << kind;
      } else {
        EXPECT_EQ(test.linked[side] ? "connection" : "connection_failed", outcome[side].kind) << side;
      }
    }
    if (test.linked[0] && test.linked[1]) {
      // The agreed cipher, as each node saw the other's handshake.
      Start(outcome);
      if (HasFatalFailure()) return;
      const Bytes request = Record(1), answer = Record(2);
      using_->translator->Push(request);
      if (test.records_cross) {
        ASSERT_TRUE(sharing_->translator->WaitForReceived(1, kWait));
        sharing_->translator->Push(answer);
        ASSERT_TRUE(using_->translator->WaitForReceived(1, kWait));
        EXPECT_EQ(std::vector<Bytes>{request}, sharing_->translator->Received());
        EXPECT_EQ(std::vector<Bytes>{answer}, using_->translator->Received());
        EXPECT_FALSE(outcome[0].parameters.isMember(USB::Packet::kCipherOfferMember));
        EXPECT_FALSE(outcome[1].parameters.isMember(USB::Packet::kCipherOfferMember));
      } else {
        EXPECT_TRUE(sharing_->owner->WaitFor(sharing_->owner->terminated, 1));
        EXPECT_TRUE(sharing_->translator->Received().empty()) << "a driver got what the other side sealed";
      }
    }
    if (test.refusal) {
      EXPECT_TRUE(LogCapture::Get().WaitForLine("", test.refusal, kWait)) << test.refusal;
    }
    for (const Report& report : outcome) {
      if (report.transport) report.transport->Terminate();
    }
    relays_.clear();
    using_.reset();
    sharing_.reset();
  }
}


// A kept device connection, sealed, with a party on the path that holds
// back the victim's next parcel while it forges into, or replays onto, the
// stream the victim reads. A forged packet or a replayed acknowledgement
// drops the link and nothing else: the connection goes on over a new link,
// whose resend brings the parcel the party held back, and each driver gets
// exactly the records of the other side's driver, each once. A replayed
// sealed parcel and a replayed datagram are dropped as repeats and the link
// stays.
TEST_F(UDPPathAttackTest, PacketsForgedOrReplayedOnThePathReachNoDriverAndLoseNoKeptParcel) {
  enum class Forgery { kPlain, kRecordedPacket, kRecordedDatagram };
  struct Case {
    const char* name;
    bool victim_shares;  // else the using node reads the forgery
    Forgery forgery;
    Bytes plain;            // kPlain: the packet
    uint32_t recorded_type;  // else: the first sealed packet of this type the victim got
    bool link_lost;
    const char* refusal;
  } kCases[] = {
      // The victim's held parcel is its second one, 20002.
      {"a forged plain acknowledgement of the held parcel", false, Forgery::kPlain,
       Frame(USB::Packet::kNumberedAck, Number(USB::Packet::kUsingCounterStart + 2)), 0, true, "an unencrypted packet"},
      {"a forged plain RESET", true, Forgery::kPlain, Frame(USB::Packet::kReset, {}), 0, true, "an unencrypted packet"},
      {"a forged plain SET-COMPRESS", false, Forgery::kPlain, Frame(USB::Packet::SetCompressWord(1), {}), 0, true,
       "an unencrypted packet"},
      {"a forged plain parcel of a request", true, Forgery::kPlain, [] {
         Bytes body = Number(USB::Packet::kUsingCounterStart + 3);
         const Bytes inner = Frame(USB::Packet::kRequest, Record(0xEE));
         body.insert(body.end(), inner.begin(), inner.end());
         return Frame(USB::Packet::kNumberedParcel, body);
       }(), 0, true, "an unencrypted packet"},
      {"a replayed sealed acknowledgement", false, Forgery::kRecordedPacket, {}, USB::Packet::kNumberedAck, true,
       "replayed or out of place"},
      {"a replayed sealed parcel", false, Forgery::kRecordedPacket, {}, USB::Packet::kNumberedParcel, false, nullptr},
      {"a replayed datagram of a sealed parcel", false, Forgery::kRecordedDatagram, {}, USB::Packet::kNumberedParcel,
       false, nullptr},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    MakeNodes();
    PathAttack& attack = NewAttack();
    Report outcome[2];
    Link("1", true, attack, outcome);
    if (HasFatalFailure()) return;
    ASSERT_EQ("connection", outcome[0].kind);
    ASSERT_EQ("connection", outcome[1].kind);
    EXPECT_EQ(USB::Packet::kCipherOfferValue, outcome[0].parameters[USB::Packet::kCipherOfferMember].asString());
    EXPECT_EQ(USB::Packet::kCipherOfferValue, outcome[1].parameters[USB::Packet::kCipherOfferMember].asString());
    Start(outcome);
    if (HasFatalFailure()) return;
    Node& victim = test.victim_shares ? *sharing_ : *using_;
    Node& peer = test.victim_shares ? *using_ : *sharing_;
    const Way to_victim = test.victim_shares ? Way::kToSlave : Way::kToMaster;
    const Way to_peer = test.victim_shares ? Way::kToMaster : Way::kToSlave;
    // One record each way first, acknowledged, so that sealed packets of
    // both kinds went by.
    std::vector<Bytes> to_victim_records = {Record(10)}, to_peer_records = {Record(20)};
    peer.translator->Push(to_victim_records[0]);
    victim.translator->Push(to_peer_records[0]);
    ASSERT_TRUE(victim.translator->WaitForReceived(1, kWait));
    ASSERT_TRUE(peer.translator->WaitForReceived(1, kWait));
    ASSERT_TRUE(victim.translator->WaitForReads(2, kWait));
    Bytes forged = test.plain;
    if (test.forgery != Forgery::kPlain) {
      forged = attack.Recorded(to_victim, test.recorded_type, kWait);
      ASSERT_FALSE(forged.empty());
      if (test.forgery == Forgery::kRecordedPacket) {
        forged.erase(forged.begin(), forged.begin() + Net::Testing::kUDTHeaderBytes);
      }
    }
    LogCapture::Get().Clear();
    // The victim's next parcel is kept, and held back on the path.
    attack.Hold(to_peer);
    to_peer_records.push_back(Record(21));
    victim.translator->Push(to_peer_records.back());
    ASSERT_TRUE(victim.translator->WaitForReads(3, kWait)) << "the victim sent its parcel";
    // The forgery rides in front of the peer's next parcel.
    attack.Forge(to_victim, forged, test.forgery == Forgery::kRecordedDatagram);
    to_victim_records.push_back(Record(11));
    peer.translator->Push(to_victim_records.back());
    if (test.link_lost) {
      for (Node* node : {&victim, &peer}) ASSERT_TRUE(node->owner->WaitFor(node->owner->reconnects, 1));
      Report again[2];
      Link("2", true, NewAttack(), again);
      if (HasFatalFailure()) return;
      for (int side = 0; side < 2; ++side) {
        ASSERT_EQ("connection", again[side].kind);
        Node& node = side == 0 ? *using_ : *sharing_;
        EXPECT_TRUE(node.connections->SetIoTransport(kConnection, again[side].transport, kKey));
      }
    } else {
      ASSERT_TRUE(victim.translator->WaitForReceived(2, kWait));
      attack.Release();
    }
    ASSERT_TRUE(victim.translator->WaitForReceived(to_victim_records.size(), kWait));
    ASSERT_TRUE(peer.translator->WaitForReceived(to_peer_records.size(), kWait));
    EXPECT_TRUE(attack.forged());
    // Nothing more comes: the records each driver got, each once.
    EXPECT_EQ(to_victim_records, victim.translator->Received());
    EXPECT_EQ(to_peer_records, peer.translator->Received());
    if (test.refusal) {
      EXPECT_TRUE(LogCapture::Get().Contains("", test.refusal)) << test.refusal;
    }
    EXPECT_EQ(test.link_lost, LogCapture::Get().Contains("", "dropping the link"));
    EXPECT_EQ(test.link_lost ? 1 : 0, victim.owner->Get(victim.owner->reconnects));
    EXPECT_FALSE(LogCapture::Get().Contains("", "Got RESET packet"));
    EXPECT_EQ(0, victim.owner->Get(victim.owner->updates)) << "a forged compression was taken";
    EXPECT_EQ(0, victim.owner->Get(victim.owner->terminated));
    EXPECT_EQ(0, peer.owner->Get(peer.owner->terminated));
    relays_.clear();
    using_.reset();
    sharing_.reset();
  }
}

}  // namespace
}  // namespace tarvo
