// The monitoring-file commands: short lists, counts, checksum records, duplicate places and the
// paginated query, through the dispatcher over a real user database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "interface/monitoring/commands_fixture.hpp"
#include "interface/monitoring/files.hpp"
#include "interface/monitoring/timing.hpp"
#include "support/log_capture.hpp"

namespace tovrel::interface::monitoring {
namespace {

using nlohmann::json;

// Passed as a limit and as page numbers, this value is larger than a signed 64-bit integer, which
// is the widest integer SQLite can bind, so the queries have to cope with it rather than hand it
// on unchanged.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Keeps the order of the reply, so a caller can check sorting with it. at() and get() throw on a
// missing or non-string name, which fails the test instead of comparing a blank.
std::vector<std::string> names(const json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.at("file_name").get<std::string>());
  return out;
}

// Takes its argument by value, so the caller's list keeps its order. Used where only the set of
// rows matters.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class FileListsTest : public test::MonitoringCommandsTest {};

// The dates are out of step with the insertion order on purpose: a2 is at second 3, a3 at 2 and a1
// at 1, so target A must read a2, a3, a1, while plain insertion order would give a1, a2, a3.
TEST_F(FileListsTest, ShortListsReadTheirScopeNewestFirst) {
  target("A");
  target("B");
  const auto a1 = file("/p/a1.jpg");
  const auto a2 = file("/p/a2.jpg");
  const auto a3 = file("/p/a3.jpg");
  const auto b1 = file("/p/b1.jpg");
  monitoring_file(a1, "A", "valid", "2024-01-01 00:00:01");
  monitoring_file(a2, "A", "in_server", "2024-01-01 00:00:03");
  monitoring_file(a3, "A", "hidden_file", "2024-01-01 00:00:02");
  monitoring_file(b1, "B", "valid", "2024-01-01 00:00:04");
  // a1 has an upload of its own target; b1 one of another target only.
  upload({.id = "u1", .target_id = "A", .status = "failed", .file_id = a1});
  // u2 names b1's file under target A, but b1 is monitored under B, so b1 still counts as ignored.
  // u1 has failed and takes a1 off the ignored list all the same.
  upload({.id = "u2", .target_id = "A", .status = "done", .file_id = b1});

  // A null targetId reads like a missing one and covers both targets, while an empty string is a
  // real filter that matches no target. A limit of 0 gives an empty list and does not fall back to
  // the default.
  const struct {
    const char* command;
    json args;
    std::vector<std::string> expected;
  } cases[] = {
      {"get_discovered_files", json::object(), {"b1.jpg", "a2.jpg", "a3.jpg", "a1.jpg"}},
      {"get_discovered_files", {{"targetId", "A"}}, {"a2.jpg", "a3.jpg", "a1.jpg"}},
      {"get_discovered_files", {{"targetId", nullptr}, {"limit", 2}}, {"b1.jpg", "a2.jpg"}},
      {"get_discovered_files", {{"targetId", ""}}, {}},
      {"get_discovered_files", {{"limit", 0}}, {}},
      {"get_discovered_files", {{"limit", kU64Max}}, {"b1.jpg", "a2.jpg", "a3.jpg", "a1.jpg"}},
      // Without an upload row for the same file and target, whatever the verdict.
      {"get_ignored_files", json::object(), {"b1.jpg", "a2.jpg", "a3.jpg"}},
      {"get_ignored_files", {{"targetId", "A"}}, {"a2.jpg", "a3.jpg"}},
      {"get_files_by_status", {{"targetId", "A"}, {"status", "valid"}}, {"a1.jpg"}},
      {"get_files_by_status", {{"targetId", "A"}, {"status", "VALID"}}, {}},
      {"get_files_by_status", {{"targetId", "A"}, {"status", "nonsense"}}, {}},
      {"get_files_by_status", {{"targetId", "B"}, {"status", "valid"}, {"limit", 0}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(ok(c.command, c.args)), c.expected) << c.command << " " << c.args.dump();
  }

  // The whole row is compared as text, so the key order is pinned as well as the values; that
  // needs ok_ordered, since plain nlohmann::json sorts its keys.
  const auto first = ok_ordered("get_files_by_status", {{"targetId", "A"}, {"status", "valid"}})[0];
  EXPECT_EQ(first.dump(),
            fmt::format(R"({{"file_id":{},"file_path":"/p/a1.jpg","file_name":"a1.jpg",)"
                        R"("target_id":"A","target_name":"Álbum","status":"valid",)"
                        R"("file_extension":"jpg","file_size":100,"created_at":)"
                        R"("2024-01-01 00:00:01","root_path":"/root","subfolder":"sub",)"
                        R"("media_type":"photo"}})",
                        a1));
}

// 101 rows are one more than the default, so a list cut at 100 can be told from one that is not.
// The ignored list returns all 101, as none of these files has an upload.
TEST_F(FileListsTest, TheDefaultLimitIsAHundred) {
  target("A");
  for (int i = 0; i < 101; ++i) monitoring_file(file(fmt::format("/p/{}.jpg", i)), "A");
  EXPECT_EQ(ok("get_discovered_files").size(), 100u);
  EXPECT_EQ(ok("get_ignored_files").size(), 101u);
  EXPECT_EQ(ok("get_files_by_status", {{"targetId", "A"}, {"status", "valid"}}).size(), 100u);
}

// The lists fail whole on a row they cannot read; the counts and the duplicate places leave
// it out.
TEST_F(FileListsTest, AnUnreadableRowFailsTheListsButIsLeftOutOfTheDuplicatePlaces) {
  target("A");
  monitoring_file(file("/p/good.jpg"), "A");
  const auto odd = file("/q/good.jpg");
  monitoring_file(odd, "A");
  // The integer breaks only the reading of created_at. The error below gives its column as 8,
  // counted from zero in the key order of a list row: file_id is 0, file_size is 7 and created_at
  // is 8.
  exec("UPDATE monitoring_files SET created_at = 12345 WHERE file_id = ?1", {odd});

  for (const char* command : {"get_discovered_files", "get_ignored_files"}) {
    EXPECT_EQ(failed(command).get<std::string>(),
              "Erro ao coletar resultados: Invalid column type Integer at index: 8, name: "
              "created_at")
        << command;
  }
  // Both rows are counted here: the one with the integer date is still one of the two valid files.
  EXPECT_EQ(ok("count_files_by_status", {{"targetId", "A"}}), json({{"valid", 2}}));
  // Both files are called good.jpg, so /q/good.jpg would be a second place if its row could be
  // read. A monitored place reports created_at as its uploaded_at, which is why the bad date
  // matters here.
  const auto places = ok("get_duplicate_locations", {{"fileName", "good.jpg"}});
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(places[0]["file_path"], "/p/good.jpg");
}

// A verdict without rows is absent from the object rather than present as 0, and B's deleted file
// does not show under A. An id with no target row, such as C, gives an empty object, not an error.
TEST_F(FileListsTest, CountsByVerdict) {
  target("A");
  target("B");
  monitoring_file(file("/p/1.jpg"), "A", "valid");
  monitoring_file(file("/p/2.jpg"), "A", "valid");
  monitoring_file(file("/p/3.jpg"), "A", "in_server");
  monitoring_file(file("/p/4.jpg"), "B", "deleted");
  EXPECT_EQ(ok("count_files_by_status", {{"targetId", "A"}}),
            json({{"valid", 2}, {"in_server", 1}}));
  EXPECT_EQ(ok("count_files_by_status", {{"targetId", "C"}}), json::object());
}

TEST_F(FileListsTest, ChecksumRecordsByIdAndExactPath) {
  const auto first = file("/p/IMG.jpg", 5, "abc");
  // Written as raw SQL to get a second row with the same full_path but another directory. It names
  // no checksum, which is why the record found by path carries null.
  exec(
      "INSERT INTO files (directory_path, file_name, full_path, file_size, discovered_at) "
      "VALUES ('/other', 'IMG.jpg', '/p/IMG.jpg', 7, '2024-05-01 10:00:00')");
  // Relies on SQLite handing out the next id in sequence, so no other row may be added to files
  // between the two inserts.
  const auto second = first + 1;

  const auto by_id = ok("get_file_checksum_info", {{"fileId", first}});
  EXPECT_EQ(by_id["checksum"], "abc");
  EXPECT_EQ(by_id["full_path"], "/p/IMG.jpg");
  // An unknown id is a successful reply holding null, not a failure; an unknown path behaves the
  // same way below.
  EXPECT_EQ(ok("get_file_checksum_info", {{"fileId", 999}}), nullptr);

  const auto by_path = ok_ordered("get_file_checksum_info_by_path", {{"path", "/p/IMG.jpg"}});
  EXPECT_EQ(by_path.dump(),
            fmt::format(R"({{"file_id":{},"file_name":"IMG.jpg","checksum":null,"file_size":7,)"
                        R"("discovered_at":"2024-05-01 10:00:00","full_path":"/p/IMG.jpg"}})",
                        second));
  // A trailing slash, another letter case and a trailing space each miss, so the path is compared
  // as given, without trimming or folding.
  for (const char* other : {"/p/IMG.jpg/", "/p/img.jpg", "/p/IMG.jpg "}) {
    EXPECT_EQ(ok("get_file_checksum_info_by_path", {{"path", other}}), nullptr) << other;
  }
}

// The arguments are complete, so no case stops at argument parsing. The paginated case uses the
// mode "Discovered", which is refused as unknown when a database is open; getting the login text
// here shows that the database is checked before the mode.
TEST_F(FileListsTest, BeforeLoginEveryQueryAnswersThePoolText) {
  db.reset();
  const std::string text = "Database não inicializado. Faça login primeiro.";
  const struct {
    const char* command;
    json args;
  } cases[] = {
      {"get_discovered_files", json::object()},
      {"get_ignored_files", json::object()},
      {"get_files_by_status", {{"targetId", "A"}, {"status", "valid"}}},
      {"count_files_by_status", {{"targetId", "A"}}},
      {"get_file_checksum_info", {{"fileId", 1}}},
      {"get_file_checksum_info_by_path", {{"path", "/p"}}},
      {"get_duplicate_locations", {{"fileName", "a.jpg"}}},
      {"query_monitoring_files_paginated",
       {{"params", {{"target_id", "A"}, {"mode", "Discovered"}, {"page", 1}, {"per_page", 1}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(failed(c.command, c.args), text) << c.command;
}

TEST_F(FileListsTest, NegativeOrFractionalLimitsAreRefusedBeforeTheQuery) {
  for (const json& limit : {json(-1), json(1.5), json("10")}) {
    const auto reply = failed("get_discovered_files", {{"limit", limit}});
    EXPECT_TRUE(reply.get<std::string>().starts_with(
        "invalid args `limit` for command `get_discovered_files`: "))
        << reply;
  }
  // Zero starts show that the refusal comes from argument parsing, before the handler runs. The
  // string "10" is refused too, so numbers in text form are not converted.
  EXPECT_EQ(ipc.handler_starts("get_discovered_files"), 0u);
}

class DuplicatesTest : public test::MonitoringCommandsTest {
 protected:
  // This override hides the base SetUp, so it has to call it by name, and does so before inserting
  // the target that the rows of these tests refer to.
  void SetUp() override {
    MonitoringCommandsTest::SetUp();
    target("A", "Casamento", "evento");
  }
  // Counts only the remote places, so a match from a monitored folder or the queue cannot pass for
  // a match on the stored remote name.
  std::size_t server_rows(const std::string& given) {
    std::size_t n = 0;
    for (const auto& place : ok("get_duplicate_locations", {{"fileName", given}})) {
      if (place["location"] == "server") ++n;
    }
    return n;
  }
};

// The given side is composed, trimmed and lower-cased in full; the stored side only through
// SQLite's ASCII LOWER and space TRIM, its stem cut at the first dot, the given one at the last.
TEST_F(DuplicatesTest, RemoteNamesMeetByExactNameNormalisedNameOrStem) {
  // The escapes are UTF-8 bytes: CC 81 is a combining acute accent and C2 A0 a no-break space. A
  // hex escape in C++ runs on over any hex digits that follow it, so the next character must not
  // be one; here it is a dot or the closing quote.
  const struct {
    const char* stored;
    const char* given;
    bool found;
  } cases[] = {
      {"IMG_0001.JPG", "IMG_0001.JPG", true},
      {"img_0001.jpg", "IMG_0001.JPG", true},   // normalised name
      {"IMG_0001.HEIC", "IMG_0001.JPG", true},  // normalised stem
      {"IMG_0001.JPG", "img_0001.jpg", true},
      {"IMG_0001.JPG", "IMG_0001.MOV", true},
      {"IMG_0002.JPG", "IMG_0001.JPG", false},
      {"a.b.jpg", "a.b.jpg", true},
      {"a.b.png", "a.b.jpg", false},  // given stem a.b, stored stem a
      {"a.b.png", "a.jpg", true},
      {"A.b.mov", "a.jpg", true},
      {"CAFÉ.JPG", "café.jpg", false},          // LOWER folds ASCII only
      {"café.jpg", "cafe\xCC\x81.jpg", true},   // decomposed é meets the composed one
      {"cafe\xCC\x81.jpg", "café.jpg", false},  // the stored side is not composed
      {"  img.jpg ", "IMG.JPG", true},          // stored spaces trimmed
      {"img.jpg", " IMG.JPG\xC2\xA0", true},    // given Unicode white space trimmed
      {".x.png", ".jpg", true},                 // both stems empty
  };
  for (const auto& c : cases) {
    // Each case starts from an empty table, so the count speaks for one stored name. It must be
    // exactly 1 even where several rules agree: IMG_0001.JPG against itself matches by exact name,
    // normalised name and stem, yet gives one place.
    exec("DELETE FROM target_midias");
    exec("INSERT INTO target_midias (target_id, file_name) VALUES ('A', ?1)", {c.stored});
    EXPECT_EQ(server_rows(c.given), c.found ? 1u : 0u) << c.stored << " / " << c.given;
  }
}

TEST_F(DuplicatesTest, LocalPlacesCompareNamesExactlyAndTheContentSourceIsSkippedOnlyWhenAsked) {
  exec(
      "INSERT INTO target_midias (target_id, file_name, folder_id, synced_at) VALUES "
      "('A', 'IMG_1.JPG', 0, '2024-02-01 00:00:00'), ('A', 'IMG_1.JPG', 7, '2024-02-02 00:00:00')");
  // Each file has one part to play. The first matches by name and by content but may appear once
  // only; the second differs in letter case and is reachable by content alone; the third matches
  // both ways but is left out for its in_server verdict; the fourth has another name and an empty
  // checksum.
  monitoring_file(file("/f/IMG_1.JPG", 1, "sum"), "A", "valid", "2024-03-01 00:00:00");
  monitoring_file(file("/f/img_1.jpg", 1, "sum"), "A", "valid", "2024-03-02 00:00:00");
  monitoring_file(file("/g/IMG_1.JPG", 1, "sum"), "A", "in_server");
  monitoring_file(file("/g/copy.jpg", 1, ""), "A", "valid");
  const char* statuses[] = {"pending", "uploading", "retrying", "preparing",
                            "done",    "failed",    "cancelled"};
  // One upload per status, all with the same name and path. Only three of the seven become queue
  // places in the expected list.
  for (const char* s : statuses) {
    upload({.id = s,
            .target_id = "A",
            .status = s,
            .file_name = "IMG_1.JPG",
            .created_at = "2024-04-01 00:00:00"});
  }

  const auto places =
      ok_ordered("get_duplicate_locations", {{"fileName", "IMG_1.JPG"}, {"checksum", "sum"}});
  // Reduces a place to its location and path, with "-" for the null path of a remote place. The
  // list is compared sorted; the order of the sources is checked separately, through the first and
  // last rows.
  std::vector<std::string> seen;
  for (const auto& p : places) {
    seen.push_back(p["location"].get<std::string>() + " " +
                   (p["file_path"].is_null() ? "-" : p["file_path"].get<std::string>()));
  }
  EXPECT_EQ(sorted(seen), sorted({"server -", "server -", "local_folder /f/IMG_1.JPG",
                                  "local_queue /queue/IMG_1.JPG", "local_queue /queue/IMG_1.JPG",
                                  "local_queue /queue/IMG_1.JPG", "local_folder /f/img_1.jpg"}));
  // In the order of the sources: remote, monitored by name, queue, monitored by content.
  EXPECT_EQ(places[0]["location"], "server");
  EXPECT_EQ(places.back().dump(),
            R"({"target_id":"A","target_name":"Casamento","target_type":"evento",)"
            R"("location":"local_folder","file_path":"/f/img_1.jpg",)"
            R"("uploaded_at":"2024-03-02 00:00:00"})");

  // The fixed 6 is two remote rows, one file monitored under that exact name and three queue rows.
  // The content search adds to it: "sum" brings in /f/img_1.jpg for 7, while "other" matches
  // nothing and leaves 6.
  const struct {
    json checksum;
    std::size_t content_rows;
  } checksums[] = {
      {nullptr, 0}, {"mock-checksum-disabled", 0}, {"sum", 1}, {"", 1}, {"other", 0},
  };
  for (const auto& c : checksums) {
    json args = {{"fileName", "IMG_1.JPG"}, {"checksum", c.checksum}};
    EXPECT_EQ(ok("get_duplicate_locations", args).size(), 6 + c.content_rows) << c.checksum;
  }
  // An empty checksum is looked for like any other: the file with an empty checksum is found.
  const auto empty = ok("get_duplicate_locations", {{"fileName", "IMG_1.JPG"}, {"checksum", ""}});
  EXPECT_EQ(empty.back()["file_path"], "/g/copy.jpg");
  EXPECT_EQ(ok("get_duplicate_locations", {{"fileName", "IMG_1.JPG"}}).size(), 6u);
}

// Foreign keys are off for this insert because the upload names a target that does not exist. The
// place must still be listed, with the fallback name and type, so a lookup that drops rows without
// a target would break this.
TEST_F(DuplicatesTest, APlaceWithoutATargetRowIsAnUnnamedAlbum) {
  exec_without_foreign_keys(
      "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
      "VALUES ('u', 'gone', 'x.jpg', '/x.jpg', 1, 'pending')");
  const auto places = ok("get_duplicate_locations", {{"fileName", "x.jpg"}});
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(places[0]["target_name"], "");
  EXPECT_EQ(places[0]["target_type"], "album");
}

// The rows are laid out so that sorting by size, by status and by date gives three different
// orders for the monitored files. Target U holds one file and one upload that must stay out of T's
// pages.
class PageTest : public test::MonitoringCommandsTest {
 protected:
  void SetUp() override {
    MonitoringCommandsTest::SetUp();
    target("T");
    target("U");
    a = file("/m/a.jpg", 300);
    const auto b = file("/m/b.mov", 100, std::nullopt, "video");
    const auto c = file("/m/c_x.jpg", 200);
    monitoring_file(a, "T", "valid", "2024-01-01 00:00:01");
    monitoring_file(b, "T", "in_server", "2024-01-01 00:00:02");
    monitoring_file(c, "T", "hidden_file", "2024-01-01 00:00:03");
    monitoring_file(file("/m/u.jpg"), "U");
    const struct {
      const char* id;
      const char* status;
      const char* name;
      std::int64_t size;
      const char* media;
    } uploads[] = {
        {"up1", "pending", "a.jpg", 40, "photo"},    {"up2", "preparing", "p.jpg", 10, "photo"},
        {"up3", "uploading", "u1.jpg", 30, "photo"}, {"up4", "retrying", "r.mov", 20, "video"},
        {"up5", "done", "d.jpg", 1, "photo"},        {"up6", "failed", "f.jpg", 1, "photo"},
        {"up7", "cancelled", "x.jpg", 1, "photo"},
    };
    // Gives the uploads rising times, so up1 is the oldest and up7 the newest. The format puts a
    // fixed 0 before the number, so a tenth upload would produce a malformed time.
    int n = 0;
    for (const auto& u : uploads) {
      // Only up1 is tied to a monitored file, which takes a.jpg out of the ignored mode. The id is
      // wrapped in std::string because comparing two char pointers would compare addresses, not
      // text.
      upload({.id = u.id,
              .target_id = "T",
              .status = u.status,
              .file_name = u.name,
              .file_id = std::string(u.id) == "up1" ? std::optional<std::int64_t>(a) : std::nullopt,
              .file_size = u.size,
              .media_type = u.media,
              .created_at = fmt::format("2024-01-02 00:00:0{}", ++n)});
    }
    upload({.id = "other", .target_id = "U", .status = "pending", .file_name = "o.jpg"});
  }

  // The given keys replace the defaults or are added to them. There is no default mode, so each
  // caller must pass one. With 50 rows per page, everything in the fixture fits on page one.
  json page(json params) {
    json p = {{"target_id", "T"}, {"page", 1}, {"per_page", 50}};
    p.update(params);
    return ok("query_monitoring_files_paginated", {{"params", p}});
  }

  // The id of /m/a.jpg, kept as a member because a test compares it with the file_id of the upload
  // row.
  std::int64_t a = 0;
};

TEST_F(PageTest, ModesAndFilters) {
  // The queue modes group the upload statuses: enqueued is pending alone, uploading also takes
  // retrying, and active takes those three plus preparing. So p.jpg shows only under active, and
  // the cancelled x.jpg under none of them. The expected names are written in sorted order, as the
  // result is sorted before comparing.
  const struct {
    json params;
    std::vector<std::string> expected;
  } cases[] = {
      {{{"mode", "discovered"}}, {"a.jpg", "b.mov", "c_x.jpg"}},
      {{{"mode", "ignored"}}, {"b.mov", "c_x.jpg"}},
      {{{"mode", "discovered"}, {"status", "in_server"}}, {"b.mov"}},
      {{{"mode", "ignored"}, {"status", "valid"}}, {}},
      {{{"mode", "discovered"}, {"media_type", "video"}}, {"b.mov"}},
      {{{"mode", "discovered"}, {"search", "a_j"}}, {"a.jpg"}},  // "_" is any one character
      {{{"mode", "discovered"}, {"search", "A.JPG"}}, {"a.jpg"}},
      {{{"mode", "discovered"}, {"search", ""}}, {"a.jpg", "b.mov", "c_x.jpg"}},
      {{{"mode", "discovered"}, {"search", nullptr}, {"status", nullptr}},
       {"a.jpg", "b.mov", "c_x.jpg"}},
      {{{"mode", "enqueued"}}, {"a.jpg"}},
      {{{"mode", "uploaded"}}, {"d.jpg"}},
      {{{"mode", "uploading"}}, {"r.mov", "u1.jpg"}},
      {{{"mode", "failed"}}, {"f.jpg"}},
      {{{"mode", "failed"}, {"status", "pending"}}, {"f.jpg"}},  // no verdicts in the queue
      {{{"mode", "active"}}, {"a.jpg", "p.jpg", "r.mov", "u1.jpg"}},
      {{{"mode", "active"}, {"media_type", "video"}}, {"r.mov"}},
      {{{"mode", "active"}, {"search", "u1"}}, {"u1.jpg"}},
      {{{"mode", "enqueued"}, {"target_id", "U"}}, {"o.jpg"}},
  };
  for (const auto& c : cases) {
    const auto result = page(c.params);
    EXPECT_EQ(sorted(names(result["items"])), c.expected) << c.params.dump();
    EXPECT_EQ(result["total"], c.expected.size()) << c.params.dump();
  }
}

// Without a known column the order is by created_at, and without "asc" in some letter case it is
// descending. "ascending" is not "asc", so sizes run 300, 200, 100. Column names are
// case-sensitive: "FILE_SIZE" falls back to the date and gives a, b, c_x, where the real size
// order would be b, c_x, a. Status sorts as text: hidden_file, in_server, valid.
TEST_F(PageTest, SortColumnsAndDirections) {
  const struct {
    json params;
    std::vector<std::string> expected;
  } cases[] = {
      {{{"mode", "discovered"}}, {"c_x.jpg", "b.mov", "a.jpg"}},
      {{{"mode", "discovered"}, {"order_dir", "asc"}}, {"a.jpg", "b.mov", "c_x.jpg"}},
      {{{"mode", "discovered"}, {"order_by", "created_at"}, {"order_dir", "AsC"}},
       {"a.jpg", "b.mov", "c_x.jpg"}},
      {{{"mode", "discovered"}, {"order_by", "bogus"}, {"order_dir", "ASC"}},
       {"a.jpg", "b.mov", "c_x.jpg"}},
      {{{"mode", "discovered"}, {"order_by", "file_size"}, {"order_dir", "asc"}},
       {"b.mov", "c_x.jpg", "a.jpg"}},
      {{{"mode", "discovered"}, {"order_by", "file_size"}, {"order_dir", "ascending"}},
       {"a.jpg", "c_x.jpg", "b.mov"}},
      {{{"mode", "discovered"}, {"order_by", "FILE_SIZE"}, {"order_dir", "asc"}},
       {"a.jpg", "b.mov", "c_x.jpg"}},
      {{{"mode", "discovered"}, {"order_by", "file_name"}}, {"c_x.jpg", "b.mov", "a.jpg"}},
      {{{"mode", "discovered"}, {"order_by", "status"}, {"order_dir", "asc"}},
       {"c_x.jpg", "b.mov", "a.jpg"}},
      {{{"mode", "active"}, {"order_by", "file_size"}, {"order_dir", "asc"}},
       {"p.jpg", "r.mov", "u1.jpg", "a.jpg"}},
      {{{"mode", "active"}}, {"r.mov", "u1.jpg", "p.jpg", "a.jpg"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(page(c.params)["items"]), c.expected) << c.params.dump();
  }
}

TEST_F(PageTest, UploadRowsCarryTheirOwnFileIdAndTheMonitoredRoot) {
  // Sorting by name puts a.jpg first, the one upload with a file id, and p.jpg second, which has
  // none. For p.jpg the id reads 0 rather than null, while the root is null. The path is that of
  // the upload, not /m/a.jpg.
  const auto items =
      page({{"mode", "active"}, {"order_by", "file_name"}, {"order_dir", "asc"}})["items"];
  // Has to be an ASSERT: indexing a const json array past its end is undefined, so the test must
  // stop here if rows are missing.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["file_name"], "a.jpg");
  EXPECT_EQ(items[0]["file_id"], a);
  EXPECT_EQ(items[0]["root_path"], "/root");
  EXPECT_EQ(items[0]["status"], "pending");
  EXPECT_EQ(items[0]["file_path"], "/queue/a.jpg");
  EXPECT_EQ(items[1]["file_id"], 0);
  EXPECT_EQ(items[1]["root_path"], nullptr);
  EXPECT_EQ(items[1]["target_name"], "Álbum");
}

TEST_F(PageTest, PageArithmetic) {
  target("N");
  for (int i = 0; i < 101; ++i) {
    // Spreads the rows one second apart across the minute boundary: row 100 gets 00:01:40. The
    // newest is therefore 100.jpg, first on page one, and the oldest is 000.jpg, alone on page
    // three.
    monitoring_file(file(fmt::format("/n/{:03}.jpg", i)), "N", "valid",
                    fmt::format("2024-02-01 00:{:02}:{:02}", i / 60, i % 60));
  }
  // The page count rounds up: 101 rows at 50 make 3 pages, at 2 make 51 and at 4 make 26. Page 0
  // reads like page 1, and a page size of 0 gives 0 pages without dividing. With the largest page
  // size the rounding must not overflow. In the last case the offset is (2^62 - 1) * 4 = 2^64 - 4,
  // which fits an unsigned 64-bit integer but not a signed one.
  const struct {
    json page;
    json per_page;
    std::size_t items;
    std::uint64_t total_pages;
    const char* first;
  } cases[] = {
      {0, 50, 50, 3, "100.jpg"},
      {1, 50, 50, 3, "100.jpg"},
      {3, 50, 1, 3, "000.jpg"},
      {4, 50, 0, 3, nullptr},
      {1, 0, 0, 0, nullptr},
      {1, kU64Max, 101, 1, "100.jpg"},
      {kU64Max, 2, 0, 51, nullptr},  // the offset does not fit: an empty page
      {std::uint64_t{1} << 62, 4, 0, 26, nullptr},
  };
  for (const auto& c : cases) {
    const auto result = page(
        {{"target_id", "N"}, {"mode", "discovered"}, {"page", c.page}, {"per_page", c.per_page}});
    // Cut to 200 characters so that a failure does not print up to 101 rows.
    SCOPED_TRACE(result.dump().substr(0, 200));
    EXPECT_EQ(result["items"].size(), c.items);
    EXPECT_EQ(result["total"], 101);
    // Page and page size come back as they were sent; a request for page 0 is not reported as page
    // 1.
    EXPECT_EQ(result["page"], c.page);
    EXPECT_EQ(result["per_page"], c.per_page);
    EXPECT_EQ(result["total_pages"], c.total_pages);
    // Empty pages have no first row, and indexing an empty const array would be undefined.
    if (c.first != nullptr) {
      EXPECT_EQ(result["items"][0]["file_name"], c.first);
    }
  }
  // A target without any rows, even an unknown one, is not an error. The raw reply text pins the
  // key order of the envelope and a total_pages of 0 rather than 1.
  const auto none = call(
      "query_monitoring_files_paginated",
      {{"params", {{"target_id", "empty"}, {"mode", "uploaded"}, {"page", 1}, {"per_page", 50}}}});
  EXPECT_EQ(none.text, R"({"items":[],"total":0,"page":1,"per_page":50,"total_pages":0})");
}

TEST_F(PageTest, BadModesAndBadParams) {
  // Modes are matched with their letter case. These params parse correctly, so this refusal comes
  // from the handler, unlike those below.
  EXPECT_EQ(failed("query_monitoring_files_paginated",
                   {{"params",
                     {{"target_id", "T"}, {"mode", "Discovered"}, {"page", 1}, {"per_page", 5}}}}),
            "Modo inválido: Discovered");
  const std::string prefix =
      "invalid args `params` for command `query_monitoring_files_paginated`: ";
  const struct {
    json params;
    std::string detail;
  } cases[] = {
      {{{"target_id", "T"}, {"mode", "discovered"}, {"page", 1}}, "missing field `per_page`"},
      {{{"target_id", "T"}, {"mode", "discovered"}, {"page", -1}, {"per_page", 1}}, "u64"},
      {{{"target_id", "T"}, {"mode", "discovered"}, {"page", 1.5}, {"per_page", 1}}, "u64"},
      {"text", "struct MonitoringFilesQueryParams"},
  };
  // Only the prefix and one telling fragment are compared, so the rest of the parser's wording may
  // change without breaking the test.
  for (const auto& c : cases) {
    const auto reply = failed("query_monitoring_files_paginated", {{"params", c.params}});
    const auto text = reply.get<std::string>();
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_NE(text.find(c.detail), std::string::npos) << text;
  }
  // Only the call with the unknown mode reached the query.
  EXPECT_EQ(ipc.handler_starts("query_monitoring_files_paginated"), 1u);
}

TEST_F(PageTest, EveryRunLogsItsOutcome) {
  // The capture has to exist before the two calls whose lines it is meant to collect.
  test::LogCapture logs;
  page({{"mode", "discovered"}});
  (void)failed("query_monitoring_files_paginated",
               {{"params", {{"target_id", "T"}, {"mode", "x"}, {"page", 1}, {"per_page", 1}}}});
  const auto lines = logs->matching("query_monitoring_files_paginated");
  ASSERT_EQ(lines.size(), 2u);
  // Returns a marker for an absent field, so a missing one shows up as a readable mismatch. Values
  // are compared as text, hence "3" and "-1" in quotes.
  const auto field = [](const telemetry::Event& e, std::string_view name) {
    for (const auto& f : e.fields) {
      if (f.name == name) return telemetry::value_text(f.value);
    }
    return std::string("<none>");
  };
  EXPECT_EQ(field(lines[0], "result"), "success");
  EXPECT_EQ(field(lines[0], "total"), "3");
  EXPECT_EQ(field(lines[1], "result"), "error");
  // A failed run has no count and logs -1, which cannot be mistaken for an empty result of 0. The
  // rejected mode is logged as it was given.
  EXPECT_EQ(field(lines[1], "total"), "-1");
  EXPECT_EQ(field(lines[1], "mode"), "x");
}

// Only a time strictly above the limit counts as late: 100 of 100 is on time, 101 is not. The late
// message names the limit, not the time that was measured.
TEST(TimingMessage, TheLimitItselfIsStillOnTime) {
  const struct {
    std::uint64_t elapsed;
    std::uint64_t limit;
    const char* message;
  } cases[] = {
      {100, 100, "get_all_monitor_stats concluído"},
      {101, 100, "get_all_monitor_stats demorou mais de 100ms"},
      {50, 50, "get_all_monitor_stats concluído"},
      {51, 50, "get_all_monitor_stats demorou mais de 50ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timing_message("get_all_monitor_stats", c.elapsed, c.limit), c.message);
  }
}

}  // namespace
}  // namespace tovrel::interface::monitoring
