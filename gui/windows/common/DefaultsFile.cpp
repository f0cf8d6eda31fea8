// The client model's connection defaults file.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "common/Core/System/DataFolder.h"
#include "common/Core/System/SystemInfo.h"
#include "common/Core/Tools.h"
#include "common/JSON/Helpers.h"
#include "gui/windows/common/DllModel.h"
#include "gui/windows/common/TextFiles.h"

namespace tarvo::control {

namespace {

constexpr char kFileName[] = "tarvo.cfg";

// Serves twice: it fills the gaps when the file is read and is the base when there is no usable
// file to update. Both values are texts, "reconnect" included, and "bestspeed" is the alias that
// NormalizeCompressionName turns into "lz4".
Json::Value Defaults() {
  Json::Value defaults(Json::objectValue);
  defaults["compress"] = "bestspeed";
  defaults["reconnect"] = "true";
  return defaults;
}

// The file's object; false when there is no file, and `damaged` when there
// is one that is not a JSON object (null counts as empty).
bool ReadFile(const std::string& path, Json::Value& object, bool& damaged) {
  // Cleared before the first return, because the callers pass it uninitialised and read it after a
  // false.
  damaged = false;
  std::string text;
  if (!ReadWholeFile(Utf8ToWide(path), &text)) return false;
  Json::Value value;
  if (Core::JsonText::Read(text, value) != Core::JsonText::ReadResult::kRead || !(value.isObject() || value.isNull())) {
    damaged = true;
    return false;
  }
  object = value.isNull() ? Json::Value(Json::objectValue) : value;
  return true;
}

// A half-written file is never left in its place.
bool WriteFileWhole(const std::string& path, const std::string& text) {
  // The error is dropped because a folder that could not be made shows up as a failed write below.
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  return Core::Tools::WriteFileAtomically(path, text, 0666);
}

}  // namespace

std::string CDllModel::DefaultsFilePath() {
  std::string folder = Core::Tools::GetDataFolder(Core::Tools::IsRunningAsService());
  // Without a data folder the current directory is used, or "." when even that cannot be had; the
  // folder is therefore not empty when its last character is read below.
  if (folder.empty()) {
    char current[4096];
    folder = getcwd(current, sizeof(current)) ? current : ".";
  }
  if (folder.back() != '/') folder += '/';
  return folder + kFileName;
}

std::string CDllModel::DefaultConnectParamsText() { return Core::JsonText::WriteCompact(Defaults()); }

// Stored members win and missing ones come from the defaults, without being written back: a file
// of {"compress":"zlib"} gives "zlib" with reconnect "true". A missing or damaged file gives the
// plain defaults.
std::string CDllModel::GetDefaultConnectParams() const {
  Json::Value object;
  bool damaged;
  if (!ReadFile(DefaultsFilePath(), object, damaged)) return DefaultConnectParamsText();
  const Json::Value defaults = Defaults();
  for (const std::string& name : defaults.getMemberNames()) {
    if (!object.isMember(name)) object[name] = defaults[name];
  }
  return Core::JsonText::WriteStyled(object);
}

bool CDllModel::SetDefaultConnectParams(const std::string& text) {
  Json::Value update;
  if (Core::JsonText::Read(text, update) != Core::JsonText::ReadResult::kRead || !update.isObject()) return false;
  const std::string path = DefaultsFilePath();
  Json::Value base;
  bool damaged;
  if (!ReadFile(path, base, damaged)) {
    // The damaged file has to be moved before the write below, which goes to the same path and
    // would replace it. A false without `damaged` needs no move.
    if (damaged) {
      TARVO_LOGGER(logger);
      const std::string aside = path + ".damaged";
      logger.Warning("The connection defaults file is damaged; it is kept as %s and written anew.", aside.c_str());
      std::rename(path.c_str(), aside.c_str());
    }
    base = Defaults();
  }
  // The merge is by top-level member: {"reconnect":"false"} changes that one and keeps the stored
  // "compress", while a nested object is replaced whole.
  for (const std::string& name : update.getMemberNames()) base[name] = update[name];
  return WriteFileWhole(path, Core::JsonText::WriteStyled(base));
}

// Reads through GetDefaultConnectParams, so with no file it returns "bestspeed", not an empty
// text.
std::string CDllModel::GetDefaultCompress() const {
  Json::Value params;
  return Core::JsonText::Read(GetDefaultConnectParams(), params) == Core::JsonText::ReadResult::kRead
             ? JSON::MemberText(params, "compress")
             : std::string();
}

std::string CDllModel::GetDefaultReconnect() const {
  Json::Value params;
  return Core::JsonText::Read(GetDefaultConnectParams(), params) == Core::JsonText::ReadResult::kRead
             ? JSON::MemberText(params, "reconnect")
             : std::string();
}

}  // namespace tarvo::control
