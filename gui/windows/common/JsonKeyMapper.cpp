/*
 * Builds the destination object through cursors that pair a place in the source with a place in
 * the result. Copying a member writes its value as it is, through a name table or as one of two
 * flag values, and a missing source member leaves the destination alone. Descending or appending
 * yields a new cursor one level deeper in both trees. Cursors hold plain pointers, so both trees
 * must outlive them.
 */
#include "gui/windows/common/JsonKeyMapper.h"

#include "common/JSON/Helpers.h"

namespace tarvo::control {

namespace {
// Stands for a missing member. It has static lifetime because callers get a reference to it and a
// cursor may keep its address.
const Json::Value kNull;
}

JsonValuePair MakeJsonValuePair(const Json::Value& first, const Json::Value& second) { return {first, second}; }

const JsonValuePair kTextFlags = MakeJsonValuePair("false", "true");
const JsonValuePair kBoolFlags = MakeJsonValuePair(false, true);
const JsonNameTable kProxyTypeNames = {{"none", "none"}, {"http", "http"}, {"socks4", "socks4"}, {"socks5", "socks5"}};

bool JsonTruth(const Json::Value& value) {
  switch (value.type()) {
    case Json::booleanValue:
      return value.asBool();
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      // Compared as a double, so 0.5 counts as true instead of being cut to 0.
      return value.asDouble() != 0;
    case Json::stringValue:
      return value.asString() == "true";
    default:
      return false;
  }
}

bool JsonKeyMapper::Cursor::Present(const std::string& name) const {
  // isMember throws for sources other than objects and null, as the
  // library's reading of a member would.
  return source_->isMember(name);
}

const Json::Value& JsonKeyMapper::Cursor::Member(const std::string& name) const {
  const Json::Value* found = source_->find(name.data(), name.data() + name.size());
  return found ? *found : kNull;
}

void JsonKeyMapper::Cursor::Set(const std::string& name, const Json::Value& value) { (*destination_)[name] = value; }

void JsonKeyMapper::Cursor::Copy(const std::string& name, const std::string& source_name) {
  if (Present(source_name)) Set(name, Member(source_name));
}

void JsonKeyMapper::Cursor::CopyMapped(const std::string& name, const std::string& source_name,
                                       const JsonNameTable& table) {
  if (!Present(source_name)) return;
  const auto found = table.find(JSON::StringForm(Member(source_name)));
  // A value without a table entry writes nothing: with kProxyTypeNames "http" is written, "ftp" is
  // not.
  if (found != table.end()) Set(name, found->second);
}

void JsonKeyMapper::Cursor::CopyFlag(const std::string& name, const std::string& source_name,
                                     const JsonValuePair& pair) {
  // The pair sets the direction: true becomes "true" with kTextFlags, and "true" becomes true with
  // kBoolFlags.
  if (Present(source_name)) Set(name, JsonTruth(Member(source_name)) ? pair.second : pair.first);
}

void JsonKeyMapper::Cursor::CopyIfEquals(const std::string& name, const std::string& source_name,
                                         const std::string& text, const JsonValuePair& pair) {
  if (Present(source_name)) Set(name, JSON::StringForm(Member(source_name)) == text ? pair.second : pair.first);
}

JsonKeyMapper::Cursor JsonKeyMapper::Cursor::Descend(const std::string& name, const std::string& source_name,
                                                     const Json::Value& initial) {
  // Without the source member the new cursor reads from kNull, so its copies write nothing and
  // `initial` stands as the result.
  const Json::Value& source = Present(source_name) ? Member(source_name) : kNull;
  Json::Value& destination = (*destination_)[name] = initial;
  return Cursor(source, destination);
}

std::optional<JsonKeyMapper::Cursor> JsonKeyMapper::Cursor::DescendIfPresent(const std::string& name,
                                                                             const std::string& source_name,
                                                                             const Json::Value& initial) {
  // Unlike Descend, this creates no destination member when the source has none.
  if (!Present(source_name)) return std::nullopt;
  return Descend(name, source_name, initial);
}

JsonKeyMapper::Cursor JsonKeyMapper::Cursor::AppendObject(const Json::Value& source_element) {
  // The destination must be null or already an array; the library refuses to append to an object.
  Json::Value& element = destination_->append(Json::Value(Json::objectValue));
  return Cursor(source_element, element);
}

}  // namespace tarvo::control
