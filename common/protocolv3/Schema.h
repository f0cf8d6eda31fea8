#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include "common/protocolv3/CmdMember.h"

namespace tarvo::protocolv3::validate {

// The declaration of one protocol message. Every schema starts with the
// rules for "cmd" (equal to the command) and "tag" (a non-empty string);
// `name` is the first component of the path of every text about it.
// Schemas are built once at start-up and only read afterwards; copies share
// the rule objects.
struct Schema {
  Schema(std::string name, const char* command);

  // Declares the next top-level member, as Object::Add. Returns *this.
  template <typename T>
  Schema& Add(const char* name, const char* key, T type, int flags) {
    members.push_back(boost::make_shared<Param<T>>(Member<T>(name, key, std::move(type), flags)));
    return *this;
  }
  // Declares the rule for "err" (see Error). Throws std::invalid_argument
  // when the sets overlap. Returns *this.
  Schema& AddError(const std::set<std::string>& valid, const std::set<std::string>& invalid);

  std::string name;
  std::vector<boost::shared_ptr<const CmdMember>> members;
};

// Every fault of `message` against `schema`, as "/<schema name>[/<object
// or array>...]: <text>", depth first in declaration order; empty when the
// message passes. After the first fault the walk still reports missing
// required members and faults of "cmd", "tag" and "err", but tests no
// further member values. Never throws; safe on any thread.
std::vector<std::string> ValidateMessage(const Schema& schema, const Json::Value& message);

}  // namespace tarvo::protocolv3::validate
