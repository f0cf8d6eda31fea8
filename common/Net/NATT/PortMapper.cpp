/*
 * Keeps a table of clients and a table of probed gateways, and runs one worker thread that maps
 * the clients' ports on the managed gateways. Registering a client or naming a gateway ends in
 * LaunchWorker, which starts the thread once both tables give it something to do. The worker
 * loops: WorkerHasWork looks for a due pair, DoWork makes the gateway requests, DoNotifyClients
 * reports, then it sleeps until the nearest renewal or retry, or until a signal. client_lock_
 * guards the clients and the decision to start or end the worker; gateway_lock_ guards the
 * gateways.
 */
#include "common/Net/NATT/PortMapper.h"

#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/Net/NATT/GatewayManagement.h"

namespace tarvo::Net::NATT {
namespace {

using GatewayKey = std::pair<IPv4, IPv4>;  // (local address, gateway address)

// A mapping due within this many seconds is renewed now; a later one wakes
// the worker this long before its expiry.
constexpr int64_t kRenewWithin = 60;
// Must stay below kRenewWithin: a worker woken 30 seconds before the end finds 30 < 60 and renews.
// With equal values it would wake, find the mapping not yet due and spin until the clock moved on.
constexpr int64_t kWakeBefore = 30;
// Back-off after failed requests: one minute, doubling up to the lease.
constexpr int64_t kFirstRetryDelay = 60;
// The worker's passes per wake-up are few; more means a gateway flaps.
constexpr int kPassesPerWake = 8;

struct Client {
  PortMapper::Callback callback;
  uint16_t port = 0;
  // Keyed by both addresses, so one gateway seen from two local addresses gives two mappings.
  std::map<GatewayKey, Mapping> mappings;
  // Starts true so that a client whose restored mappings need no request is still told about them
  // once.
  bool notify_pending = true;
};

// Gives 0 for a missing member or one that is no int64, so a saved mapping without a usable
// expire_at counts as expired. The element must be an object: looking up a name in a number or a
// string is an error in the JSON library.
int64_t MemberInt64(const Json::Value& element, const char* name) {
  const Json::Value& member = element[name];
  return member.isInt64() ? member.asInt64() : 0;
}

// Empty for a member that is no text: the record comes from the user's
// saved settings, and one damaged element must not end the session's start.
std::string MemberText(const Json::Value& element, const char* name) {
  const Json::Value& member = element[name];
  return member.isString() ? member.asString() : std::string();
}

class PortMapperImpl : public PortMapper {
 public:
  explicit PortMapperImpl(std::shared_ptr<Core::Clock> clock) : clock_(std::move(clock)) {}
  ~PortMapperImpl() override;

  int AddClient(uint16_t port, const std::string& saved_mappings, Callback callback) override;
  void RemoveClient(int id) override;
  void AddGateway(const IPv4& local_ip, const IPv4& gateway_ip) override;
  void LaunchWorker() override;

 private:
  void RestoreMappings(Client& client, const std::string& saved);
  bool HasManagedGateway();
  bool WorkerHasWork(int64_t& next_wake);
  bool DoWork();
  void DoNotifyClients();
  bool AnyNotifyPending();
  void Worker();

  const std::shared_ptr<Core::Clock> clock_;
  std::atomic<int> last_id_{0};

  std::mutex client_lock_;  // taken before gateway_lock_ when both are held
  std::map<int, Client> clients_;
  bool terminating_ = false;

  std::mutex gateway_lock_;
  std::map<GatewayKey, std::unique_ptr<Gateway>> gateways_;

  // Set by the worker thread and cleared by it under client_lock_, the lock LaunchWorker holds
  // while reading it.
  std::atomic<bool> running_{false};
  Core::Semaphore started_;
  Core::Semaphore wake_;
  std::thread worker_;
};

// The flag is set under the lock and before the signal, so the woken worker sees it and leaves its
// loop. The join has to come after the lock is released, because the worker takes client_lock_ on
// its way out and would otherwise block for good.
PortMapperImpl::~PortMapperImpl() {
  {
    std::lock_guard guard(client_lock_);
    terminating_ = true;
    clients_.clear();
  }
  wake_.Post();
  if (worker_.joinable()) worker_.join();
}

int PortMapperImpl::AddClient(uint16_t port, const std::string& saved_mappings, Callback callback) {
  TARVO_LOGGER(logger);
  // Counting up before use makes the first id 1 and leaves 0 free to mean "no client" in
  // RemoveClient.
  const int id = ++last_id_;
  {
    std::lock_guard guard(client_lock_);
    Client& client = clients_[id];
    client.callback = std::move(callback);
    // The port has to be in place before the restore, which compares each saved local_port with
    // it.
    client.port = port;
    RestoreMappings(client, saved_mappings);
  }
  logger.Debug("Registered client #%d", id);
  // Called outside the block above because it takes client_lock_ itself, and a std::mutex cannot
  // be locked twice by one thread.
  LaunchWorker();
  return id;
}

// Fills client.mappings from the saved array, dropping elements one by one so that a bad one does
// not cost the others. Runs with client_lock_ held by AddClient. The gateways need not be known
// yet; a mapping waits under its key until AddGateway names the same pair of addresses.
void PortMapperImpl::RestoreMappings(Client& client, const std::string& saved) {
  TARVO_LOGGER(logger);
  Json::Value elements;
  // Text of two characters or fewer, such as "[]", holds no mapping and is not parsed.
  if (saved.size() <= 2 || Core::JsonText::Read(saved, elements) != Core::JsonText::ReadResult::kRead || !elements.isArray()) return;
  const int64_t now = clock_->Now();
  for (const Json::Value& element : elements) {
    if (!element.isObject()) continue;
    const std::string text = Core::JsonText::WriteCompact(element);
    const int64_t expire_at = MemberInt64(element, "expire_at");
    // A mapping that ends exactly now is kept and falls due on the worker's next check. One saved
    // with expire_at 0, as a mapping without a lease is, gets dropped here and its port is
    // requested afresh.
    if (expire_at < now) {
      logger.Warning("Skipped expired port mapping: %s", text.c_str());
      continue;
    }
    if (static_cast<uint16_t>(MemberInt64(element, "local_port")) != client.port) {
      logger.Warning("Skipped mapping because we're listening on another port %d: %s", client.port, text.c_str());
      continue;
    }
    boost::system::error_code local_error;
    boost::system::error_code gateway_error;
    const IPv4 local = boost::asio::ip::make_address_v4(MemberText(element, "local_ip"), local_error);
    const IPv4 gateway = boost::asio::ip::make_address_v4(MemberText(element, "gw_ip"), gateway_error);
    if (local_error || gateway_error) {
      logger.Warning("Skipped mapping without usable addresses: %s", text.c_str());
      continue;
    }
    const GatewayKey key{local, gateway};
    // The first element for a pair of addresses wins; a later duplicate does not overwrite it.
    if (client.mappings.count(key)) {
      logger.Warning("Skipped mapping because we're already have mapping on that gateway: %s", text.c_str());
      continue;
    }
    Mapping& mapping = client.mappings[key];
    mapping.ext_port = static_cast<uint16_t>(MemberInt64(element, "ext_port"));
    mapping.expire_at = expire_at;
    // The saved ext_ip goes no further than this log line. Reports take the external address from
    // the probed gateway, so a damaged ext_ip does not spoil an otherwise good element.
    logger.Debug("Restored external endpoint '%s:%d'", MemberText(element, "ext_ip").c_str(), mapping.ext_port);
  }
}

void PortMapperImpl::RemoveClient(int id) {
  TARVO_LOGGER(logger);
  if (id == 0) return;
  std::lock_guard guard(client_lock_);
  // The signal is sent just when something was erased. The woken worker ends if that was the last
  // client and otherwise checks the remaining ones.
  if (clients_.erase(id)) {
    logger.Debug("Unregistered client #%d; knocking to Worker...", id);
    wake_.Post();
  } else {
    logger.Warning("Client #%d was not registered", id);
  }
}

void PortMapperImpl::AddGateway(const IPv4& local_ip, const IPv4& gateway_ip) {
  TARVO_LOGGER(logger);
  const std::string gateway_text = gateway_ip.to_string();
  {
    // Held throughout the probe, so a second caller naming the same pair waits and then finds it
    // known instead of probing again. The worker's checks wait as well.
    std::lock_guard guard(gateway_lock_);
    const GatewayKey key{local_ip, gateway_ip};
    if (gateways_.count(key)) {
      logger.Debug("We already know about gateway '%s'", gateway_text.c_str());
      return;
    }
    logger.Debug("Probing management of gateway '%s'", gateway_text.c_str());
    auto gateway = std::make_unique<Gateway>(local_ip, gateway_ip);
    ProbeManagement(*gateway);
    logger.Debug("Gateway '%s' visible from '%s' is %s.", gateway_text.c_str(), local_ip.to_string().c_str(),
                 gateway->managed ? "Managed" : "not Managed");
    // Gateways that are not managed are stored too, which spares them another probe; the worker
    // skips them.
    gateways_[key] = std::move(gateway);
  }
  // gateway_lock_ must be free by now: LaunchWorker takes client_lock_ and then gateway_lock_, and
  // holding the second one here would deadlock.
  LaunchWorker();
}

bool PortMapperImpl::HasManagedGateway() {
  std::lock_guard guard(gateway_lock_);
  return std::any_of(gateways_.begin(), gateways_.end(), [](const auto& entry) { return entry.second->managed; });
}

// Does nothing unless the worker is down, the mapper is not ending, and there is both a client and
// a managed gateway. That lets AddClient and AddGateway call it in either order; the later of the
// two starts the thread.
void PortMapperImpl::LaunchWorker() {
  TARVO_LOGGER(logger);
  std::lock_guard guard(client_lock_);
  if (running_ || terminating_ || clients_.empty() || !HasManagedGateway()) return;
  logger.Debug("Launching Worker thread...");
  // An earlier worker cleared `running_` under this lock and then only
  // returns, so joining it here is short.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this] { Worker(); });
  // Waits with client_lock_ held until the thread has set running_, so the next caller cannot
  // start a second one. This works because Worker posts started_ before it first takes
  // client_lock_; the other order would deadlock.
  started_.Wait();
  logger.Debug("Worker thread was launched.");
}

// Returns true at the first due pair, when next_wake may cover just the pairs seen so far and must
// not be used. On false, next_wake is the earliest time a pair needs attention, or 0 when none
// does.
bool PortMapperImpl::WorkerHasWork(int64_t& next_wake) {
  TARVO_LOGGER(logger);
  std::lock_guard clients_guard(client_lock_);
  std::lock_guard gateways_guard(gateway_lock_);
  logger.Debug("Looking for work to do by worker...");
  const int64_t now = clock_->Now();
  next_wake = 0;
  auto want_wake = [&](int64_t at) { next_wake = next_wake == 0 ? at : std::min(next_wake, at); };
  for (const auto& [key, gateway] : gateways_) {
    if (!gateway->managed) continue;
    const std::string gateway_text = gateway->gateway_ip.to_string();
    for (const auto& [id, client] : clients_) {
      logger.Debug("Checking Client #%d against gateway '%s' at local '%s' with external '%s'...", id,
                   gateway_text.c_str(), gateway->local_ip.to_string().c_str(),
                   gateway->external_ip.to_string().c_str());
      const auto found = client.mappings.find(key);
      if (found == client.mappings.end()) {
        logger.Debug("We've found not mapped port: %d", client.port);
        logger.Debug("There is some work for Worker");
        return true;
      }
      const Mapping& mapping = found->second;
      // Failed requests and lease-less mappings wait for their turn instead
      // of being asked for again on every pass.
      if (mapping.retry_at > now) {
        want_wake(mapping.retry_at);
        continue;
      }
      // For a mapping that ends at 5000: at 4900 there are 100 seconds left, so the wake is set
      // for 4970; at 4970 the 30 left are under kRenewWithin and the mapping is due.
      const int64_t remaining = mapping.expire_at - now;
      if (remaining >= kRenewWithin) {
        want_wake(mapping.expire_at - kWakeBefore);
        continue;
      }
      if (remaining > 0) {
        logger.Debug("We've found mapping to be expired in %ld seconds: %d -> %d", static_cast<long>(remaining),
                     mapping.ext_port, client.port);
      } else {
        logger.Debug("We've found expired mapping: %d -> %d", mapping.ext_port, client.port);
      }
      logger.Debug("There is some work for Worker");
      return true;
    }
  }
  if (next_wake != 0) {
    logger.Debug("There will be some work in %lld seconds", static_cast<long long>(next_wake - now));
  } else {
    logger.Debug("No more work for Worker");
  }
  return false;
}

// Sends a request for every client on every managed gateway, not just for the pair found due, and
// tells whether one succeeded. Both locks are held during the gateway exchanges, so calls from
// other threads wait for them.
bool PortMapperImpl::DoWork() {
  TARVO_LOGGER(logger);
  std::lock_guard clients_guard(client_lock_);
  std::lock_guard gateways_guard(gateway_lock_);
  bool changed = false;
  for (const auto& [key, gateway] : gateways_) {
    if (!gateway->managed) continue;
    const std::string gateway_text = gateway->gateway_ip.to_string();
    for (auto& [id, client] : clients_) {
      auto found = client.mappings.find(key);
      if (found == client.mappings.end()) {
        // The record is made before the request so that a failure has somewhere to keep its
        // retry_at. Without it the pair would look unmapped and be due again at once.
        found = client.mappings.emplace(key, Mapping{}).first;
        logger.Debug("Created new client #%d mapping record of port %d via gateway '%s'", id, client.port,
                     gateway_text.c_str());
      }
      Mapping& mapping = found->second;
      logger.Info("Updating client #%d maping of port %u using gateway '%s'", id, client.port, gateway_text.c_str());
      const int64_t now = clock_->Now();
      if (UpdateMapping(*gateway, client.port, mapping, now)) {
        logger.Debug("External port mapped");
        mapping.failures = 0;
        // Success with expire_at 0 means the gateway gave no lease. Such a mapping would look
        // expired on the next check, so it is put off for a full lease time instead.
        mapping.retry_at = mapping.expire_at == 0 ? now + kLeaseSeconds : 0;
        changed = true;
        continue;
      }
      ++mapping.failures;
      // The delays run 60, 120, 240 seconds and so on, cut off at kLeaseSeconds. The shift stops
      // at 6 (60 << 6 is 3840), so a long run of failures cannot overflow it.
      mapping.retry_at = now + std::min<int64_t>(kFirstRetryDelay << std::min(mapping.failures - 1, 6), kLeaseSeconds);
      if (gateway->report_failure) {
        // Clearing the flag keeps a gateway that goes on failing from logging this warning at each
        // retry.
        gateway->report_failure = false;
        logger.Warning("Failed to update clients #%d mapping of port %u using gateway '%s'", id, client.port,
                       gateway_text.c_str());
      }
    }
  }
  return changed;
}

void PortMapperImpl::DoNotifyClients() {
  TARVO_LOGGER(logger);
  std::lock_guard clients_guard(client_lock_);
  std::lock_guard gateways_guard(gateway_lock_);
  for (auto& [id, client] : clients_) {
    // Cleared even if there turns out to be nothing to report, or AnyNotifyPending would bring the
    // worker here on each round.
    client.notify_pending = false;
    std::set<ExternalEndpoint> endpoints;
    Json::Value array(Json::arrayValue);
    for (const auto& [key, mapping] : client.mappings) {
      // A restored mapping may name a gateway that AddGateway has not been given. It has no known
      // external address, so it is left out of this report but stays with the client.
      const auto gateway = gateways_.find(key);
      if (gateway == gateways_.end()) {
        logger.Warning("Client has mapping with unknown gateway: '%s' via '%s'", key.second.to_string().c_str(),
                       key.first.to_string().c_str());
        continue;
      }
      Json::Value element(Json::objectValue);
      element["local_ip"] = gateway->second->local_ip.to_string();
      element["local_port"] = client.port;
      element["gw_ip"] = gateway->second->gateway_ip.to_string();
      element["ext_ip"] = gateway->second->external_ip.to_string();
      element["ext_port"] = mapping.ext_port;
      element["expire_at"] = Json::Int64(mapping.expire_at);
      array.append(element);
      // Two mappings with the same external address and port collapse into one endpoint here,
      // while the JSON array keeps both.
      endpoints.emplace(gateway->second->external_ip, mapping.ext_port);
    }
    if (endpoints.empty()) {
      logger.Debug("Client #%d has no mapped external endpoints", id);
      continue;
    }
    logger.Debug("Notifing Client#%d about %lu mapped external endpoints", id,
                 static_cast<unsigned long>(endpoints.size()));
    client.callback(endpoints, Core::JsonText::WriteCompact(array));
  }
}

bool PortMapperImpl::AnyNotifyPending() {
  std::lock_guard guard(client_lock_);
  return std::any_of(clients_.begin(), clients_.end(), [](const auto& entry) { return entry.second.notify_pending; });
}

void PortMapperImpl::Worker() {
  TARVO_LOGGER(logger);
  Core::Tools::SetThreadName("natt:mapper");
  logger.Debug("Thread started");
  running_ = true;
  started_.Post();
  for (;;) {
    int64_t next_wake = 0;
    bool changed = false;
    bool due = false;
    // `due` is assigned before the pass count is tested, so after the eighth pass the check runs
    // once more and `due` tells whether work is left.
    for (int pass = 0; (due = WorkerHasWork(next_wake)) && pass < kPassesPerWake; ++pass) {
      if (DoWork()) changed = true;
    }
    // Every pass leaves each pair mapped or backing off, so work that is
    // still due means the clock jumped; look again a second later.
    if (due) next_wake = clock_->Now() + 1;
    if (changed || AnyNotifyPending()) {
      logger.Debug("Notifying clients with list of external endpoints...");
      DoNotifyClients();
      logger.Debug("Clients were notified.");
    }
    // Read again because the passes and callbacks above may have taken a while; the sleep must be
    // counted from now.
    const int64_t now = clock_->Now();
    if (next_wake > now) {
      logger.Debug("Sleeping for %lld seconds...", static_cast<long long>(next_wake - now));
      clock_->Sleep(wake_, (next_wake - now) * 1000);
    } else if (next_wake != 0) {
      logger.Debug("No time to sleep. Keep working...");
      continue;
    } else {
      logger.Debug("Sleeping until signal...");
      clock_->Sleep(wake_, -1);
    }
    std::lock_guard guard(client_lock_);
    if (clients_.empty() || terminating_) {
      logger.Debug("Woke up. No more clients. Going down...");
      logger.Debug("Thread stopped");
      // Cleared under the same lock as the check for clients. A client added before the check
      // keeps this thread going; one added after it finds running_ false in LaunchWorker, which
      // starts a new thread. No client falls between the two.
      running_ = false;
      return;
    }
    logger.Debug("Woke up. Checking for work...");
  }
}

PortMapper& ProcessMapper() {
  // Never destroyed: sessions may still call in while the process ends.
  static PortMapper* mapper = PortMapper::Create(Core::Clock::System()).release();
  return *mapper;
}

}  // namespace


std::unique_ptr<PortMapper> PortMapper::Create(std::shared_ptr<Core::Clock> clock) {
  return std::make_unique<PortMapperImpl>(std::move(clock));
}

// The returned id belongs to the process-wide mapper and is the one to pass to
// RemovePortMapperClient.
int AddPortMapperClient(uint16_t port, const std::string& saved_mappings, PortMapper::Callback callback) {
  return ProcessMapper().AddClient(port, saved_mappings, std::move(callback));
}

void RemovePortMapperClient(int id) { ProcessMapper().RemoveClient(id); }

void AddGateway(const IPv4& local_ip, const IPv4& gateway_ip) { ProcessMapper().AddGateway(local_ip, gateway_ip); }

void LaunchWorker() { ProcessMapper().LaunchWorker(); }

}  // namespace tarvo::Net::NATT
