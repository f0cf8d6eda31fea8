#pragma once

#include <json/value.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "tools/account-server/AccountServer.h"

namespace tarvo::AccountServer {

// The events the server saw, numbered in order, handed to subscribers as
// they come and kept for Wait. What is kept is bounded in events and in
// bytes (the memory the values take, estimated): the oldest go first, and
// one event larger than an eighth of the bytes keeps only the members of
// its frame that Wait matches on most ("cmd", "tag", "err", "nid"), with
// "omitted" true. Any thread.
class EventLog {
 public:
  EventLog(size_t max_events, size_t max_bytes);

  void Record(Json::Value event);
  uint64_t Cursor();
  // See AccountServer::Wait.
  bool Wait(const Json::Value& match, int timeout_ms, uint64_t since, Json::Value* event);
  int Subscribe(AccountServer::EventHandler handler);
  void Unsubscribe(int id);
  // The estimated bytes of the events kept.
  size_t KeptBytes();

 private:
  struct Kept {
    Json::Value event;
    size_t bytes;
  };

  const size_t max_events_;
  const size_t max_bytes_;
  std::mutex lock_;  // guards every member below; subscribers are called under it
  std::condition_variable changed_;
  std::deque<Kept> events_;
  size_t bytes_ = 0;
  uint64_t first_ = 0;  // the number of the oldest event kept
  std::map<int, AccountServer::EventHandler> subscribers_;
  int next_subscriber_ = 1;
};

}  // namespace tarvo::AccountServer
