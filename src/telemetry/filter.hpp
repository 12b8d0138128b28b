#pragma once
// The global log filter built from directives ("info", "app::database=debug,upload.worker=warn"):
// a target directive matches every target it is a prefix of, and the most specific match decides.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/log.hpp"

namespace tovrel::telemetry {

inline constexpr const char* kLogFilterVariable = "TOVREL_LOG";
inline constexpr std::string_view kDefaultDirectives = "info";
// Directives of the console alone, which then shows only what passes both (scripts/run keeps
// it to warnings and the start-up lines); the other layers are not affected.
inline constexpr const char* kConsoleFilterVariable = "TOVREL_CONSOLE_LOG";

class DirectiveFilter {
 public:
  // Absent when any directive does not parse. An empty text gives a filter that passes nothing.
  static std::optional<DirectiveFilter> parse(std::string_view text);
  // From the variable's raw value: unset, not UTF-8 or unparsable gives "info".
  static DirectiveFilter from_variable(const char* value);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int min_level;       // lowest Level that passes; above Error for "off"
  };
  std::vector<Directive> directives_;  // most specific first
};

// Installs `filter` as the facade's global filter.
void install_filter(DirectiveFilter filter);

}  // namespace tovrel::telemetry
