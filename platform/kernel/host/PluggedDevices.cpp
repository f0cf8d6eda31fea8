#include "platform/kernel/host/PluggedDevices.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/machine/MachineRoot.h"
#include "platform/wholefile/WholeFile.h"

namespace ksim {
namespace {

// A bus of 15 root ports with hubs on them lists far less; a larger file is
// not a list of this bus and is not read.
constexpr std::streamsize kMaxFileBytes = 64 * 1024;
// The list, its entries and their fields lie three deep; a file far deeper
// is not this one, and the reader recurses once a level.
constexpr int kMaxDepth = 16;
// An entry quoted in a log line is cut to this.
constexpr size_t kMaxQuoted = 160;

// What one word of a command carries: printable, no blanks.
bool IsWord(const Json::Value& value) {
  if (!value.isString()) return false;
  const std::string text = value.asString();
  return !text.empty() && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isgraph(static_cast<unsigned char>(c)); });
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::string text = Json::writeString(builder, value);
  return text.size() > kMaxQuoted ? text.substr(0, kMaxQuoted) + "..." : text;
}

// The file's text, or the reason it is not read.
bool ReadBounded(const std::string& path, std::string* text, std::string* reason) {
  // A pipe or a device would block the start or never end.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    *reason = "not a file";
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *reason = "cannot be opened";
    return false;
  }
  text->resize(static_cast<size_t>(kMaxFileBytes) + 1);
  file.read(text->data(), kMaxFileBytes + 1);
  text->resize(static_cast<size_t>(file.gcount()));
  if (file.bad()) {
    *reason = "cannot be read";
    return false;
  }
  if (text->size() > static_cast<size_t>(kMaxFileBytes)) {
    *reason = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
    return false;
  }
  return true;
}

// The platform lies below the JSON text helpers of common/Core, so jsoncpp's
// reader is set up here, for this one small file.
bool Parse(const std::string& text, Json::Value* value, std::string* reason) {
  Json::CharReaderBuilder builder;
  // Nothing but the text's one value, no member twice.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["stackLimit"] = kMaxDepth;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    if (reader->parse(text.data(), text.data() + text.size(), value, reason)) return true;
  } catch (const std::exception&) {
    // The reader's only throw is its depth limit.
    *reason = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  while (!reason->empty() && std::isspace(static_cast<unsigned char>(reason->back()))) reason->pop_back();
  // jsoncpp's report runs over lines.
  std::replace(reason->begin(), reason->end(), '\n', ' ');
  *reason = "not JSON: " + *reason;
  return false;
}

}  // namespace

std::string PluggedDevice::Text() const { return location + " " + model + (serial.empty() ? "" : " " + serial); }

std::string PluggedFile() { return platform::MachinePath("usb/plugged.json"); }

void PlugInFromFile(const std::string& path, const PlugIn& plug, std::vector<std::string>* skipped) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return;
  std::string text, reason;
  Json::Value list;
  if (!ReadBounded(path, &text, &reason) || !Parse(text, &list, &reason)) {
    skipped->push_back(path + ": not read, " + reason);
    return;
  }
  if (!list.isArray()) {
    skipped->push_back(path + ": not read, not a list of devices");
    return;
  }
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& entry = list[i];
    std::string refusal;
    if (!entry.isObject() || !IsWord(entry["location"]) || !IsWord(entry["model"]) ||
        !(entry["serial"].isNull() || IsWord(entry["serial"]))) {
      refusal = "not a device (\"location\", \"model\" and an optional \"serial\", each one word)";
    } else {
      refusal = plug({entry["location"].asString(), entry["model"].asString(),
                      entry["serial"].isNull() ? "" : entry["serial"].asString()});
    }
    if (!refusal.empty()) {
      skipped->push_back(path + ": entry " + std::to_string(i + 1) + " " + Compact(entry) + " skipped, " + refusal);
    }
  }
}

int WritePluggedFile(const std::string& path, const std::vector<PluggedDevice>& devices) {
  Json::Value list(Json::arrayValue);
  for (const PluggedDevice& device : devices) {
    Json::Value entry(Json::objectValue);
    entry["location"] = device.location;
    entry["model"] = device.model;
    if (!device.serial.empty()) entry["serial"] = device.serial;
    list.append(entry);
  }
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  if (error) return error.value();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return platform::wholefile::ReplaceWholeFile(path, Json::writeString(builder, list) + "\n");
}

}  // namespace ksim
