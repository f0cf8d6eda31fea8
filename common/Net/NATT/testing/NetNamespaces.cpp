/*
 * Builds throwaway networks for NAT tests by composing shell commands for ip, nft and miniupnpd.
 * An object's prefix turns short names such as "gw1" into system-wide ones, and its list of added
 * names tells the destructor what to remove. BuildNatTopology comes first; StartMiniupnpd then
 * runs the daemon in a gateway it made. RunIn brings C++ code into a namespace, where Run and
 * Capture bring shell commands.
 */
#include "common/Net/NATT/testing/NetNamespaces.h"
#include "testing/WaitUntil.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tarvo::Net::NATT::Testing {
namespace {

// Standard error stays visible: it says why a set-up step failed.
bool Shell(const std::string& command) { return std::system((command + " >/dev/null").c_str()) == 0; }

}  // namespace

// Shell's own redirection covers just the last command of the list, so the first one silences
// itself. Without root no shell is started.
bool CanCreateNamespaces() { return geteuid() == 0 && Shell("command -v ip >/dev/null && command -v nft"); }

NetNamespaces::NetNamespaces() {
  static std::atomic<int> counter{0};
  // The process id separates test processes and the counter separates objects within one: the
  // second object of process 4242 gets "vt4242x1-", and its "gw1" becomes "vt4242x1-gw1".
  prefix_ = "vt" + std::to_string(getpid()) + "x" + std::to_string(counter++) + "-";
}

NetNamespaces::~NetNamespaces() {
  // Daemons started inside die with their namespace's processes killed.
  for (const std::string& name : names_) {
    // Killing comes before deleting, because a namespace lives on without its name while a process
    // is still in it. When there are no processes, xargs -r runs no kill.
    Shell("ip netns pids " + FullName(name) + " 2>/dev/null | xargs -r kill -9");
    Shell("ip netns del " + FullName(name));
  }
}

std::string NetNamespaces::FullName(const std::string& name) const { return prefix_ + name; }

bool NetNamespaces::Add(const std::string& name) {
  if (!Shell("ip netns add " + FullName(name))) return false;
  // Recorded before the loopback step, so that the destructor removes the namespace even when that
  // step fails.
  names_.push_back(name);
  return Shell("ip -n " + FullName(name) + " link set lo up");
}

bool NetNamespaces::Run(const std::string& name, const std::string& command) const {
  // The command goes between single quotes, so it must contain none itself; variables in it are
  // expanded by the inner shell.
  return Shell("ip netns exec " + FullName(name) + " sh -c '" + command + "'");
}

std::string NetNamespaces::Capture(const std::string& name, const std::string& command) const {
  std::string output;
  FILE* pipe = popen(("ip netns exec " + FullName(name) + " sh -c '" + command + "' 2>/dev/null").c_str(), "r");
  if (!pipe) return output;
  char buffer[256];
  for (size_t length; (length = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, length);
  pclose(pipe);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

bool NetNamespaces::RunIn(const std::string& name, const std::function<void()>& function) const {
  bool entered = false;
  // setns with CLONE_NEWNET moves just the calling thread, so a short-lived one enters and the
  // caller stays where it was. The join also makes `entered` readable without a lock.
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

bool BuildNatTopology(NetNamespaces& namespaces, PortMapping side1, PortMapping side2) {
  // One shell runs the whole set-up: a process per step is what costs.
  const std::string pub = namespaces.FullName("pub");
  std::string script = "ip -n " + pub + " link add br0 type bridge && ip -n " + pub +
                       " addr add 100.64.0.1/24 dev br0 && ip -n " + pub + " link set br0 up";
  if (!namespaces.Add("pub")) return false;
  const PortMapping kinds[] = {side1, side2};
  for (int side = 1; side <= 2; ++side) {
    const std::string i = std::to_string(side);
    const std::string gateway = namespaces.FullName("gw" + i);
    const std::string host = namespaces.FullName("host" + i);
    if (!namespaces.Add("gw" + i) || !namespaces.Add("host" + i)) return false;
    // Plain masquerade keeps the host's source port when it is free; "fully-random" draws another
    // one.
    const std::string masquerade = kinds[side - 1] == PortMapping::kKeep ? "masquerade" : "masquerade fully-random";
    script += " && ip -n " + gateway + " link add wan type veth peer name port" + i + " netns " + pub +
              " && ip -n " + gateway + " addr add 100.64.0.1" + i + "/24 dev wan && ip -n " + gateway +
              " link set wan up && ip -n " + pub + " link set port" + i + " master br0 up" +
              " && ip -n " + gateway + " link add lan type veth peer name eth0 netns " + host +
              " && ip -n " + gateway + " addr add 10." + i + ".0.1/24 dev lan && ip -n " + gateway +
              " link set lan up && ip -n " + host + " addr add 10." + i + ".0.2/24 dev eth0 && ip -n " + host +
              " link set eth0 up && ip -n " + host + " route add default via 10." + i + ".0.1" +
              " && ip netns exec " + gateway + " sysctl -qw net.ipv4.ip_forward=1" +
              " && printf '%s\\n' 'table ip nat { chain post { type nat hook postrouting priority 100; oifname wan " +
              masquerade + "; }; }'" +
              // Like a home router, the gateway drops what nobody inside
              // asked for; otherwise an early datagram from the peer would
              // claim the port the host's own flow is about to be mapped to.
              " 'table inet filter { chain input { type filter hook input priority 0; iifname wan ct state new drop; }; "
              "}' | ip netns exec " + gateway + " nft -f -";
  }
  return Shell(script);
}

bool StartMiniupnpd(NetNamespaces& namespaces, int side, bool upnp, bool natpmp, const std::string& folder) {
  const std::string gateway = "gw" + std::to_string(side);
  const std::string config = folder + "/miniupnpd-" + gateway + ".conf";
  const std::string pid_file = folder + "/miniupnpd-" + gateway + ".pid";
  {
    // The inner scope closes the file, so the configuration is on disk before the daemon reads it.
    std::ofstream file(config);
    file << "ext_ifname=wan\nlistening_ip=lan\nhttp_port=0\n"
         << "enable_upnp=" << (upnp ? "yes" : "no") << "\nenable_natpmp=" << (natpmp ? "yes" : "no") << "\n"
         << "secure_mode=yes\nsystem_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-00000000000" << side << "\n"
         << "allow 1024-65535 10.0.0.0/8 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
  }
  if (!namespaces.Run(gateway, "miniupnpd -f " + config + " -P " + pid_file)) return false;
  // It daemonises before it listens; the pid file comes after its sockets.
  return velmora::test::WaitUntil([&] { return std::filesystem::exists(pid_file); }, std::chrono::seconds(2));
}

}  // namespace tarvo::Net::NATT::Testing
