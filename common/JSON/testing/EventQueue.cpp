/*
 * Turns a connection's callbacks into events that a test takes out one at a time. The handlers
 * capture the queue by pointer, so it must outlive whatever holds them. Push stores the event
 * before it posts the semaphore, so a successful wait in Next finds an element to take.
 */
#include "common/JSON/testing/EventQueue.h"

#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>

namespace tarvo::JSON::Testing {

void EventQueue::Push(Event event) {
  {
    std::lock_guard lock(lock_);
    events_.push_back(std::move(event));
  }
  arrived_.Post();
}

Event EventQueue::Next(uint64_t wait_ms) {
  if (!arrived_.TimedWait(wait_ms)) {
    ADD_FAILURE() << "no event within " << wait_ms << " ms";
    // The event has kind kNone. One that arrives late stays queued and goes to the following call.
    return {};
  }
  std::lock_guard lock(lock_);
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

bool EventQueue::Empty() {
  std::lock_guard lock(lock_);
  return events_.empty();
}

Connection::RequestHandler EventQueue::Requests() {
  return [this](const std::string& cmd, const std::string&, const Json::Value& packet) {
    Push({Event::kRequest, packet, cmd, 0});
  };
}

Connection::FailureHandler EventQueue::Failures() {
  return [this](const boost::system::error_code& error) {
    Push({Event::kFailure, {}, error.message(), error.value()});
  };
}

Connection::PacketHandler EventQueue::Acks() {
  return [this](const Json::Value& packet) { Push({Event::kAck, packet, "", 0}); };
}

Connection::PacketHandler EventQueue::Responses() {
  return [this](const Json::Value& packet) { Push({Event::kResponse, packet, "", 0}); };
}

Connection::ErrorHandler EventQueue::Errors() {
  return [this](const std::string& error, const Json::Value& answer) { Push({Event::kError, answer, error, 0}); };
}

}  // namespace tarvo::JSON::Testing
