#pragma once
// Databases for the upload lists and statistics: targets with monitorings, files, verdicts of
// every kind and uploads of every status, optionally all with equal sort keys. Deterministic.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/sqlite.hpp"

namespace tovrel::test {

struct QueueListsShape {
  std::string name;
  int targets = 0;
  int rows_per_target = 0;
  bool equal_keys = false;   // every row the same name, size, progress and creation time
  bool mostly_done = false;  // five uploads in six finished, as after a run
};

inline void PrintTo(const QueueListsShape& shape, std::ostream* os) { *os << shape.name; }

inline const std::vector<QueueListsShape>& queue_lists_shapes() {
  static const std::vector<QueueListsShape> shapes = {
      {"empty", 0, 0, false},
      {"one_target", 1, 40, false},
      {"several_targets", 3, 23, false},
      {"equal_sort_keys", 2, 30, true},
      {"mostly_done", 2, 60, false, true},
  };
  return shapes;
}

inline void queue_lists_exec(database::Connection& c, std::string_view sql,
                             const database::Params& params = {}) {
  auto done = c.execute(sql, params);
  ASSERT_TRUE(done.has_value()) << done.error().text() << "\n" << sql;
}

// Target i is "t<i>"; the last of three or more has its monitoring removed. Row r of a target:
// a file, a verdict (most 'valid'), and for valid ones an upload whose status runs through all
// seven; every fifth upload was added by hand, every seventh has no file row, and some files
// change size after their upload was queued.
inline void seed_queue_lists(database::Connection& c, const QueueListsShape& shape) {
  static const char* kStatuses[] = {"pending",   "done",      "uploading", "failed",
                                    "preparing", "cancelled", "retrying",  "done"};
  static const char* kVerdicts[] = {"valid", "valid",     "in_server", "valid", "invalid_extension",
                                    "valid", "duplicated"};
  for (int t = 0; t < shape.targets; ++t) {
    const std::string target = fmt::format("t{}", t);
    queue_lists_exec(c, "INSERT INTO targets (id, type, name) VALUES (?1, 'album', ?2)",
                     {target, "Album " + target});
    queue_lists_exec(c,
                     "INSERT INTO monitorings (target_id, root_path, status, created_at) "
                     "VALUES (?1, ?2, 'active', ?3)",
                     {target, "/r/" + target, fmt::format("2025-01-0{} 08:00:00", 1 + t % 3)});
    for (int r = 0; r < shape.rows_per_target; ++r) {
      const int k = (r * 7 + t * 3) % shape.rows_per_target;
      const std::string name =
          shape.equal_keys ? "same.jpg" : fmt::format("IMG_{:03}.{}", k, r % 4 ? "jpg" : "mov");
      const std::string dir = fmt::format("/r/{}/d{}", target, r);
      const std::int64_t size = shape.equal_keys ? 1000 : 1000 + (k % 9) * 10;
      const std::string created = shape.equal_keys
                                      ? "2025-01-02 10:00:00"
                                      : fmt::format("2025-01-02 10:00:{:02}", (r * 13) % 60 / 3);
      queue_lists_exec(c,
                       "INSERT INTO files (directory_path, file_name, full_path, file_size, "
                       "media_type) VALUES (?1, ?2, ?3, ?4, ?5)",
                       {dir, name, dir + "/" + name, size, r % 4 ? "photo" : "video"});
      const std::int64_t file = c.last_insert_rowid();
      const char* verdict = kVerdicts[r % 7];
      queue_lists_exec(c,
                       "INSERT INTO monitoring_files (file_id, target_id, monitoring_id, "
                       "root_path, status, created_at) SELECT ?1, ?2, id, root_path, ?3, ?4 "
                       "FROM monitorings WHERE target_id = ?2",
                       {file, target, verdict, created});
      if (std::string_view(verdict) != "valid" && r % 3) continue;
      const char* status = kStatuses[r % 8];
      const bool manual = r % 5 == 4;
      const bool no_file = r % 7 == 6;
      const std::int64_t progress =
          shape.equal_keys ? 50 : (std::string_view(status) == "done" ? 100 : (r * 11) % 100);
      queue_lists_exec(
          c,
          "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, "
          "media_type, monitoring_id, status, progress, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
          "CASE WHEN ?8 THEN NULL ELSE (SELECT id FROM monitorings WHERE target_id = ?2) END, "
          "?9, ?10, ?11, ?11)",
          {fmt::format("{:08x}-{}", (r * 2654435761u + t) & 0xffffffffu, target), target,
           no_file ? database::SqlValue{} : database::SqlValue{file}, "u-" + name, dir + "/" + name,
           size + r % 2, r % 4 ? "photo" : "video", manual, status, progress, created});
      if (r % 6 == 1) {
        queue_lists_exec(c, "UPDATE files SET file_size = file_size + 5 WHERE id = ?1", {file});
      }
    }
  }
  if (shape.mostly_done) {
    queue_lists_exec(c, "UPDATE uploads SET status = 'done', progress = 100 WHERE rowid % 6 != 0");
  }
  if (shape.targets >= 3) {
    queue_lists_exec(c,
                     "UPDATE monitorings SET deleted_at = CURRENT_TIMESTAMP WHERE target_id = ?1",
                     {fmt::format("t{}", shape.targets - 1)});
  }
}

}  // namespace tovrel::test
