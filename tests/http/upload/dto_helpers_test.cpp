/*
 * Checks the pieces around a direct upload to storage: file names, JSON sent and received, time
 * limits, the choice to retry, and progress. Names and wire formats are pure functions checked by
 * tables. Progress starts in ProgressReader, which reports a percent as it reads a file, and
 * continues in QueueProgressReporter, which thins the percents out and hands them to a writer on
 * another thread. The reporter tests use a hand-moved clock or a writer that blocks until
 * released, so that their order does not depend on chance.
 */
#include "http/upload/dto_helpers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/upload/direct_s3.hpp"
#include "shared/text.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::http::upload {
namespace {

using namespace std::chrono_literals;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For "é", bytes C3 A9, only C3
// counts, giving 1. The result is right only for valid UTF-8.
std::size_t scalars(const std::string& s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(UploadNames, SourceName) {
  // A trailing slash or "/." is dropped before the last part is taken. Paths that end in "..",
  // that have no last part, or whose name is not valid UTF-8 share one error text; in the last row
  // C3 opens a two-byte sequence that "." does not complete.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/fotos/IMG_1.jpg", "IMG_1.jpg"},
      {"IMG_1.jpg", "IMG_1.jpg"},
      {"/fotos/sub/", "sub"},
      {"/fotos/sub/.", "sub"},
      {"/a/..", "Nome de arquivo inválido"},
      {"/", "Nome de arquivo inválido"},
      {"", "Nome de arquivo inválido"},
      {".", "Nome de arquivo inválido"},
      {"/a/foto\xC3.jpg", "Nome de arquivo inválido"},
  };
  for (const auto& [path, expected] : cases) {
    const auto r = source_name(path);
    // Value and error are folded into one string, so a single table column covers both outcomes.
    EXPECT_EQ(r ? *r : r.error(), expected) << path;
  }
}

TEST(UploadNames, OriginalNameCountsScalarsAndKeepsTheExtension) {
  const std::string letters295(295, 'a');
  // Built in a loop because the count constructor repeats a single byte, and "é" takes two in
  // UTF-8.
  const std::string two_byte251 = [] {
    std::string s;
    for (int i = 0; i < 251; ++i) s += "é";
    return s;
  }();
  struct Case {
    std::string name;
    std::string expected;
  };
  // The limit is 250 scalars, not bytes: 251 times "é" is 502 bytes and is cut to 500. When the
  // name is too long, the stem is shortened and the extension kept, so 295 letters plus ".jpeg"
  // become 245 plus 5. A leading dot does not start an extension here, and an extension too long
  // to fit is cut like plain text.
  const std::vector<Case> cases = {
      {std::string(250, 'x'), std::string(250, 'x')},
      {std::string(251, 'x'), std::string(250, 'x')},
      {letters295 + ".jpeg", std::string(245, 'a') + ".jpeg"},
      {std::string(300, 'n'), std::string(250, 'n')},
      {"." + std::string(259, 'h'), "." + std::string(249, 'h')},
      {two_byte251, two_byte251.substr(0, 500)},
      {std::string(10, 'a') + "." + std::string(260, 'e'),
       (std::string(10, 'a') + "." + std::string(260, 'e')).substr(0, 250)},
  };
  for (const auto& c : cases) {
    const auto got = original_name(c.name);
    EXPECT_EQ(got, c.expected) << c.name.size();
    EXPECT_LE(scalars(got), 250u);
  }
}

TEST(UploadNames, StorageNameTakesTheExtensionOfTheOriginalName) {
  const std::array<std::uint8_t, 16> bytes = {0x00, 0x01, 0xab, 0xff, 0x10, 0x20, 0x30, 0x40,
                                              0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0};
  const std::string hex = "0001abff102030405060708090a0b0c0";
  // Each byte becomes two lower-case hex digits with leading zeros, so 16 bytes always give 32
  // characters. The extension keeps its case and starts at the last dot.
  EXPECT_EQ(storage_name_from(bytes, "IMG_0001.JPG"), hex + ".JPG");
  EXPECT_EQ(storage_name_from(bytes, "a.b.c"), hex + ".c");
  EXPECT_EQ(storage_name_from(bytes, "semponto"), hex);
  // Here a leading dot does start an extension, unlike in original_name. The long name below is
  // therefore appended whole: 32 digits plus 250 characters.
  EXPECT_EQ(storage_name_from(bytes, ".oculto"), hex + ".oculto");
  const std::string leading = original_name("." + std::string(259, 'h'));
  EXPECT_EQ(storage_name_from(bytes, leading), hex + leading);
  const auto random = storage_name("x.mp4");
  // 32 hex digits plus the 4 characters of ".mp4" make 36, and the first character that is not a
  // hex digit is the dot at index 32.
  ASSERT_EQ(random.size(), 36u);
  EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_NE(storage_name("x.mp4"), random);
}

TEST(UploadWire, TargetFileJsonIsSortedWithTheIdAsText) {
  // Keys are sorted, and "arquivo" falls between "album" and "evento", so the id field changes
  // place with the kind. Kinds other than the exact "evento" are sent as album.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"album", R"({"album":"123","arquivo":"f.jpg","tipo":"image/jpeg"})"},
      {"evento", R"({"arquivo":"f.jpg","evento":"123","tipo":"image/jpeg"})"},
      {"Evento", R"({"album":"123","arquivo":"f.jpg","tipo":"image/jpeg"})"},
      {"event", R"({"album":"123","arquivo":"f.jpg","tipo":"image/jpeg"})"},
      {"", R"({"album":"123","arquivo":"f.jpg","tipo":"image/jpeg"})"},
  };
  for (const auto& [kind, expected] : cases) {
    EXPECT_EQ(shared::dump_json(build_target_file_json("123", kind, "f.jpg", "image/jpeg")),
              expected)
        << kind;
  }
  // A megabyte here is 1,048,576 bytes: 1,572,864 divided by that is 1.50. The time limits further
  // down use round decimal sizes instead.
  EXPECT_EQ(size_mb_text(1'048'576 * 3 / 2), "1.50");
  EXPECT_EQ(size_mb_text(0), "0.00");
}

TEST(UploadWire, ReplyReaders) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const auto presign = [](const std::string& body) {
    auto r = shared::parse_record<PresignedUrlResponse>(body);
    return r ? std::string(r->success ? "ok " : "refused ") + r->url : r.error();
  };
  // The reader checks shape only. A reply with success false is still a valid record, which the
  // caller must look at, and "url" is required even then.
  const std::vector<Case> presigns = {
      {R"({"success":true,"url":"https://s/k?sig=1&x=2"})", "ok https://s/k?sig=1&x=2"},
      {R"({"success":false,"url":""})", "refused "},
      {R"({"success":false})", "missing field `url`"},
      {R"({"success":true,"url":"a","url":"b"})", "duplicate field `url`"},
      {R"({"success":"true","url":"a"})",
       "invalid type: string \"true\", expected a boolean for field `success`"},
  };
  for (const auto& c : presigns) EXPECT_EQ(presign(c.body), c.expected) << c.body;
  // Text after the closing brace makes the whole body invalid, even though the object before it is
  // complete.
  EXPECT_FALSE(shared::parse_record<PresignedUrlResponse>(R"({"success":true,"url":"a"} x)"));

  const auto photo = [](const std::string& body) {
    auto r = shared::parse_record<RegisterPhotoResponse>(body);
    return r ? r->status + "|" + r->message : r.error();
  };
  EXPECT_EQ(photo(R"({"status":"success","message":"ok","benchmark":{"ms":3}})"), "success|ok");
  // The status passes through as written, so judging "Success" against "success" is left to the
  // caller; unknown keys such as "benchmark" are ignored.
  EXPECT_EQ(photo(R"({"status":"Success","message":"ok"})"), "Success|ok");
  EXPECT_EQ(photo(R"({"status":"success"})"), "missing field `message`");

  const auto video = [](const std::string& body) -> std::string {
    auto doc = shared::parse_strict(body);
    if (!doc) return doc.error();
    // ApiResponse reads the outer object and hands "data" to the reader passed in. An inner error
    // gets the outer field added at its end, which is why the last text names `id` and then
    // `data`.
    auto r = ApiResponse<RegisterVideoData>::read(*doc, &RegisterVideoData::from_json);
    return r ? std::string(r->success ? "ok " : "refused ") + std::to_string(r->data.id)
             : r.error();
  };
  EXPECT_EQ(video(R"({"success":true,"data":{"id":987,"extra":1},"more":2})"), "ok 987");
  EXPECT_EQ(video(R"({"success":false,"data":{"id":1}})"), "refused 1");
  EXPECT_EQ(video(R"({"success":false})"), "missing field `data`");
  EXPECT_EQ(video(R"({"success":true,"data":{"id":"987"}})"),
            "invalid type: string \"987\", expected i64 for field `id` for field `data`");
}

TEST(UploadWire, TimeOutBands) {
  // Upper bounds are inclusive: 1,000,000 bytes still get 120 seconds and one byte more gets 300.
  // The rows around 200,000,000 pin that the limit stays at 4800 there and rises again only above
  // 1,000,000,000.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 120},
      {1'000'000, 120},
      {1'000'001, 300},
      {10'000'001, 600},
      {20'000'001, 1200},
      {40'000'001, 2400},
      {80'000'001, 4800},
      {200'000'000, 4800},
      {200'000'001, 4800},
      {1'000'000'000, 4800},
      {1'000'000'001, 36000},
  };
  for (const auto& [size, secs] : cases) EXPECT_EQ(timeout_secs_for_size(size), secs) << size;
}

TEST(UploadWire, WhichStorageFailuresAreRetried) {
  // The decision rests on the error text alone, so rewording a message elsewhere can change
  // whether it is retried. The ending "Tentando novamente automaticamente" does not decide it, as
  // messages with it appear on both sides. Unknown texts are not retried.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"PresignedUrlExpired", true},
      {"Erro de permissão no servidor. Tentando novamente automaticamente.", true},
      {"Erro no servidor (HTTP 404). Tentando novamente automaticamente.", true},
      {"Erro temporário no servidor. Tentando novamente automaticamente.", false},
      {"Servidor temporariamente indisponível. Tentando novamente automaticamente.", false},
      {"Tempo de resposta do servidor esgotado. Tentando novamente automaticamente.", false},
      {"Tempo de conexão esgotado ao enviar arquivo (1.00 MB). Tentando novamente "
       "automaticamente.",
       true},
      {"Erro de segurança na conexão (1.00 MB). Tentando novamente automaticamente.", true},
      {"Erro ao abrir arquivo para streaming direto pro S3: Operation not permitted (os error 1)",
       false},
      {"Permission denied (os error 13)", false},
      {"No such file or directory (os error 2)", false},
      {"TargetNotFound", false},
      {"HTTP 503 Service Unavailable | x", true},
      {"something else", false},
  };
  for (const auto& [text, retried] : cases) {
    EXPECT_EQ(should_retry_direct_s3_error(text), retried) << text;
  }
}

// Percents as the writer saw them, written on the spawned drain.
struct Written {
  // Guards values, which the drain thread appends to while the test thread reads.
  std::mutex mutex;
  std::vector<std::uint32_t> values;
  // The returned function keeps a pointer to this object, so a Written must be declared before the
  // reporter that uses it and so outlive it.
  ProgressWriter writer() {
    return [this](const std::string& id, std::uint32_t p) {
      EXPECT_EQ(id, "up-1");
      std::lock_guard lock(mutex);
      values.push_back(p);
    };
  }
  std::vector<std::uint32_t> get() {
    std::lock_guard lock(mutex);
    return values;
  }
};

TEST(ProgressReporter, ThrottlesBySizeOfStepAndTime) {
  Written written;
  // Starts an hour after the epoch so that the later step of -10 s stays in positive time.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  QueueProgressReporter reporter("up-1", written.writer(), [&] { return now; });
  const auto step = [&](std::uint32_t p, std::chrono::milliseconds later = 0ms) {
    now += later;
    reporter.report(p);
    // Waiting after each report lets an accepted percent be written before the next one arrives;
    // otherwise a newer percent could replace it and the list would depend on timing.
    EXPECT_TRUE(reporter.wait_idle(5s));
  };
  for (std::uint32_t p : {1u, 2u, 3u, 4u}) step(p, 3s);  // nothing before the first 5
  EXPECT_TRUE(written.get().empty());
  step(5);
  step(7, 1999ms);  // too soon, too small
  step(7, 1ms);     // 2 s after the write of 5
  step(12);         // a step of 5
  step(13, -10s);   // the clock went back
  step(99, 100ms);  // the last stretch always passes
  step(99);
  step(30);   // a new attempt from 0 writes nothing
  // After clamping, this is one above 99 with no time passed, so neither the step of 5 nor the 2 s
  // rule lets it through; it is written as part of the last stretch.
  step(150);  // held at 100
  EXPECT_EQ(written.get(), (std::vector<std::uint32_t>{5, 7, 12, 99, 100}));
}

// A writer whose first write stays in flight until released.
struct HeldWriter {
  // Guards all fields below; the test must hold it too when it reads them directly.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int in_flight = 0;
  int most_in_flight = 0;
  std::vector<std::uint32_t> values;
  ProgressWriter writer() {
    return [this](const std::string&, std::uint32_t p) {
      std::unique_lock lock(mutex);
      values.push_back(p);
      most_in_flight = std::max(most_in_flight, ++in_flight);
      changed.notify_all();
      // Waiting gives up the mutex, so a second write running at the same time could enter and
      // raise most_in_flight to 2. Once released is true it stays true, and later writes pass
      // straight through.
      changed.wait(lock, [&] { return released; });
      --in_flight;
    };
  }
  // Returns when the first write has begun, not when it has ended; from then on new percents must
  // queue behind it.
  bool wait_first() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return !values.empty(); });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST(ProgressReporter, APercentWaitingBehindAWriteIsReplacedAndTheLastLands) {
  HeldWriter held;
  QueueProgressReporter reporter("up-1", held.writer());
  reporter.report(5);
  ASSERT_TRUE(held.wait_first());
  // While 5 is being written, these 19 percents share one waiting place and each replaces the one
  // before, so only 100 is left to write after the release.
  for (std::uint32_t p = 10; p <= 100; p += 5) reporter.report(p);
  held.release();
  ASSERT_TRUE(reporter.wait_idle(5s));
  std::lock_guard lock(held.mutex);
  EXPECT_EQ(held.values, (std::vector<std::uint32_t>{5, 100}));
  EXPECT_EQ(held.most_in_flight, 1);
}

TEST(ProgressReporter, FinishWaitsForTheWriteInFlightAndHandsOverWhatIsLeft) {
  struct Case {
    const char* name;
    bool keep_last;
    std::vector<std::uint32_t> after_first;
    std::optional<std::uint32_t> left;
  };
  // Whatever was not written comes back from finish(): the newest waiting percent, or nullopt when
  // nothing was reported after the first. With keep_last set, the last stretch is also handed to
  // the caller instead of the writer.
  const std::vector<Case> cases = {
      {"the last stretch kept for the caller", true, {60, 99, 100}, 100},
      {"the waiting percent", false, {60, 99}, 99},
      {"nothing left", true, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldWriter held;
    QueueProgressReporter reporter("up-1", held.writer());
    if (c.keep_last) reporter.keep_last();
    reporter.report(50);
    ASSERT_TRUE(held.wait_first());
    for (auto p : c.after_first) reporter.report(p);
    // Run on another thread because finish() blocks until the write in flight ends, and that write
    // ends only when this thread calls release().
    auto left = std::async(std::launch::async, [&] { return reporter.finish(); });
    EXPECT_EQ(left.wait_for(50ms), std::future_status::timeout) << "an older write may land after";
    held.release();
    EXPECT_EQ(left.get(), c.left);
    // Reported after finish() on purpose: the writer must not see it, so a late percent cannot
    // overwrite what the caller stores next.
    reporter.report(100);
    ASSERT_TRUE(reporter.wait_idle(5s));
    std::lock_guard lock(held.mutex);
    EXPECT_EQ(held.values, (std::vector<std::uint32_t>{50})) << "nothing is written after finish";
  }
}

TEST(ProgressReader, ReadsSmallPiecesWithRisingPercents) {
  const auto dir = test::fresh_dir("reader");
  const auto path = dir / "f.bin";
  // The temporary stream closes at the end of this statement, so all 10,000 bytes are in the file
  // before it is opened for reading.
  std::ofstream(path, std::ios::binary) << std::string(10'000, 'x');
  const auto open = [](const std::filesystem::path& p) {
    return platform::ReadFile(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  };
  std::vector<std::uint32_t> seen;
  ProgressReader reader(open(path), 10'000, [&](std::uint32_t p) { seen.push_back(p); });
  std::vector<char> buf(65536);
  std::vector<std::size_t> sizes;
  while (true) {
    auto n = reader.read(buf.data(), buf.size());
    ASSERT_TRUE(n);
    // Zero marks the end of the file, and no percent is reported for it: three reads give three
    // percents.
    if (*n == 0) break;
    sizes.push_back(*n);
  }
  // A read returns at most 4096 bytes although the buffer holds 65536, which keeps the percents
  // fine-grained.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
  // Percents are rounded down: 4096 of 10,000 is 40.96 and gives 40, and 8192 gives 81. The full
  // size would give 100 but is held at 99, so reading the last byte does not yet count as a
  // finished upload.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{40, 81, 99}));

  const auto empty = dir / "empty.bin";
  std::ofstream(empty, std::ios::binary).flush();
  // With a size of 0 there is no percent to work out, so the callback must not run at all; the
  // first read returns 0 at once.
  ProgressReader none(open(empty), 0, [&](std::uint32_t) { ADD_FAILURE(); });
  EXPECT_EQ(none.read(buf.data(), buf.size()), std::size_t{0});
}

}  // namespace
}  // namespace tovrel::http::upload
