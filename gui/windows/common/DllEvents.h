#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

// What the service link tells the desktop client, one object per event. Most
// kinds write their body from the model or the link when the client reads
// them, so a burst of changes to one thing reaches it as one event with the
// latest state; the JSON and chat events carry a copy of what they report.
namespace tarvo::control {

class CDllController;

class IDllEvent {
 public:
  virtual ~IDllEvent() = default;
  // The value of "event".
  virtual std::string GetName() const = 0;
  // Empty: one waiting instance of the kind is enough.
  virtual std::string GetId() const = 0;
  virtual void ToJson(CDllController& controller, Json::Value& object) const = 0;

  // {"event": GetName()} with the kind's members. The client's thread.
  Json::Value ToEventJson(CDllController& controller) const;
};

class IDllSingletonEvent : public IDllEvent {
 public:
  std::string GetId() const override { return {}; }
};

class CDllEventLogin : public IDllSingletonEvent {
 public:
  std::string GetName() const override { return "login_required"; }
  void ToJson(CDllController& controller, Json::Value& object) const override;
};

class CDllEventStatus : public IDllSingletonEvent {
 public:
  std::string GetName() const override { return "status_changed"; }
  void ToJson(CDllController& controller, Json::Value& object) const override;
};

class CDllEventMiscInfo : public IDllSingletonEvent {
 public:
  std::string GetName() const override { return "misc_info"; }
  void ToJson(CDllController& controller, Json::Value& object) const override;
};

class IDllEventWithId : public IDllEvent {
 public:
  explicit IDllEventWithId(std::string id) : id_(std::move(id)) {}
  std::string GetId() const override { return id_; }

 protected:
  std::string id_;
};

class CDllEventComputer : public IDllEventWithId {
 public:
  explicit CDllEventComputer(const std::string& node_id) : IDllEventWithId(node_id) {}
  std::string GetName() const override { return "computer_changed"; }
  void ToJson(CDllController& controller, Json::Value& object) const override;
};

class CDllEventCommand : public IDllEventWithId {
 public:
  explicit CDllEventCommand(int32_t request_id);
  std::string GetName() const override { return "command_result"; }
  // Takes the request's record out of the controller.
  void ToJson(CDllController& controller, Json::Value& object) const override;

 private:
  int32_t request_id_;
};

// A copy of a body with a sequence number of its own, so the queue never
// finds two equal. Made on the service link's loop only.
class IDllJsonEvent : public IDllEventWithId {
 public:
  explicit IDllJsonEvent(const Json::Value& body);
  void ToJson(CDllController& controller, Json::Value& object) const override;

 protected:
  Json::Value body_;
};

class CDllEventConnectionStatus : public IDllJsonEvent {
 public:
  using IDllJsonEvent::IDllJsonEvent;
  std::string GetName() const override { return "connection_status"; }
};

class CDllEventBanner : public IDllJsonEvent {
 public:
  using IDllJsonEvent::IDllJsonEvent;
  std::string GetName() const override { return "banner"; }
  void ToJson(CDllController& controller, Json::Value& object) const override;
};

// "chat_message" or "chat_status"; numbered by a counter of its own.
class IDllChatEvent : public IDllEventWithId {
 public:
  IDllChatEvent(const std::string& name, const Json::Value& message);
  std::string GetName() const override { return name_; }
  void ToJson(CDllController& controller, Json::Value& object) const override;

 private:
  std::string name_;
  Json::Value body_;
};

}  // namespace tarvo::control
