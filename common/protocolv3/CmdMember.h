#pragma once

#include <set>
#include <string>
#include <utility>

#include <json/value.h>

#include "common/protocolv3/Context.h"
#include "common/protocolv3/Member.h"

namespace tarvo::protocolv3::validate {

// One rule about a whole message, which is a JSON object. Each records its
// faults in the context; nobody uses the results.
class CmdMember {
 public:
  virtual ~CmdMember() = default;
  virtual bool Validate(const Json::Value& message, Context& context) const = 0;
};

// "cmd" must be a non-empty string equal (case-sensitively) to `name`.
class Command : public CmdMember {
 public:
  explicit Command(std::string name);
  bool Validate(const Json::Value& message, Context& context) const override;

 private:
  std::string name_;
};

// "tag" must be a non-empty string.
class Tag : public CmdMember {
 public:
  bool Validate(const Json::Value& message, Context& context) const override;
};

// "err" must be a non-empty string, inside `valid` unless that is empty, and
// outside `invalid`.
class Error : public CmdMember {
 public:
  // Throws std::invalid_argument when the two sets share a code: such a
  // declaration could never accept that code and is a programming fault.
  Error(std::set<std::string> valid, std::set<std::string> invalid);
  bool Validate(const Json::Value& message, Context& context) const override;

 private:
  std::set<std::string> valid_;
  std::set<std::string> invalid_;
};

// A top-level member of the message.
template <typename T>
class Param : public CmdMember {
 public:
  explicit Param(Member<T> member) : member_(std::move(member)) {}
  bool Validate(const Json::Value& message, Context& context) const override {
    return member_.Validate(message, context);
  }

 private:
  Member<T> member_;
};

}  // namespace tarvo::protocolv3::validate
