/*
 * Decides whether a file has stopped changing, either over successive looks timed on the steady
 * clock, or from a single look that sets the file's own times against the wall clock.
 */
#include "actors/monitoring/discovery/readiness.hpp"

#include <algorithm>

namespace tovrel::actors::monitoring::discovery {

bool FileSettling::observe(const platform::FileStamp& stamp, platform::Writers writers,
                           bool confirmed, std::chrono::steady_clock::time_point now,
                           std::chrono::milliseconds settle) {
  if (writers == platform::Writers::writing) {
    last_.reset();
    return false;
  }
  if (last_ != stamp) {
    last_ = stamp;
    since_ = now;
  }
  if (now - since_ < settle) return false;
  return writers == platform::Writers::none || confirmed;
}

bool still_being_written(const platform::FileSystem& fs, const std::string& path,
                         const platform::FileStamp& stamp,
                         std::chrono::system_clock::time_point now,
                         std::chrono::milliseconds settle) {
  // The later time counts: a copy that keeps an old mtime still has a fresh ctime. A time ahead of
  // the clock gives a negative age and so counts as recent.
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(std::max(stamp.mtime_ns, stamp.ctime_ns))));
  if (now - changed < settle) return true;
  return platform::probe_writers(path, fs) == platform::Writers::writing;
}

}  // namespace tovrel::actors::monitoring::discovery
