#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/Core/WorkLoop.h"

// The service's inventory of usable network interfaces: hardware address,
// addresses, first IPv4 address, default IPv4 gateway and the gateway's
// hardware address. Refreshed shortly after the system reports a change of
// interfaces or routes; every client gets the whole list after each refresh.
namespace tarvo::Net::Info {

using IPv4 = boost::asio::ip::address_v4;
using Address = boost::asio::ip::address;

inline constexpr const char* kNoMAC = "00-00-00-00-00-00";

struct Interface {
  int32_t index = 0;
  std::string name;
  std::string mac = kNoMAC;
  std::set<Address> addresses;  // IPv4 before IPv6, then by value
  IPv4 ipv4 = IPv4::any();
  IPv4 gateway = IPv4::any();
  std::string gateway_mac = kNoMAC;

  // Only `mac` and `addresses` take part in order and equality.
  bool operator<(const Interface& other) const;
  bool operator==(const Interface& other) const;
};

using Interfaces = std::set<Interface>;
// Runs on the "net:info" loop with the inventory's lock held: the set is
// valid only during the call, and the callback must not add or remove
// clients.
using Callback = std::function<void(const Interfaces& interfaces)>;

// The platform-neutral part: the loop, the debounced update and the clients.
class Common {
 public:
  Common();
  virtual ~Common();
  Common(const Common&) = delete;
  Common& operator=(const Common&) = delete;

  // Fills `interfaces`; true on success. Runs on the loop.
  virtual bool Update(Interfaces& interfaces) = 0;
  virtual void Stop() = 0;

  // Any thread. The new client gets the current list soon after, or the
  // first list once it is made. Returns its id (the first is 1).
  int AddClient(Callback callback);
  // Any thread; an unknown id is ignored. No call of that callback starts
  // after it returns.
  void RemoveClient(int id);
  // Any thread: an update no sooner than `delay_seconds` from now; later
  // calls while one is waiting push it back.
  void ScheduleUpdate(int delay_seconds);
  void Startup();
  void Shutdown();

 protected:
  // On the loop, as the update is.
  void NotifyClients();

 private:
  struct Client {
    Callback callback;
    uint64_t notified_stamp = 0;
  };

  void PostUpdateJob();
  void RunUpdate();

  std::shared_ptr<Core::WorkLoop> loop_;
  std::atomic<bool> update_pending_{false};
  std::atomic<int64_t> update_not_before_{0};
  // Counts the update requests, so that one that comes while the list is
  // being made is not lost.
  std::atomic<uint64_t> update_requests_{0};
  // Made and read on the loop only.
  Interfaces interfaces_;
  // Counts the updates (0: none yet); clients remember the one they got.
  // Guarded by lock_.
  uint64_t update_stamp_ = 0;
  // Guards clients_ and update_stamp_. Held while the clients are called,
  // so that no call of a callback starts after RemoveClient returned.
  std::mutex lock_;
  std::map<int, Client> clients_;
  std::atomic<unsigned> last_id_{0};
};

// The process-wide inventory, made and started on first use; it lives until
// the process ends.
std::shared_ptr<Common> Get();
std::shared_ptr<Common> Create();
void Launch();
int AddClient(Callback callback);
void RemoveClient(int id);
// Leaves the inventory running: sessions of a stopping daemon may still ask.
void Terminate();

}  // namespace tarvo::Net::Info
