#pragma once

// Test support: a table row is a message as JSON text and the exact texts
// that ValidateMessage must give for it.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "common/protocolv3/Schema.h"

namespace tarvo::protocolv3::validate {

struct SchemaCase {
  const char* label;
  const char* message;
  std::vector<std::string> texts;
};

inline Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string problem;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &problem))
      << problem << " in " << text;
  return value;
}

inline void ExpectCases(const Schema& schema, const std::vector<SchemaCase>& cases) {
  for (const SchemaCase& row : cases) {
    SCOPED_TRACE(std::string(row.label) + ": " + row.message);
    EXPECT_EQ(ValidateMessage(schema, ParseJson(row.message)), row.texts);
  }
}

// A change to a valid base message: the member at `path` (object keys from
// the root) is set to the JSON `value`, or removed when `value` is null.
struct Edit {
  std::vector<std::string> path;
  const char* value;
};

struct EditCase {
  const char* label;
  std::vector<Edit> edits;
  std::vector<std::string> texts;
};

inline Json::Value Apply(Json::Value message, const std::vector<Edit>& edits) {
  for (const Edit& edit : edits) {
    Json::Value* parent = &message;
    for (size_t i = 0; i + 1 < edit.path.size(); ++i) {
      parent = &(*parent)[edit.path[i]];
    }
    if (edit.value == nullptr) {
      parent->removeMember(edit.path.back());
    } else {
      (*parent)[edit.path.back()] = ParseJson(edit.value);
    }
  }
  return message;
}

inline void ExpectEditCases(const Schema& schema, const char* base, const std::vector<EditCase>& cases) {
  const Json::Value valid = ParseJson(base);
  EXPECT_EQ(ValidateMessage(schema, valid), std::vector<std::string>()) << "the base message must pass";
  for (const EditCase& row : cases) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(ValidateMessage(schema, Apply(valid, row.edits)), row.texts);
  }
}

}  // namespace tarvo::protocolv3::validate
