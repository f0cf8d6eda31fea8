/*
 * Parses and writes JSON through jsoncpp with fixed options, keeping a reader and two writers for
 * each thread, so that concurrent calls share no parser or writer state.
 */
#include "common/Core/JsonText/JsonText.h"

#include <json/reader.h>
#include <json/writer.h>

#include <exception>
#include <memory>

namespace tarvo::Core::JsonText {
namespace {

std::unique_ptr<Json::CharReader> MakeReader() {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Comments are accepted but not collected, so a text that is read and written back loses them.
  builder["allowComments"] = true;
  builder["stackLimit"] = kMaxDepth;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

std::unique_ptr<Json::StreamWriter> MakeWriter(const char* indentation) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indentation;
  builder["commentStyle"] = "None";
  builder["emitUTF8"] = true;
  return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

std::string Write(Json::StreamWriter& writer, const Json::Value& value) {
  Json::OStringStream stream;
  writer.write(value, &stream);
  return stream.str();
}

}  // namespace

ReadResult Read(const char* begin, const char* end, Json::Value& value) {
  try {
    // A reader keeps state while it parses; one per thread serves every text.
    thread_local const std::unique_ptr<Json::CharReader> reader = MakeReader();
    // The null argument declines the parser's error text; callers learn only which kind of failure
    // it was.
    return reader->parse(begin, end, &value, nullptr) ? ReadResult::kRead : ReadResult::kMalformed;
  } catch (const std::exception&) {
    // The reader's only throw is its stack limit.
    return ReadResult::kTooDeep;
  }
}

ReadResult Read(const std::string& text, Json::Value& value) {
  return Read(text.data(), text.data() + text.size(), value);
}

std::string WriteCompact(const Json::Value& value) {
  // With empty indentation the writer adds no line breaks or spaces: {"a":1}.
  thread_local const std::unique_ptr<Json::StreamWriter> writer = MakeWriter("");
  return Write(*writer, value);
}

std::string WriteStyled(const Json::Value& value) {
  thread_local const std::unique_ptr<Json::StreamWriter> writer = MakeWriter("   ");
  return Write(*writer, value);
}

}  // namespace tarvo::Core::JsonText
