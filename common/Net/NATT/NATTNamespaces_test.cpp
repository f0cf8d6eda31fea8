// NAT traversal against real gateways: network namespaces with nftables
// masquerade, a probe server on the "public" bridge, Debian's miniupnpd.
// Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/Core/Config/Config.h"
#include "common/Net/NATT/GatewayManagement.h"
#include "common/Net/NATT/InterfaceState.h"
#include "common/Net/NATT/NetInfo.h"
#include "common/Net/NATT/SSDP.h"
#include "common/Net/NATT/UDPHolePuncherImpl.h"
#include "common/Net/NATT/testing/NetNamespaces.h"
#include "common/Net/NATT/testing/ProbeServer.h"
#include "common/Net/Tools.h"
#include "platform/iphlp/IpHelper.h"
#include "testing/LogCapture.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"
#include "platform/registry/RegistryTesting.h"

namespace tarvo::Net::NATT {
namespace {

using Testing::NetNamespaces;
using Testing::PortMapping;

const IPv4 kHost1 = IPv4::from_string("10.1.0.2");
const IPv4 kHost2 = IPv4::from_string("10.2.0.2");

// Holds the two-gateway topology and the probe server on its public side. Members are destroyed in
// reverse order, so the server goes before the namespaces, and those before the machine root.
class NATTNamespacesTest : public ::testing::Test {
 protected:
  // Chooses for each side whether its gateway keeps the source port or draws a random one. A skip
  // or failed assertion in here only leaves this helper, so every test that calls it must check
  // IsSkipped() and HasFatalFailure() before going on.
  void Build(PortMapping side1, PortMapping side2) {
    if (!Testing::CanCreateNamespaces()) GTEST_SKIP() << "needs root, ip and nft";
    ASSERT_TRUE(Testing::BuildNatTopology(namespaces_, side1, side2));
    Core::Config::SetUtf8(Tools::kServerHostValue, "100.64.0.1");
    // Decoys go to the public bridge, whatever last byte an attempt draws.
    Core::Config::SetUtf8(kDecoyAddressValue, "100.64.0.250");
    // A socket belongs to the network namespace in which it was created. The server is therefore
    // constructed inside "pub" and goes on serving there after RunIn has returned.
    ASSERT_TRUE(namespaces_.RunIn("pub", [&] {
      probe_server_ = std::make_unique<Testing::ProbeServer>(
          Testing::ProbeServer::Options{.address = IPv4::from_string("100.64.0.1"), .port = 5002});
    }));
    ASSERT_TRUE(probe_server_->ok());
  }

  velmora::test::ScopedMachineRoot machine_;
  NetNamespaces namespaces_;
  std::unique_ptr<Testing::ProbeServer> probe_server_;
  velmora::test::LogCapture& log_ = velmora::test::LogCapture::Get();
};

// What one side ended with. The socket is kNoSocket unless the punch succeeded; otherwise the test
// closes it.
struct PunchResult {
  bool created = false;
  int socket = Net::Tools::kNoSocket;
};

// One side of a punch: probe, bind, swap endpoints with the other side
// through the promises, punch.
PunchResult PunchFrom(const IPv4& local, std::promise<std::string>& mine, std::shared_future<std::string> theirs) {
  PunchResult result;
  auto puncher = UDPHolePuncher::Create(local, 0);
  if (!puncher) {
    // The empty endpoint tells the other side at once that there is no peer; without it, that side
    // would sit out its ten-second wait.
    mine.set_value("");
    return result;
  }
  result.created = true;
  IPv4 external;
  uint16_t port = 0;
  EXPECT_TRUE(puncher->Bind(external, port));
  mine.set_value(external.to_string() + ":" + std::to_string(port));
  if (theirs.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return result;
  const std::string peer = theirs.get();
  if (peer.empty()) return result;
  std::promise<int> done;
  puncher->Launch(peer.substr(0, peer.find(':')), peer.substr(peer.find(':') + 1),
                  [&](int socket, const std::string&) { done.set_value(socket); });
  // Taking the future after Launch loses nothing: the promise keeps a value that was set earlier.
  auto outcome = done.get_future();
  if (outcome.wait_for(std::chrono::seconds(10)) == std::future_status::ready) result.socket = outcome.get();
  return result;
}

TEST_F(NATTNamespacesTest, HostsBehindPortKeepingGatewaysPunchAHoleToEachOther) {
  Build(PortMapping::kKeep, PortMapping::kKeep);
  if (IsSkipped() || HasFatalFailure()) return;
  namespaces_.RunIn("host1", [&] {
    const InterfaceState& state = LocalInterfaceState(kHost1);
    EXPECT_TRUE(state.natt_possible);
    EXPECT_FALSE(state.is_public);
    EXPECT_EQ(state.external_ip, IPv4::from_string("100.64.0.11"));
  });
  std::promise<std::string> endpoint1;
  std::promise<std::string> endpoint2;
  // Shared futures let the other side read an endpoint and the test read it again at the end; a
  // plain future gives its value only once.
  std::shared_future<std::string> shared1 = endpoint1.get_future().share();
  std::shared_future<std::string> shared2 = endpoint2.get_future().share();
  PunchResult result1;
  PunchResult result2;
  // The sides must run at the same time, since each waits for the endpoint the other publishes
  // only after its own Bind.
  std::thread side2([&] { namespaces_.RunIn("host2", [&] { result2 = PunchFrom(kHost2, endpoint2, shared1); }); });
  namespaces_.RunIn("host1", [&] { result1 = PunchFrom(kHost1, endpoint1, shared2); });
  side2.join();
  EXPECT_TRUE(result1.created);
  EXPECT_TRUE(result2.created);
  // A match at position 0 makes this a prefix test: the external address is fixed, while the port
  // after the colon varies from run to run.
  EXPECT_EQ(shared1.get().rfind("100.64.0.11:", 0), 0u);
  EXPECT_EQ(shared2.get().rfind("100.64.0.12:", 0), 0u);
  EXPECT_NE(result1.socket, Net::Tools::kNoSocket);
  EXPECT_NE(result2.socket, Net::Tools::kNoSocket);
  if (result1.socket >= 0) close(result1.socket);
  if (result2.socket >= 0) close(result2.socket);
}

// Only the second gateway rewrites ports. The probe still gets its answer, so the external address
// is known, but the port differs from the local one and natt_possible stays false.
TEST_F(NATTNamespacesTest, BehindARandomPortGatewayTheVerdictSaysSoAndNoPuncherIsMade) {
  Build(PortMapping::kKeep, PortMapping::kRandom);
  if (IsSkipped() || HasFatalFailure()) return;
  namespaces_.RunIn("host2", [&] {
    const InterfaceState& state = LocalInterfaceState(kHost2);
    EXPECT_FALSE(state.natt_possible);
    EXPECT_EQ(state.external_ip, IPv4::from_string("100.64.0.12"));
    EXPECT_EQ(UDPHolePuncher::Create(kHost2, 0), nullptr);
  });
  // This line is logged only for an answered probe with a changed port, so it tells this case
  // apart from a silent server.
  EXPECT_TRUE(log_.Contains("LocalInterfaceState", "UDP NAT-Traversal from local '10.2.0.2' is impossible"));
}

TEST_F(NATTNamespacesTest, MiniupnpdIsFoundOverSsdpAndProbed) {
  Build(PortMapping::kKeep, PortMapping::kKeep);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(Testing::StartMiniupnpd(namespaces_, 1, true, true, machine_.path()));
  namespaces_.RunIn("host1", [&] {
    // miniupnpd answers after a random share of MX and may still be joining
    // its sockets on a loaded machine: a few searches leave it room.
    SSDP::Answer answer;
    bool found = false;
    // Stops at the first answer; the last argument, 2, goes to each search.
    for (int attempt = 0; attempt < 3 && !found; ++attempt) {
      found = SSDP::Search(SSDP::kInternetGatewayDevice, "10.1.0.1", SSDP::kPort, answer, 2);
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(answer.address, "10.1.0.1");
    EXPECT_NE(answer.server.find("MiniUPnPd"), std::string::npos);
    EXPECT_EQ(answer.location.rfind("http://10.1.0.1:", 0), 0u);
    // Debian's miniupnpd refuses to forward from a reserved WAN address
    // such as 100.64.0.11: its UPnP answer has no external address and its
    // NAT-PMP answer is "network failure". The gateway is then not managed.
    Gateway gateway(kHost1, IPv4::from_string("10.1.0.1"));
    // Finding the gateway over SSDP and being able to manage it are separate results. After the
    // refusal neither protocol's state may be left behind, which the null pointers below show.
    EXPECT_FALSE(ProbeManagement(gateway));
    EXPECT_FALSE(gateway.managed);
    EXPECT_FALSE(gateway.upnp_urls);
    EXPECT_FALSE(gateway.natpmp);
  });
  EXPECT_TRUE(log_.Contains("ProbeManagement", "Gateway '10.1.0.1' failed on NAT-PMP public address request with: -52"));
}

// Follows the inventory from its first list to one change: the first must hold just eth0 with its
// gateway and both hardware addresses, and adding an address must produce exactly one further
// list.
TEST_F(NATTNamespacesTest, TheInventoryListsTheGatewayWithItsMacAndReportsAChangeOnce) {
  Build(PortMapping::kKeep, PortMapping::kKeep);
  if (IsSkipped() || HasFatalFailure()) return;
  // Interfaces that must stay out: one down, one with only a link-local address.
  ASSERT_TRUE(namespaces_.Run("host1", "ip link add down0 type veth peer name down1 && ip addr add 10.7.0.1/24 dev "
                                       "down0 && ip link add ll0 type veth peer name ll1 && ip link set ll0 up && "
                                       "ip link set ll1 up"));
  // Read from the kernel on each side, so the expected values do not come from the code under
  // test.
  const std::string gateway_mac = namespaces_.Capture("gw1", "cat /sys/class/net/lan/address");
  const std::string host_mac = namespaces_.Capture("host1", "cat /sys/class/net/eth0/address");
  // The client callback may run on another thread than the test, so the lock guards the lists and
  // the condition variable wakes the waiting test.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Info::Interfaces> lists;
  std::shared_ptr<Info::Common> inventory;
  namespaces_.RunIn("host1", [&] {
    // The gateway's hardware address is learnt once something went to it.
    int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(IPv4::from_string("10.1.0.1").to_uint());
    to.sin_port = htons(9);
    // The content and port do not matter: sending to the gateway makes the kernel resolve its
    // hardware address, which fills the neighbour table.
    sendto(socket, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(socket);
    // The result is not checked here; should the entry be missing, the gateway_mac comparison
    // further down fails instead.
    velmora::test::WaitUntil(
        [] {
          std::vector<platform::iphlp::Neighbour> rows;
          platform::iphlp::GetIpNetTable2(rows);
          return !rows.empty();
        },
        std::chrono::seconds(2));
    // Created inside host1, so that it lists that host's interfaces and not those of the test's
    // own namespace.
    inventory = Info::Create();
    inventory->AddClient([&](const Info::Interfaces& interfaces) {
      std::lock_guard guard(lock);
      lists.push_back(interfaces);
      changed.notify_all();
    });
  });
  auto wait_for = [&](size_t count, int seconds) {
    // The count is tested under the lock before waiting, so a list that arrived earlier is not
    // missed.
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return lists.size() >= count; });
  };
  ASSERT_TRUE(wait_for(1, 5));
  {
    std::lock_guard guard(lock);
    // Exactly one entry means that loopback, down0 and the link-local pair were all left out.
    ASSERT_EQ(lists[0].size(), 1u);
    const Info::Interface& eth0 = *lists[0].begin();
    EXPECT_EQ(eth0.name, "eth0");
    EXPECT_EQ(eth0.index, 0);
    EXPECT_EQ(eth0.ipv4, kHost1);
    EXPECT_EQ(eth0.addresses, (std::set<Info::Address>{kHost1}));
    EXPECT_EQ(eth0.gateway, IPv4::from_string("10.1.0.1"));
    std::string expected_gateway_mac = gateway_mac;
    // The kernel writes hardware addresses with colons and the inventory with dashes: "02:00:0a"
    // becomes "02-00-0a".
    std::replace(expected_gateway_mac.begin(), expected_gateway_mac.end(), ':', '-');
    std::string expected_mac = host_mac;
    std::replace(expected_mac.begin(), expected_mac.end(), ':', '-');
    EXPECT_EQ(eth0.gateway_mac, expected_gateway_mac);
    EXPECT_EQ(eth0.mac, expected_mac);
  }
  // A second address on eth0 is the change to be reported.
  ASSERT_TRUE(namespaces_.Run("host1", "ip addr add 10.1.0.3/24 dev eth0"));
  ASSERT_TRUE(wait_for(2, 6));
  // The second list is already there; the extra time would let a repeated report of the same
  // change show up as a third.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::lock_guard guard(lock);
  EXPECT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].begin()->addresses.count(IPv4::from_string("10.1.0.3")), 1u);
  inventory->Stop();
}

// Tests that need only a namespace of their own with its loopback, where
// the fixed ports of the design (the probe port 5002, the decoy ports from
// 30000) are theirs alone.
class NATTLoopbackNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Testing::CanCreateNamespaces()) GTEST_SKIP() << "needs root, ip and nft";
    ASSERT_TRUE(namespaces_.Add("lo"));
  }
  // An assertion that fails inside `function` ends only that function, so a test with more to
  // check afterwards has to ask HasFatalFailure() itself.
  void RunInside(const std::function<void()>& function) { ASSERT_TRUE(namespaces_.RunIn("lo", function)); }

  velmora::test::ScopedMachineRoot machine_;
  NetNamespaces namespaces_;
  velmora::test::LogCapture& log_ = velmora::test::LogCapture::Get();
};

// Up to three probes: another after each unanswered probe and after each
// answer with another port, none after an answer with the same port.
TEST_F(NATTLoopbackNamespaceTest, TheVerdictProbesUntilThePortIsKeptAtMostThreeTimes) {
  struct Case {
    const char* name;
    const char* local;  // an address of its own: verdicts are kept per address
    Testing::ProbeServer::Options options;
    int requests;
    bool natt_possible;
    bool is_public;
    const char* external;
    // Counts answers with a changed port, not failed probes: "never answered" sends three requests
    // and logs no such line, while "never kept" logs three. The latter is still public, because
    // only the port differs and the address seen is the local one.
    size_t impossible_lines;
  } const kCases[] = {
      {"kept at once", "127.0.0.2", {}, 1, true, true, "127.0.0.2", 0},
      {"kept at the third probe", "127.0.0.3", {.first_answered = 3}, 3, true, true, "127.0.0.3", 0},
      {"never answered", "127.0.0.4", {.first_answered = 100}, 3, false, false, "0.0.0.0", 0},
      {"never kept", "127.0.0.5", {.port_offset = 1}, 3, false, true, "127.0.0.5", 3},
  };
  Core::Config::SetUtf8(Tools::kServerHostValue, "127.0.0.1");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const IPv4 local = IPv4::from_string(c.local);
    const std::string impossible = std::string("UDP NAT-Traversal from local '") + c.local + "' is impossible";
    RunInside([&] {
      // Each case sets only how the server misbehaves; the address and port are the same for all
      // and filled in on a copy, the table being const.
      Testing::ProbeServer::Options options = c.options;
      options.address = IPv4::loopback();
      options.port = 5002;
      Testing::ProbeServer server(options);
      ASSERT_TRUE(server.ok());
      // With first_answered = 3, probes 1 and 2 time out and the third is answered with the port
      // kept, which gives three requests and a positive verdict.
      const InterfaceState& state = LocalInterfaceState(local);
      EXPECT_EQ(server.requests(), c.requests);
      EXPECT_EQ(state.natt_possible, c.natt_possible);
      EXPECT_EQ(state.external_ip, IPv4::from_string(c.external));
      EXPECT_EQ(state.is_public, c.is_public);
      EXPECT_EQ(log_.Count(impossible), c.impossible_lines);
      // The verdict is kept: a second call sends nothing.
      EXPECT_EQ(&LocalInterfaceState(local), &state);
      EXPECT_EQ(server.requests(), c.requests);
    });
  }
}

// Attempt n sends its first datagram to the decoy, on port 30000 + n - 1;
// from the second attempt on with a random last address byte. Each attempt
// waits a second for the peer before it reads, so attempts start 1.5 s
// apart (the wait and the 500 ms read).
TEST_F(NATTLoopbackNamespaceTest, EachAttemptSendsToItsDecoyAndWaitsASecond) {
  // The last byte, 200, applies to the first attempt only; later attempts keep 127.9.9 and draw
  // their own.
  Core::Config::SetUtf8(kDecoyAddressValue, "127.9.9.200");
  struct Arrival {
    IPv4 destination;
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Arrival> arrivals(3);
  RunInside([&] {
    // One socket for each attempt, on ports 30000, 30001 and 30002, all bound before the launch so
    // that no datagram finds its port closed.
    int decoys[3];
    for (int n = 0; n < 3; ++n) {
      decoys[n] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      // Makes the kernel hand over each datagram's destination address. The sockets are bound to
      // every local address, since the drawn last byte is not known beforehand, so the binding
      // alone would not tell it.
      setsockopt(decoys[n], IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(kDecoyPort + n));
      ASSERT_EQ(bind(decoys[n], reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    // A peer that never answers: all three attempts run.
    const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer_address{};
    peer_address.sin_family = AF_INET;
    peer_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(peer_address);
    // Port 0 lets the kernel choose; getsockname then fills in the port that Launch is given.
    bind(peer, reinterpret_cast<sockaddr*>(&peer_address), sizeof(peer_address));
    getsockname(peer, reinterpret_cast<sockaddr*>(&peer_address), &length);
    auto puncher = std::make_shared<UDPHolePuncherImpl>(IPv4::loopback(), 0);
    IPv4 external;
    uint16_t port = 0;
    ASSERT_TRUE(puncher->Bind(external, port));
    std::promise<int> done;
    puncher->Launch("127.0.0.1", std::to_string(ntohs(peer_address.sin_port)),
                    [&](int socket, const std::string&) { done.set_value(socket); });
    // Attempts are read in order, each from its own port. Five seconds is well above the 1.5 s
    // between attempts.
    for (int n = 0; n < 3; ++n) {
      pollfd wait{decoys[n], POLLIN, 0};
      ASSERT_EQ(poll(&wait, 1, 5000), 1) << "attempt " << n + 1;
      uint8_t bytes[16];
      char control[CMSG_SPACE(sizeof(in_pktinfo))];
      iovec vector{bytes, sizeof(bytes)};
      msghdr message{};
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      const ssize_t received = recvmsg(decoys[n], &message, 0);
      // Taken right after the receive, so the differences below measure the spacing of the
      // attempts.
      arrivals[n].at = std::chrono::steady_clock::now();
      ASSERT_GT(received, 0);
      arrivals[n].bytes.assign(bytes, bytes + received);
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(header), sizeof(info));
          // Converted to host order, as IPv4 takes it; the checks below can then shift and mask
          // the number.
          arrivals[n].destination = IPv4(ntohl(info.ipi_addr.s_addr));
        }
      }
    }
    auto outcome = done.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The peer stayed silent through all three attempts, so the punch must report that it has no
    // socket.
    EXPECT_EQ(outcome.get(), Net::Tools::kNoSocket);
    for (int socket : decoys) close(socket);
    close(peer);
  });
  // The assertions above only left the lambda; without this check the comparisons would run on
  // arrivals that were never filled.
  if (HasFatalFailure()) return;
  EXPECT_EQ(arrivals[0].destination, IPv4::from_string("127.9.9.200"));
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n + 1);
    EXPECT_EQ(arrivals[n].bytes, (std::vector<uint8_t>{0, 0, 0, 0}));
    const uint32_t address = arrivals[n].destination.to_uint();
    EXPECT_EQ(address >> 8, IPv4::from_string("127.9.9.0").to_uint() >> 8);
    // The drawn byte lies within 1 to 254, so neither 0 nor 255 is used.
    EXPECT_GE(address & 0xFF, 1u);
    EXPECT_LE(address & 0xFF, 254u);
    if (n > 0) {
      // 100 ms below the nominal 1.5 s, to allow for jitter in when the test gets to read each
      // datagram.
      EXPECT_GE(arrivals[n].at - arrivals[n - 1].at, std::chrono::milliseconds(1400));
    }
  }
}

}  // namespace
}  // namespace tarvo::Net::NATT
