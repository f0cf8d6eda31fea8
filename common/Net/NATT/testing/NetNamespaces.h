#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarvo::Net::NATT::Testing {

// True when the tests may create network namespaces (they run as root).
bool CanCreateNamespaces();

// Network namespaces of one test, named with a prefix of their own so that
// tests running side by side never meet, and all removed when the object
// goes, also when the test failed. Only the addresses given to them are
// used: 100.64.0.0/10 for the "public" side, 10.0.0.0/8 behind gateways.
class NetNamespaces {
 public:
  NetNamespaces();
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  // Creates the namespace `name` with its loopback up.
  bool Add(const std::string& name);
  // The system's name of the namespace.
  std::string FullName(const std::string& name) const;
  // Runs a shell command inside the namespace; true when it exits with 0.
  bool Run(const std::string& name, const std::string& command) const;
  // The standard output of a shell command inside the namespace, without
  // its last line end.
  std::string Capture(const std::string& name, const std::string& command) const;
  // Runs `function` on a thread that has entered the namespace; threads it
  // starts are in the namespace too. Waits for it. False when the
  // namespace could not be entered.
  bool RunIn(const std::string& name, const std::function<void()>& function) const;

 private:
  std::string prefix_;
  std::vector<std::string> names_;
};

// How a test gateway translates source ports.
enum class PortMapping { kKeep, kRandom };

// The topology of the NAT tests: namespace "pub" with the bridge "br0" at
// 100.64.0.1/24; per side i (1, 2) a gateway "gw<i>" with "wan" at
// 100.64.0.1<i>/24 on the bridge and "lan" at 10.<i>.0.1/24, masquerading
// out of "wan", and a host "host<i>" with "eth0" at 10.<i>.0.2/24 routed
// through it.
bool BuildNatTopology(NetNamespaces& namespaces, PortMapping side1, PortMapping side2);

// Starts Debian's miniupnpd in gateway "gw<side>" of that topology, serving
// its "lan" with UPnP and NAT-PMP as asked; it ends with the namespace.
// `folder` receives its configuration. False when it did not start.
bool StartMiniupnpd(NetNamespaces& namespaces, int side, bool upnp, bool natpmp, const std::string& folder);

}  // namespace tarvo::Net::NATT::Testing
