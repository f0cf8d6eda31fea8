#pragma once

#include <json/value.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/account-server/AccountServer.h"

namespace tarvo::AccountServer {

// The scenario operations as line JSON on a Unix socket: each line a
// request {"op", ...}, each answered by one line {"ok": bool, ...}. After
// {"op": "subscribe"} the connection streams one event per line until the
// client closes it. One thread per client.
class ControlSocket {
 public:
  static constexpr size_t kMaxLine = 1 << 20;

  explicit ControlSocket(std::shared_ptr<AccountServer> server);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Listens on `path` (an old socket file there is replaced), readable and
  // writable by the owner only; the file appears only once it takes
  // connections. False with `error`.
  bool Start(const std::string& path, std::string& error);
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int client);
  void Stream(int client);

  std::shared_ptr<AccountServer> server_;
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // One client's thread; `finished` is set as its last step, so the accept
  // loop can join it without waiting.
  struct Client {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void JoinFinishedClients();

  std::mutex clients_lock_;  // guards clients_ and client_threads_
  std::set<int> clients_;
  std::vector<Client> client_threads_;
};

// Runs one operation on `server`; the reply line's object.
Json::Value RunOperation(AccountServer& server, const Json::Value& request);

}  // namespace tarvo::AccountServer
