#pragma once

// The subset of setup information (INF) files that driver choice needs:
// sections of "key = value, value" lines, ';' comments, quoted values and
// %name% substituted from [Strings]. [Version] gives the setup class, the
// [Manufacturer] models give the ids each install section serves, and an
// install section's ".Services" AddService names its service.

#include <optional>
#include <string>
#include <vector>

namespace platform::setupapi {

class InfFile {
 public:
  struct Line {
    std::string key;                  // empty for a line without '='
    std::vector<std::string> values;  // substituted and unquoted
  };
  struct Model {
    std::string description;
    std::string install_section;
    std::vector<std::string> ids;
  };
  struct Match {
    Model model;
    std::string matching_id;
    std::string service;  // from AddService; empty when none
  };

  // Null when a line stands outside any section or a section header is
  // not closed.
  static std::optional<InfFile> Parse(const std::string& text);

  // The lines of `section` (names are case-insensitive), in file order.
  std::vector<Line> Lines(const std::string& section) const;
  // The first value of `key` in `section`, or empty.
  std::string Value(const std::string& section, const std::string& key) const;
  std::string ClassGuid() const { return Value("Version", "ClassGuid"); }
  // Every model of every manufacturer, in file order.
  std::vector<Model> Models() const;
  // The model serving one of `hardware_ids` (tried first, in order), else
  // one of `compatible_ids`; ids compare case-insensitively.
  std::optional<Match> Choose(const std::vector<std::string>& hardware_ids,
                              const std::vector<std::string>& compatible_ids) const;

 private:
  struct Section {
    std::string name;
    std::vector<Line> lines;
  };
  std::vector<Section> sections_;
};

}  // namespace platform::setupapi
