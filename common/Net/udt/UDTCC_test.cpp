// The congestion control's rules, driven the way the library drives them:
// init, then a run of acknowledgements and time-outs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Net/udt/UDTCC.h"

namespace tarvo::Net::UDTCC {
namespace {

// Records which of the two own steps ran ("I" increaseWindow, "T" third
// duplicate) and lets the test preset the library's sample of packets in
// flight, which it hands out unchanged while no connection is attached.
class CTCPProbe : public CTCP {
 public:
  void SetPacketsInFlight(int packets) { const_cast<CPerfMon*>(getPerfInfo())->pktFlightSize = packets; }

  double window() const { return m_dCWndSize; }
  double sending_period() const { return m_dPktSndPeriod; }
  int threshold() const { return threshold_; }
  bool slow_start() const { return slow_start_; }
  int duplicate_count() const { return duplicate_count_; }
  const std::string& steps() const { return steps_; }

 protected:
  void increaseWindow() override {
    steps_ += "I";
    CTCP::increaseWindow();
  }
  void onThirdDuplicateACK() override {
    steps_ += "T";
    CTCP::onThirdDuplicateACK();
  }

 private:
  std::string steps_;
};

struct Event {
  enum Kind { kAck, kTimeout } kind;
  int32_t ack = 0;        // kAck
  int packets_in_flight;  // in the sample that a time-out or loss reads
};

Event Ack(int32_t number, int in_flight = 0) { return {Event::kAck, number, in_flight}; }
Event Timeout(int in_flight) { return {Event::kTimeout, 0, in_flight}; }

struct Case {
  const char* name;
  std::vector<Event> events;
  double window;
  int threshold;
  bool slow_start;
  int duplicate_count;
  std::string steps;
};

TEST(UDTCongestionControl, RulesTable) {
  const Case kCases[] = {
      {"init: window 2, no pacing, threshold far away", {}, 2.0, 83333, true, 0, ""},
      {"each new ACK in slow start adds a packet", {Ack(10), Ack(12), Ack(14)}, 5.0, 83333, true, 1, "III"},
      // Counts 1 and 2 grow the window, count 3 halves the 10 in flight plus
      // three, count 4 adds one packet; the next new number falls back to
      // the threshold and then grows by 1/window.
      {"ACK repeated three more times",
       {Ack(5, 10), Ack(5, 10), Ack(5, 10), Ack(5, 10)}, 9.0, 5, false, 4, "IIT"},
      {"new ACK after fast recovery returns to the threshold",
       {Ack(5, 10), Ack(5, 10), Ack(5, 10), Ack(5, 10), Ack(6, 10)}, 5.2, 5, false, 1, "IITI"},
      {"a new ACK after only two duplicates keeps the window",
       {Ack(5), Ack(5), Ack(6)}, 5.0, 83333, true, 1, "III"},
      {"third duplicate with one packet in flight: threshold 2, window 5",
       {Ack(7, 1), Ack(7, 1), Ack(7, 1)}, 5.0, 2, false, 3, "IIT"},
      {"time-out with 7 in flight: threshold 3, slow start again", {Ack(1), Ack(2), Timeout(7)}, 2.0, 3, true, 1, "II"},
      {"time-out with 1 in flight: threshold 2", {Timeout(1)}, 2.0, 2, true, 0, ""},
      {"time-out with nothing in flight: threshold 2", {Timeout(0)}, 2.0, 2, true, 0, ""},
      // Window 2 -> 3 reaches the threshold 3: slow start ends there, and
      // the next ACK adds only 1/3.
      {"slow start ends once the window reaches the threshold",
       {Timeout(7), Ack(1), Ack(2)}, 3.0 + 1.0 / 3.0, 3, false, 1, "II"},
      {"after slow start each ACK adds 1/window",
       {Timeout(4), Ack(1), Ack(2), Ack(3)}, 3.0 + 1.0 / 3.0 + 1.0 / (3.0 + 1.0 / 3.0), 2, false, 1, "III"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    CTCPProbe control;
    control.init();
    EXPECT_EQ(control.sending_period(), 0.0);
    for (const Event& event : test.events) {
      control.SetPacketsInFlight(event.packets_in_flight);
      if (event.kind == Event::kAck) {
        control.onACK(event.ack);
      } else {
        control.onTimeout();
      }
    }
    EXPECT_DOUBLE_EQ(control.window(), test.window);
    EXPECT_EQ(control.threshold(), test.threshold);
    EXPECT_EQ(control.slow_start(), test.slow_start);
    EXPECT_EQ(control.duplicate_count(), test.duplicate_count);
    EXPECT_EQ(control.steps(), test.steps);
    EXPECT_EQ(control.sending_period(), 0.0) << "the control never paces";
  }
}

TEST(UDTCongestionControl, FactoryMakesTheSystemsControl) {
  CCCFactory<CTCP> factory;
  CCCVirtualFactory* clone = factory.clone();
  CCC* made = clone->create();
  EXPECT_NE(dynamic_cast<CTCP*>(made), nullptr);
  delete made;
  delete clone;
}

}  // namespace
}  // namespace tarvo::Net::UDTCC
