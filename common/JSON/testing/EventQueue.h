#pragma once

#include <json/value.h>

#include <deque>
#include <mutex>
#include <string>

#include "common/Core/Semaphore.h"
#include "common/JSON/Connection.h"

namespace tarvo::JSON::Testing {

// What a connection handed to its owner, in order of arrival.
struct Event {
  enum Kind { kNone, kRequest, kFailure, kAck, kResponse, kError };
  Kind kind = kNone;
  Json::Value packet;
  std::string text;  // the command of a request, the error text of kError and kFailure
  int code = 0;      // the failure code
};

// Collects the handler calls of one connection; waits with a time-out.
class EventQueue {
 public:
  static constexpr uint64_t kWaitMs = 20000;

  void Push(Event event);
  // The next event, or kNone (and a test failure) when none came in time.
  Event Next(uint64_t wait_ms = kWaitMs);
  bool Empty();

  Connection::RequestHandler Requests();
  Connection::FailureHandler Failures();
  Connection::PacketHandler Acks();
  Connection::PacketHandler Responses();
  Connection::ErrorHandler Errors();

 private:
  std::mutex lock_;
  std::deque<Event> events_;
  Core::Semaphore arrived_;
};

}  // namespace tarvo::JSON::Testing
