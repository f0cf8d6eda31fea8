/*
 * Turns INF text into sections of key and value lines, and picks from them the model that serves a
 * device's ids. Parse cuts the text into trimmed lines without comments, gathers the [Strings]
 * table, then splits and substitutes each line. Lines is how Value, Models and Choose read the
 * sections, so they share its view of names. Quotes must survive each split, as they shield
 * separators, so Substitute drops them only once a piece is fully split.
 */
#include "platform/setupapi/InfFile.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace platform::setupapi {
namespace {

// The cast keeps bytes above 127 in the range tolower accepts; a negative char there is undefined
// behaviour.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Trim(const std::string& text) {
  // With '\r' among the blanks, lines of a CRLF file read like those ending in '\n' alone.
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Splits `text` at `separator` outside quotes; ';' outside quotes ends the
// line. Quotes are kept, so the caller knows what was quoted.
std::vector<std::string> Split(const std::string& text, char separator) {
  // One part from the start keeps front() and back() valid for empty text; n separators give n + 1
  // parts.
  std::vector<std::string> parts(1);
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (!quoted && c == ';') break;
    if (!quoted && c == separator) {
      parts.emplace_back();
      continue;
    }
    parts.back() += c;
  }
  return parts;
}

// Replaces %name% from `strings` ("%%" is a percent sign) and drops quotes.
std::string Substitute(const std::string& raw, const std::map<std::string, std::string>& strings) {
  // Trimmed before the quotes go, so blanks inside quotes stay.
  std::string text = Trim(raw);
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') continue;
    size_t close = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
    if (close == std::string::npos) {
      result += text[i];
      continue;
    }
    std::string name = text.substr(i + 1, close - i - 1);
    auto it = strings.find(Lower(name));
    // "100%% sure" has an empty name between its signs and gives "100% sure"; an unknown name
    // stays as written, signs included.
    result += name.empty() ? "%" : it != strings.end() ? it->second : "%" + name + "%";
    i = close;
  }
  return result;
}

}  // namespace

std::optional<InfFile> InfFile::Parse(const std::string& text) {
  struct RawLine {
    // An index, not a pointer: sections_ may reallocate as later headers are added.
    size_t section;
    std::string text;
  };
  InfFile file;
  std::vector<RawLine> raw;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Called for its ';' cut outside quotes: the separator is a NUL, not a character of normal
    // text.
    std::string line = Trim(Split(text.substr(start, end - start), '\0').front());
    start = end + 1;
    if (line.empty()) continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string::npos) return std::nullopt;
      file.sections_.push_back(Section{Trim(line.substr(1, close - 1)), {}});
      continue;
    }
    if (file.sections_.empty()) return std::nullopt;
    raw.push_back(RawLine{file.sections_.size() - 1, line});
  }
  // [Strings] first, so every other line can use them.
  std::map<std::string, std::string> strings;
  for (const RawLine& line : raw) {
    if (Lower(file.sections_[line.section].name) != "strings") continue;
    std::vector<std::string> halves = Split(line.text, '=');
    // The empty table means a %name% inside a string is not resolved further, though "%%" still
    // becomes "%". The last of several equal names wins.
    if (halves.size() == 2) strings[Lower(Trim(halves[0]))] = Substitute(halves[1], {});
  }
  for (const RawLine& line : raw) {
    // The key ends at the first '=' outside quotes; the values keep any later one.
    std::vector<std::string> halves = Split(line.text, '=');
    Line parsed;
    std::string values = halves.front();
    if (halves.size() > 1) {
      parsed.key = Substitute(halves[0], strings);
      // "Key=a=b,c" splits into "Key", "a" and "b,c"; joined again as "a=b,c", it gives the values
      // "a=b" and "c".
      values = halves[1];
      for (size_t i = 2; i < halves.size(); ++i) values += "=" + halves[i];
    }
    for (const std::string& value : Split(values, ',')) {
      // Substituting after the split keeps a string that contains a comma as one value.
      parsed.values.push_back(Substitute(value, strings));
    }
    file.sections_[line.section].lines.push_back(std::move(parsed));
  }
  return file;
}

// Sections repeated under one name are joined. A missing section gives no lines, just like an
// empty one.
std::vector<InfFile::Line> InfFile::Lines(const std::string& section) const {
  std::vector<Line> lines;
  for (const Section& one : sections_) {
    if (Lower(one.name) == Lower(section)) {
      lines.insert(lines.end(), one.lines.begin(), one.lines.end());
    }
  }
  return lines;
}

std::string InfFile::Value(const std::string& section, const std::string& key) const {
  for (const Line& line : Lines(section)) {
    if (Lower(line.key) == Lower(key) && !line.values.empty()) return line.values.front();
  }
  return {};
}

std::vector<InfFile::Model> InfFile::Models() const {
  std::vector<Model> models;
  for (const Line& manufacturer : Lines("Manufacturer")) {
    if (manufacturer.values.empty()) continue;
    // "models section, decoration, ...": each decorated form is a section too.
    std::vector<std::string> sections{manufacturer.values.front()};
    for (size_t i = 1; i < manufacturer.values.size(); ++i) {
      // "Models,NTamd64" reads [Models] and then [Models.NTamd64], so a model listed in both is
      // returned twice.
      sections.push_back(manufacturer.values.front() + "." + manufacturer.values[i]);
    }
    for (const std::string& section : sections) {
      for (const Line& line : Lines(section)) {
        if (line.values.size() < 2) continue;
        Model model{line.key, line.values.front(), {}};
        model.ids.assign(line.values.begin() + 1, line.values.end());
        models.push_back(std::move(model));
      }
    }
  }
  return models;
}

// The loop order sets the precedence: the device's earlier id beats a later one wherever their
// models stand in the file, and file order decides only between models serving the same id.
std::optional<InfFile::Match> InfFile::Choose(
    const std::vector<std::string>& hardware_ids,
    const std::vector<std::string>& compatible_ids) const {
  std::vector<Model> models = Models();
  for (const auto* ids : {&hardware_ids, &compatible_ids}) {
    for (const std::string& id : *ids) {
      for (const Model& model : models) {
        for (const std::string& served : model.ids) {
          if (Lower(served) != Lower(id)) continue;
          Match match{model, id, {}};
          for (const Line& line : Lines(model.install_section + ".Services")) {
            if (Lower(line.key) == "addservice" && !line.values.empty()) {
              // The last AddService line wins; its first value is the service name.
              match.service = line.values.front();
            }
          }
          return match;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace platform::setupapi
