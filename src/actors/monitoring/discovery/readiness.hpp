#pragma once
// When a file found under a monitored folder counts as written to its end: no process holds it
// open for writing and its size, times and identity then stay unchanged for the settle window.
// The watcher's readiness waits and the scans both decide by these rules.
#include <chrono>
#include <optional>
#include <string>

#include "platform/file_state.hpp"

namespace tovrel::actors::monitoring::discovery {

// The successive looks of one readiness wait at its file.
class FileSettling {
 public:
  // confirmed: the writer's close (or the file's move into place) was seen, or the path came
  // from a scan; only then may a file whose writers cannot be probed count as ready.
  bool observe(const platform::FileStamp& stamp, platform::Writers writers, bool confirmed,
               std::chrono::steady_clock::time_point now, std::chrono::milliseconds settle);
  // The file vanished, emptied or turned into something else.
  void reset() { last_.reset(); }

 private:
  std::optional<platform::FileStamp> last_;
  std::chrono::steady_clock::time_point since_{};
};

// A scan's test of a regular file it met: changed within the settle window (by the file's own
// times against the wall clock) or held open by a writer. Such a file goes to a readiness wait.
bool still_being_written(const platform::FileSystem& fs, const std::string& path,
                         const platform::FileStamp& stamp,
                         std::chrono::system_clock::time_point now,
                         std::chrono::milliseconds settle);

}  // namespace tovrel::actors::monitoring::discovery
