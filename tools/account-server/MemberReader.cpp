/*
 * Looks members up in place in a caller's JSON value and converts them only once their type has
 * been checked. The typed getters go through Any, take null as missing without an error, and send
 * a wrong type or range to Fail. The caller can thus read everything it needs and test ok() once
 * at the end. The source value is referenced, not copied, so it has to outlive the reader and the
 * references it returns.
 */
#include "tools/account-server/MemberReader.h"

#include <cstring>

namespace tarvo::AccountServer {
namespace {

// Static, because Object and the constructor hand out or keep a reference to it after this call
// has returned.
const Json::Value& EmptyObject() {
  static const Json::Value empty(Json::objectValue);
  return empty;
}

const Json::Value& EmptyArray() {
  static const Json::Value empty(Json::arrayValue);
  return empty;
}

}  // namespace

MemberReader::MemberReader(const Json::Value& object, std::string where, bool required)
    : object_(object.isObject() ? object : EmptyObject()), where_(std::move(where)) {
  if (required && !object.isObject()) error_ = (where_.empty() ? std::string("the value") : where_) + " must be an object";
}

bool MemberReader::Has(const char* name) const {
  return object_.find(name, name + std::strlen(name)) != nullptr;
}

const Json::Value& MemberReader::Any(const char* name) const {
  const Json::Value* member = object_.find(name, name + std::strlen(name));
  return member ? *member : Json::Value::nullSingleton();
}

// Keeps the first error and drops later ones. With where_ "accounts[2]" and name "uid", Text
// yields: accounts[2]: "uid" must be a text.
void MemberReader::Fail(const char* name, const char* what) {
  if (!error_.empty()) return;
  error_ = (where_.empty() ? std::string() : where_ + ": ") + "\"" + name + "\" " + what;
}

std::string MemberReader::Text(const char* name, const std::string& fallback) {
  const Json::Value& member = Any(name);
  if (member.isNull()) return fallback;
  if (member.isString()) return member.asString();
  Fail(name, "must be a text");
  return fallback;
}

bool MemberReader::Bool(const char* name, bool fallback) {
  const Json::Value& member = Any(name);
  if (member.isNull()) return fallback;
  if (member.isBool()) return member.asBool();
  Fail(name, "must be true or false");
  return fallback;
}

// Both bounds are allowed values: with 0 to 10, a 10 is returned, while 11 records an error and
// gives the fallback, not the nearest bound.
int64_t MemberReader::Integer(const char* name, int64_t fallback, int64_t lowest, int64_t highest) {
  const Json::Value& member = Any(name);
  if (member.isNull()) return fallback;
  // isInt64 also holds for a whole number kept as a double in range, and
  // only then is asInt64 free of throwing.
  if (!member.isBool() && member.isInt64() && member.asInt64() >= lowest && member.asInt64() <= highest) {
    return member.asInt64();
  }
  Fail(name, ("must be a whole number from " + std::to_string(lowest) + " to " + std::to_string(highest)).c_str());
  return fallback;
}

uint64_t MemberReader::Unsigned(const char* name, uint64_t fallback) {
  const Json::Value& member = Any(name);
  if (member.isNull()) return fallback;
  if (!member.isBool() && member.isUInt64()) return member.asUInt64();
  Fail(name, "must be a whole number from 0");
  return fallback;
}

const Json::Value& MemberReader::Object(const char* name) {
  const Json::Value& member = Any(name);
  if (member.isObject()) return member;
  if (!member.isNull()) Fail(name, "must be an object");
  return EmptyObject();
}

const Json::Value& MemberReader::Array(const char* name) {
  const Json::Value& member = Any(name);
  if (member.isArray()) return member;
  if (!member.isNull()) Fail(name, "must be an array");
  return EmptyArray();
}

}  // namespace tarvo::AccountServer
