/*
 * Record gives each event the next number, calls the subscribers with it untrimmed, then keeps it
 * and wakes the waiters. Wait scans the kept events from a given number on and sleeps until more
 * arrive. Cursor is the number the next event will get, so taking it before an action lets Wait
 * skip what came earlier. One non-recursive mutex covers all this, so a handler must not call back
 * into the log.
 */
#include "tools/account-server/EventLog.h"

#include <chrono>

#include "common/JSON/Helpers.h"

namespace tarvo::AccountServer {
namespace {

// Every member of `match` must hold, so an empty object matches any event. A member at the event's
// top level hides one of the same name in its frame.
bool MatchesEvent(const Json::Value& match, const Json::Value& event) {
  if (!match.isObject()) return false;
  for (const std::string& name : match.getMemberNames()) {
    // One fitting entry of "nids" is enough; an empty list never matches.
    if (name == "nid" && event.isMember("nids")) {
      bool listed = false;
      for (const Json::Value& nid : event["nids"]) listed = listed || MatchesPattern(match[name], nid);
      if (!listed) return false;
      continue;
    }
    const Json::Value* target = nullptr;
    if (event.isMember(name)) {
      target = &event[name];
    } else if (event.isMember("frame") && event["frame"].isObject() && event["frame"].isMember(name)) {
      target = &event["frame"][name];
    }
    if (!target || !MatchesPattern(match[name], *target)) return false;
  }
  return true;
}

// The event with its frame cut down to the members tests match on.
Json::Value Trimmed(const Json::Value& event) {
  Json::Value trimmed(Json::objectValue);
  for (const std::string& name : event.getMemberNames()) {
    if (name != "frame") trimmed[name] = event[name];
  }
  const Json::Value& frame = event["frame"];
  if (frame.isObject()) {
    for (const char* name : {"cmd", "tag", "err", "nid"}) {
      if (frame.isMember(name) && !frame[name].isObject() && !frame[name].isArray()) {
        trimmed["frame"][name] = frame[name];
      }
    }
  }
  trimmed["omitted"] = true;
  return trimmed;
}

}  // namespace

EventLog::EventLog(size_t max_events, size_t max_bytes) : max_events_(max_events), max_bytes_(max_bytes) {}

void EventLog::Record(Json::Value event) {
  std::lock_guard lock(lock_);
  event["seq"] = static_cast<Json::UInt64>(first_ + events_.size());
  for (auto& [id, handler] : subscribers_) handler(event);
  // With nothing kept, first_ alone carries the numbering on.
  if (max_events_ == 0 || max_bytes_ == 0) {
    ++first_;
    return;
  }
  size_t bytes = JSON::ApproximateBytes(event);
  if (bytes > max_bytes_ / 8) {
    event = Trimmed(event);
    bytes = JSON::ApproximateBytes(event);
  }
  events_.push_back(Kept{std::move(event), bytes});
  bytes_ += bytes;
  // bytes_ is the sum of the kept sizes, so it is 0 once the queue is empty and the loop ends
  // there.
  while (events_.size() > max_events_ || bytes_ > max_bytes_) {
    bytes_ -= events_.front().bytes;
    events_.pop_front();
    ++first_;
  }
  changed_.notify_all();
}

uint64_t EventLog::Cursor() {
  std::lock_guard lock(lock_);
  return first_ + events_.size();
}

size_t EventLog::KeptBytes() {
  std::lock_guard lock(lock_);
  return bytes_;
}

bool EventLog::Wait(const Json::Value& match, int timeout_ms, uint64_t since, Json::Value* event) {
  std::unique_lock lock(lock_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  uint64_t next = since;
  for (;;) {
    // Skips events already dropped; otherwise the unsigned next - first_ would wrap around.
    next = std::max(next, first_);
    for (; next < first_ + events_.size(); ++next) {
      const Json::Value& candidate = events_[next - first_].event;
      if (MatchesEvent(match, candidate)) {
        if (event) *event = candidate;
        return true;
      }
    }
    // An event recorded just as the time runs out is still scanned before giving up.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next == first_ + events_.size()) {
      return false;
    }
  }
}

int EventLog::Subscribe(AccountServer::EventHandler handler) {
  std::lock_guard lock(lock_);
  const int id = next_subscriber_++;
  subscribers_[id] = std::move(handler);
  return id;
}

void EventLog::Unsubscribe(int id) {
  std::lock_guard lock(lock_);
  subscribers_.erase(id);
}

}  // namespace tarvo::AccountServer
