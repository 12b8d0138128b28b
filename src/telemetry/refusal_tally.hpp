#pragma once
// What a flood of refused attempts may cost the log: the first of each key is told, the rest
// counted into the next line, and no more than one line is written a minute, whatever the flood.
// Not thread-safe: the caller holds its own lock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>

namespace tovrel::telemetry {

template <class Key>
class RefusalTally {
 public:
  struct Line {
    bool first_of_key = false;
    Key key{};
    std::uint64_t refused = 0;  // refusals since the last line, this one included
  };
  static constexpr std::chrono::seconds kInterval{60};

  // Counts one refusal; the line to write now, if any.
  std::optional<Line> refuse(const Key& key, std::chrono::steady_clock::time_point now) {
    ++pending_;
    if (last_line_ && now - *last_line_ < kInterval) return std::nullopt;
    Line line{logged_.insert(key).second, key, pending_};
    pending_ = 0;
    last_line_ = now;
    return line;
  }

 private:
  std::set<Key> logged_;
  std::uint64_t pending_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_line_;
};

}  // namespace tovrel::telemetry
