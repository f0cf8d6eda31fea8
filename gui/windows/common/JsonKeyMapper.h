#pragma once

#include <json/value.h>

#include <map>
#include <optional>
#include <string>

// Builds a new JSON object out of a received one, member by member: the
// service speaks short keys and JSON booleans, the desktop client long keys
// and text flags. The source is never changed and must outlive the mapper.
namespace tarvo::control {

// Values for false (`first`) and true (`second`).
struct JsonValuePair {
  Json::Value first;
  Json::Value second;
};

JsonValuePair MakeJsonValuePair(const Json::Value& first, const Json::Value& second);

// {"false", "true"} as texts: the client's form of a flag.
extern const JsonValuePair kTextFlags;
// {false, true} as JSON booleans: the service's form.
extern const JsonValuePair kBoolFlags;

using JsonNameTable = std::map<std::string, std::string>;
// "none", "http", "socks4", "socks5", each to itself.
extern const JsonNameTable kProxyTypeNames;

// False for null, arrays and objects; a boolean's value; a non-zero number;
// only the exact text "true".
bool JsonTruth(const Json::Value& value);

class JsonKeyMapper {
 public:
  // {source, destination}. Reading a member of a source that is neither an
  // object nor null throws the JSON library's error.
  class Cursor {
   public:
    Cursor(const Json::Value& source, Json::Value& destination) : source_(&source), destination_(&destination) {}

    void Set(const std::string& name, const Json::Value& value);
    // Each copy writes nothing when the source lacks `source_name`.
    void Copy(const std::string& name, const std::string& source_name);
    void CopyMapped(const std::string& name, const std::string& source_name, const JsonNameTable& table);
    void CopyFlag(const std::string& name, const std::string& source_name, const JsonValuePair& pair);
    void CopyIfEquals(const std::string& name, const std::string& source_name, const std::string& text,
                      const JsonValuePair& pair);
    Cursor Descend(const std::string& name, const std::string& source_name, const Json::Value& initial);
    std::optional<Cursor> DescendIfPresent(const std::string& name, const std::string& source_name,
                                           const Json::Value& initial);
    // The destination becomes an array; appends an empty object to it.
    Cursor AppendObject(const Json::Value& source_element);

    const Json::Value& source() const { return *source_; }

   private:
    bool Present(const std::string& name) const;
    const Json::Value& Member(const std::string& name) const;

    const Json::Value* source_;
    Json::Value* destination_;
  };

  explicit JsonKeyMapper(const Json::Value& source) : result_(Json::objectValue), root_(source, result_) {}
  JsonKeyMapper(const JsonKeyMapper&) = delete;
  JsonKeyMapper& operator=(const JsonKeyMapper&) = delete;

  Cursor& root() { return root_; }
  Json::Value Result() const { return result_; }

 private:
  Json::Value result_;
  Cursor root_;
};

}  // namespace tarvo::control
