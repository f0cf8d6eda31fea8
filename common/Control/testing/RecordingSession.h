/*
 * Stands in for a session in tests, so that commands can run against fixed answers and leave a
 * readable trace. Operations that act append one line of text to a shared list through Record,
 * while several plain queries just return false and leave no line. Requests for the master are
 * also kept whole with their handlers, so a test can play the far end later. A test sets the
 * answer fields and the loop first, runs commands, then reads the trace with TakeCalls. One mutex
 * covers the trace and the kept request.
 */
#pragma once

#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/JSON/Helpers.h"
#include "common/Session/Control.h"

namespace tarvo::Control::Testing {

// A session that records the operations the commands call, in order, and
// answers as the test sets it.
class RecordingSession : public Session::Control::Delegate {
 public:
  // Session::Info
  SessionSnapshot GetSessionSnapshot() override { return {"7", "desk", "srv", "me@test", {}}; }
  // Null until the test assigns the loop field, which has no default here.
  std::shared_ptr<Core::WorkLoop> GetWorkLoop() override { return loop; }
  // Null, as is the user below, so code run against this session must not dereference either.
  SSL::ContextPtr GetSSLContext() override { return nullptr; }
  // The same id as in the snapshot and in ControlWantsLocalDevices; change the three together.
  std::string GetNodeId() override { return "7"; }
  std::string GetSessionName() override { return "system"; }
  std::shared_ptr<Settings::User> GetUser() override { return nullptr; }

  // False leaves the Json argument untouched and adds no line to the trace; the other queries that
  // return false below do the same.
  bool ControlWantsServiceStatus(Json::Value&) override { return false; }
  bool ControlWantsServerLoginStatus() override { return online; }
  bool ControlRequestsMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                             JSON::Connection::PacketHandler on_response,
                             JSON::Connection::ErrorHandler on_failure) override {
    // Recorded before the online check, so a refused request still shows in the trace. A cmd of
    // "x" with a tag of "5" gives "RequestsMaster x {5}". Record must run before the lock is taken
    // here, because it locks the same non-recursive mutex.
    Record("RequestsMaster " + JSON::MemberText(request, "cmd") + " {" + JSON::MemberText(request, "tag") + "}");
    if (!online) return false;
    std::lock_guard hold(lock);
    // Only the latest request is kept: a second one overwrites the first together with its three
    // handlers.
    forwarded = request;
    ack = std::move(on_ack);
    response = std::move(on_response);
    failure = std::move(on_failure);
    return true;
  }
  bool ControlUpdatesDeviceDescription(const std::string& device_id, const std::string& description) override {
    return Record("UpdatesDeviceDescription " + device_id + " " + description);
  }
  bool ControlUpdatesDeviceStatus(const std::string& device_id, bool locked, bool shared) override {
    // Both flags are spelled out either way, so device "d1" with locked true and shared false
    // gives "UpdatesDeviceStatus d1 locked unshared".
    return Record("UpdatesDeviceStatus " + device_id + (locked ? " locked" : " unlocked") +
                  (shared ? " shared" : " unshared"));
  }
  bool ControlUpdatesDisconnectTimeout(const std::string& device_id, int timeout) override {
    return Record("UpdatesDisconnectTimeout " + device_id + " " + std::to_string(timeout));
  }
  int ControlUpdatesComportVirtualName(const std::string& device_id, const std::string& node_id,
                                       const std::string& name) override {
    Record("UpdatesComportVirtualName " + device_id + " " + node_id + " " + name);
    // The call is recorded whatever the answer, so a test can set a failure code and still check
    // the arguments.
    return com_result;
  }
  bool ControlUpdatesConnectionParameters(const std::string& connection_id, const std::string& compression) override {
    Record("UpdatesConnectionParameters " + connection_id + " " + compression);
    // Answers with the settable result, unlike the operations that return Record's constant true;
    // setting result to false makes this one fail after it is recorded.
    return result;
  }
  bool ControlEnablesDeviceReconnect(const std::string& device_id, const std::string& node_id,
                                     const std::string& compression) override {
    return Record("EnablesDeviceReconnect " + device_id + " " + node_id + " " + compression);
  }
  bool ControlDisablesDeviceReconnect(const std::string& device_id, const std::string& node_id) override {
    Record("DisablesDeviceReconnect " + device_id + " " + node_id);
    return result;
  }
  bool ControlDisablesConnectionKeepdev(const std::string& connection_id) override {
    return Record("DisablesConnectionKeepdev " + connection_id);
  }
  bool ControlClosesDeviceConnection(const std::string& connection_id) override {
    Record("ClosesDeviceConnection " + connection_id);
    return result;
  }
  bool ControlWantsDisconnectAll() override { return Record("WantsDisconnectAll"); }
  bool ControlClosesLocalDeviceConnection(const std::string& device_id) override {
    return Record("ClosesLocalDeviceConnection " + device_id);
  }
  bool ControlWantsLocalDevices(std::string& node_id, std::string& node_name, Json::Value& devices) override {
    node_id = "7";
    node_name = "desk";
    // Starts from a fresh object, so whatever the caller had in devices is dropped and exactly one
    // device, "USB/1", is reported.
    devices = Json::Value(Json::objectValue);
    devices["USB/1"]["st"] = "lok";
    return Record("WantsLocalDevices");
  }
  bool ControlWantsNodeInfo(const std::string&, Json::Value&) override { return false; }
  bool ControlWantsConnections(Json::Value&) override { return false; }
  bool ControlWantsConnectionStats(const std::string&, Json::Value&) override { return false; }
  bool ControlWantsBanners(Json::Value&) override { return false; }
  bool ControlWantsToChat(const Json::Value& request) override {
    return Record("WantsToChat " + JSON::MemberText(request, "nid"));
  }
  bool ControlSendsChatMessage(const Json::Value& request) override {
    return Record("SendsChatMessage " + JSON::MemberText(request, "text"));
  }
  bool ControlAcksChatMessage(const Json::Value& request) override {
    return Record("AcksChatMessage " + JSON::MemberText(request, "mid"));
  }
  bool ControlWantsChatHistory(const std::string&, std::string&, Json::Value&) override { return false; }
  void ControlDeletesInvite(const std::string& invite_id) override { Record("DeletesInvite " + invite_id); }

  // Hands over the lines so far and leaves the list empty, so a later check sees only the calls
  // made since.
  std::vector<std::string> TakeCalls() {
    std::lock_guard hold(lock);
    return std::move(calls);
  }

  // Guards calls, forwarded and the three handlers. The answer fields are read without it, so set
  // them before another thread runs commands.
  std::mutex lock;
  std::vector<std::string> calls;
  // While false, requests for the master are refused and their handlers are dropped.
  bool online = false;
  bool result = true;
  int com_result = Session::Control::kComNameDone;
  // The session loop the commands run on.
  std::shared_ptr<Core::WorkLoop> loop;
  // Filled, like the handlers below, only by a request made while online.
  Json::Value forwarded;
  JSON::Connection::PacketHandler ack;
  JSON::Connection::PacketHandler response;
  JSON::Connection::ErrorHandler failure;

 private:
  // Takes the lock itself, so callers must not hold it. The constant true lets an operation record
  // and succeed in one statement.
  bool Record(const std::string& call) {
    std::lock_guard hold(lock);
    calls.push_back(call);
    return true;
  }
};

}  // namespace tarvo::Control::Testing
