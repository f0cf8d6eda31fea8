#include "common/Net/NATT/testing/NetNamespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace tarvo::Net::NATT::Testing {
namespace {

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

bool CanCreateNamespaces() { return geteuid() == 0 && Shell("command -v ip && command -v nft"); }

NetNamespaces::NetNamespaces() {
  static std::atomic<int> counter{0};
  prefix_ = "vt" + std::to_string(getpid()) + "x" + std::to_string(counter++) + "-";
}

NetNamespaces::~NetNamespaces() {
  // Daemons started inside die with their namespace's processes killed.
  for (const std::string& name : names_) {
    Shell("ip netns pids " + FullName(name) + " | xargs -r kill -9");
    Shell("ip netns del " + FullName(name));
  }
}

std::string NetNamespaces::FullName(const std::string& name) const { return prefix_ + name; }

bool NetNamespaces::Add(const std::string& name) {
  if (!Shell("ip netns add " + FullName(name))) return false;
  names_.push_back(name);
  return Run(name, "ip link set lo up");
}

bool NetNamespaces::Run(const std::string& name, const std::string& command) const {
  return Shell("ip netns exec " + FullName(name) + " sh -c '" + command + "'");
}

bool NetNamespaces::RunIn(const std::string& name, const std::function<void()>& function) const {
  bool entered = false;
  std::thread thread([&] {
    const int handle = open(("/run/netns/" + FullName(name)).c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) return;
    entered = setns(handle, CLONE_NEWNET) == 0;
    close(handle);
    if (entered) function();
  });
  thread.join();
  return entered;
}

bool NetNamespaces::Link(const std::string& a, const std::string& name_a, const std::string& address_a,
                         const std::string& b, const std::string& name_b, const std::string& address_b) {
  if (!Run(a, "ip link add " + name_a + " type veth peer name " + name_b + " netns " + FullName(b))) return false;
  if (!address_a.empty() && !Run(a, "ip addr add " + address_a + " dev " + name_a)) return false;
  if (!address_b.empty() && !Run(b, "ip addr add " + address_b + " dev " + name_b)) return false;
  return Run(a, "ip link set " + name_a + " up") && Run(b, "ip link set " + name_b + " up");
}

bool BuildNatTopology(NetNamespaces& namespaces, PortMapping side1, PortMapping side2) {
  if (!namespaces.Add("pub") || !namespaces.Run("pub", "ip link add br0 type bridge && ip addr add "
                                                       "100.64.0.1/24 dev br0 && ip link set br0 up")) {
    return false;
  }
  const PortMapping kinds[] = {side1, side2};
  for (int side = 1; side <= 2; ++side) {
    const std::string i = std::to_string(side);
    const std::string gateway = "gw" + i;
    const std::string host = "host" + i;
    const std::string masquerade = kinds[side - 1] == PortMapping::kKeep ? "masquerade" : "masquerade fully-random";
    if (!namespaces.Add(gateway) || !namespaces.Add(host) ||
        !namespaces.Link(gateway, "wan", "100.64.0.1" + i + "/24", "pub", "port" + i, "") ||
        !namespaces.Run("pub", "ip link set port" + i + " master br0") ||
        !namespaces.Link(gateway, "lan", "10." + i + ".0.1/24", host, "eth0", "10." + i + ".0.2/24") ||
        !namespaces.Run(host, "ip route add default via 10." + i + ".0.1") ||
        !namespaces.Run(gateway, "sysctl -qw net.ipv4.ip_forward=1") ||
        !namespaces.Run(gateway, "nft add table ip nat && nft \"add chain ip nat post { type nat hook postrouting "
                                 "priority 100; }\" && nft add rule ip nat post oifname wan " + masquerade)) {
      return false;
    }
  }
  return true;
}

}  // namespace tarvo::Net::NATT::Testing
