// The whole transfer of one upload against the fake, over the single PUT and the multipart path:
// every fault either ends in an error with nothing registered (and one abort once a multipart
// upload exists) or in a registration of the complete file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "actors/upload/transfer_database.hpp"
#include "database/repositories/preferences.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "http/upload/registration_check.hpp"
#include "http/upload/transfer.hpp"
#include "http/upload/upload_fixture.hpp"
#include "shared/error_helpers.hpp"
#include "support/eventually.hpp"
#include "support/http/registration_listings.hpp"
#include "support/user_db.hpp"

namespace tovrel::http::upload {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::kPresign;
using test::kPut;
// Routes are written as method and path, and the same text selects both the requests a fault hits
// and those that are counted. A route that matches nothing counts as 0, so a typing error could
// make a check for no requests pass.
constexpr std::string_view kSign = "POST /api/uploads/sign-part";
constexpr std::string_view kCreate = "POST /api/uploads/create-multipart";
constexpr std::string_view kComplete = "POST /api/uploads/complete-multipart";
constexpr std::string_view kAbort = "POST /api/uploads/multipart/abort";
// 1,048,576 bytes in parts of 65,536 make exactly 16 parts, a number several tests below rely on.
constexpr std::size_t kFileSize = 1 << 20;
constexpr std::uint64_t kPart = 64 * 1024;

// Common ground of the transfer tests: a real database with one album and one row in `uploading`,
// the settings that make a run quick and repeatable, and checks of what the fake ended up with.
class Transfer : public test::UploadFake {
 protected:
  // The base has to be set up first, because the album id inserted here comes from it. The row's
  // id `up-1` is the one `job` uses, and its status matters: progress is written only to a row
  // that is `uploading`.
  void SetUp() override {
    test::UploadFake::SetUp();
    auto opened = test::UserDb::open("db");
    ASSERT_TRUE(opened) << opened.error();
    db_.emplace(std::move(*opened));
    auto conn = db_->conn();
    ASSERT_TRUE(
        conn->execute("INSERT INTO targets (id, type, name) VALUES (?, 'album', 'A')", {album_}));
    ASSERT_TRUE(conn->execute(
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
        "VALUES ('up-1', ?, 'f', '/f', 1, 'uploading')",
        {album_}));
  }

  // Starts from settings without real delays and then adds the functions that read and write the
  // database. Tests change the returned value to replace single functions, which works because it
  // is handed out by value.
  TransferDeps deps() {
    TransferDeps d;
    // Waits are noted instead of taken. The lock is there because some tests run the transfer on a
    // thread of its own.
    d.sleep = [this](std::chrono::milliseconds ms) {
      std::lock_guard lock(mutex_);
      loop_waits_.push_back(ms);
    };
    // A fixed draw makes the waits between attempts predictable, so they can be compared exactly.
    d.random = [] { return std::uint64_t{1234}; };
    // Both limits are set to the same 64 KiB, so each part but a possible shorter last one has
    // that size.
    d.multipart.limits = {kPart, kPart};
    // The bound is inclusive: a video of exactly this size already takes the multipart path.
    d.multipart_threshold = kFileSize;  // the 1 MiB videos go multipart
    // The progress, the preference and the collection id in the test database, as the worker has
    // them.
    return actors::upload::with_database(std::move(d));
  }

  // The plainest job: no folder and nothing left by an earlier attempt. Tests that need a recorded
  // size, a change time, a registration mark or a stored multipart upload set it on the returned
  // value.
  UploadJob job(const std::string& path, const std::string& media) {
    return {"up-1", album_, "album", path, media, std::nullopt, std::nullopt};
  }

  // Counts the requests since the log was last cleared, which is not necessarily since the test
  // began. Tests that do not clear it compare with a count taken beforehand.
  std::size_t count(std::string_view route) { return fake_.requests_matching(route).size(); }

  // The registration of a complete object, or an error text with nothing registered.
  void expect_outcome(const std::expected<std::int64_t, std::string>& r, const std::string& bytes,
                      bool multipart) {
    const auto regs = fake_.registrations();
    // Looks at the registrations of the whole fake, not just those of this run, so it suits tests
    // that make a single transfer.
    if (!r) {
      EXPECT_TRUE(regs.empty()) << r.error();
      return;
    }
    ASSERT_EQ(regs.size(), 1u);
    std::optional<fake::StoredObject> object;
    if (multipart) {
      const auto uploads = fake_.multipart_uploads();
      ASSERT_EQ(uploads.size(), 1u);
      EXPECT_EQ(uploads[0].state, fake::MultipartUpload::State::completed);
      // The registration must belong to this very upload: the two names have to agree before the
      // stored object is looked up by the upload's key.
      EXPECT_EQ(uploads[0].file_name, regs[0].original_name);
      object = fake_.object(uploads[0].key);
    } else {
      for (const auto& o : fake_.objects()) {
        // The registration holds only the bare storage name, while the object key has the target's
        // folders in front of it. The slash in the comparison keeps a longer name with the same
        // ending from matching.
        if (o.key.ends_with("/" + regs[0].arquivo)) object = o;
      }
    }
    ASSERT_TRUE(object);
    EXPECT_EQ(object->size, bytes.size());
    // Size and hash are compared with the source bytes, so a truncated or wrongly assembled object
    // is caught even when each request reported success.
    EXPECT_EQ(object->sha256, test::sha256_hex(bytes));
  }

  std::optional<test::UserDb> db_;
  // Waits asked for by the transfer's own loop, in the order they were asked for.
  std::vector<std::chrono::milliseconds> loop_waits_;
};

// One row of the single PUT table. No faults means an undisturbed run. Only the start of the error
// is compared, since the rest may hold ids and URLs that differ from run to run.
struct FaultCase {
  std::string name;
  std::vector<fake::Fault> faults;
  bool succeeds;
  std::string error_prefix;  // for failures
};

// Runs the same photo against one disturbance after the other. Each run must either add exactly
// one registration or leave their number as it was.
TEST_F(Transfer, SinglePathFaultMatrix) {
  const std::string bytes = test::pattern_bytes(300'000);
  const auto path = write_file("foto.jpg", bytes);
  const std::string put(kPut);
  const std::string presign(kPresign);
  const std::string photo = "POST /api/up/salvar-foto";
  // Three outcomes show in the texts. A 503 comes back bare, because the loop goes on only for
  // errors classified as retryable. An expired link uses up four attempts and gets the loop's own
  // prefix. A failing registration carries the `register_photo` prefix twice, one for each of two
  // nested layers of retries.
  std::vector<FaultCase> cases = {
      {"clean", {}, true, ""},
      {"503 is not retried here",
       {fake::Fault(put).status(503, "x")},
       false,
       "Servidor temporariamente indisponível"},
      {"expired four times",
       {fake::Fault(put).always().expired_presign()},
       false,
       "Upload failed after 4 attempts: [Etapa: Upload S3] PresignedUrlExpired"},
      {"expired once", {fake::Fault(put).expired_presign()}, true, ""},
      {"cut once", {fake::Fault(put).cut_request_after(10'000)}, true, ""},
      {"404 once", {fake::Fault(put).status(404, "NoSuchKey")}, true, ""},
      {"presign refused",
       {fake::Fault(presign).status(400, "ruim")},
       false,
       "HTTP 400 Bad Request | target_id="},
      // Only a gone album starts the target's clean-up; a missing file of it is an ordinary error.
      {"presign: album gone",
       {fake::Fault(presign).status(404, R"({"message":"Álbum não encontrado"})")},
       false,
       "TargetNotFound"},
      {"presign: a file of the album not found",
       {fake::Fault(presign).status(404, R"({"message":"File not found in album"})")},
       false,
       "HTTP 404 Not Found | target_id="},
      {"registration down",
       {fake::Fault(photo).always().status(500, "x")},
       false,
       "Failed after 3 retries (register_photo): Failed after 3 retries (register_photo): HTTP "
       "500 Internal Server Error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_faults();
    fake_.clear_log();
    loop_waits_.clear();
    for (auto& f : c.faults) fake_.add_fault(f);
    // The fake keeps registrations from case to case, even when its log is cleared, so the check
    // is for a difference and not for a total.
    const auto before = fake_.registrations().size();
    auto r = execute_full_upload_impl(job(path, "photo"), deps());
    EXPECT_EQ(r.has_value(), c.succeeds) << (r ? "" : r.error());
    if (!r) {
      EXPECT_THAT(r.error(), StartsWith(c.error_prefix));
    }
    if (r) {
      // A photo has no media id to give back, so a successful transfer returns 0. Only a negative
      // or failed result would be a mistake to look for here.
      EXPECT_EQ(*r, 0);
      EXPECT_EQ(fake_.registrations().size(), before + 1);
    } else {
      EXPECT_EQ(fake_.registrations().size(), before);
    }
  }
  // The four-attempt case: four presigns and waits of 1, 2 and 4 s plus the drawn part.
  fake_.clear_faults();
  fake_.clear_log();
  loop_waits_.clear();
  fake_.add_fault(fake::Fault(put).always().expired_presign());
  ASSERT_FALSE(execute_full_upload_impl(job(path, "photo"), deps()));
  // An expired link is of no further use, so each attempt has to ask for a new one: four attempts,
  // four presigned URLs.
  EXPECT_EQ(count(kPresign), 4u);
  // The draw of 1234 adds 234 ms to each base wait: 1000 + 234, 2000 + 234 and 4000 + 234. There
  // are three waits for four attempts, as nothing is waited for after the last.
  EXPECT_EQ(loop_waits_, (std::vector<std::chrono::milliseconds>{1234ms, 2234ms, 4234ms}));
  // The file never reached the storage, so there must be no attempt to register it.
  EXPECT_EQ(count("POST /api/up/salvar-foto"), 0u);
}

TEST_F(Transfer, ACleanPhotoIsStoredWhole) {
  const std::string bytes = test::pattern_bytes(300'000);
  const auto path = write_file("IMG_0001.JPG", bytes);
  auto r = execute_full_upload_impl(job(path, "photo"), deps());
  ASSERT_TRUE(r) << r.error();
  expect_outcome(r, bytes, false);
  const auto regs = fake_.registrations();
  EXPECT_EQ(regs[0].original_name, "IMG_0001.JPG");
  // The storage name is made of 32 hexadecimal digits and the extension with its case kept, here
  // `.JPG`. The user's file name is passed on only as the original name.
  EXPECT_THAT(regs[0].arquivo, ::testing::MatchesRegex("[0-9a-f]{32}\\.JPG"));
  EXPECT_EQ(count(kPresign), 1u);
}

// A failure gives its upload up (one abort) when it is final, when the file changed or when the
// complete refuses the parts (after one new upload from the first part, refused again: two);
// any other keeps the upload open for the next attempt to go on with.
TEST_F(Transfer, MultipartFaultMatrix) {
  const std::string bytes = test::pattern_bytes(kFileSize);
  const auto path = write_file("video.mp4", bytes);
  const std::string put(kPut);
  struct Case {
    std::string name;
    std::vector<fake::Fault> faults;
    bool succeeds;
    std::string error_prefix;  // for failures
    // With `aborts` this describes how the uploads end. Their difference is the number left open
    // for a later attempt: 2 - 2 = 0 after a refused complete, 1 - 0 = 1 after lasting 503
    // replies.
    std::size_t uploads = 1;   // created
    std::size_t aborts = 0;
  };
  // A fault with `nth` picks one storage PUT, so the retry of that part meets a normal answer. A
  // missing or invalid ETag is retried, but an empty one is final, as is a plain 403. In the
  // refused signing, the inner call and the part around it each add their own retry prefix.
  std::vector<Case> cases = {
      {"clean", {}, true, ""},
      {"part 500 once", {fake::Fault(put).nth(3).status(500, "x")}, true, ""},
      {"part 503 once", {fake::Fault(put).nth(2).status(503, "x")}, true, ""},
      {"part cut once", {fake::Fault(put).nth(4).cut_request_after(1000)}, true, ""},
      {"etag missing once", {fake::Fault(put).nth(2).etag(fake::EtagFault::missing)}, true, ""},
      {"etag invalid once",
       {fake::Fault(put).nth(2).etag(fake::EtagFault::invalid_byte)},
       true,
       ""},
      {"etag empty",
       {fake::Fault(put).nth(5).etag(fake::EtagFault::empty)},
       false,
       "ETag vazio para parte 5",
       1,
       1},
      {"part link expired once", {fake::Fault(put).nth(2).expired_presign()}, true, ""},
      {"plain 403 on a part",
       {fake::Fault(put).nth(2).status(403, "Forbidden")},
       false,
       "HTTP 403 Forbidden: Forbidden",
       1,
       1},
      {"complete refuses in a 200",
       {fake::Fault(std::string(kComplete)).always().body(R"({"success":false})")},
       false,
       "Failed after 3 retries (multipart_complete): API retornou success=false",
       2,
       2},
      {"complete 503 then 200", {fake::Fault(std::string(kComplete)).status(503, "x")}, true, ""},
      {"complete 503 every time",
       {fake::Fault(std::string(kComplete)).always().status(503, "x")},
       false,
       "Failed after 3 retries (multipart_complete): HTTP 503 Service Unavailable",
       1,
       0},
      {"sign refused",
       {fake::Fault(std::string(kSign)).always().body(R"({"success":false,"data":{"url":"x"}})")},
       false,
       "Failed after 3 retries (upload_part_1): Failed after 3 retries (multipart_sign_part): API "
       "retornou success=false",
       1,
       0},
      {"create 404",
       {fake::Fault(std::string(kCreate)).status(404, "x")},
       false,
       "HTTP 404 Not Found | target_id=",
       0,
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_faults();
    fake_.clear_log();
    for (auto& f : c.faults) fake_.add_fault(f);
    const auto before = fake_.registrations().size();
    // The fake still lists the uploads of earlier cases. Their ids are noted before the run, so
    // that what is new afterwards belongs to this case alone.
    std::set<std::string> known;
    for (const auto& u : fake_.multipart_uploads()) known.insert(u.upload_id);
    auto r = execute_full_upload_impl(job(path, "video"), deps());
    EXPECT_EQ(r.has_value(), c.succeeds) << (r ? "" : r.error());
    std::vector<fake::MultipartUpload> fresh;
    for (const auto& u : fake_.multipart_uploads()) {
      if (!known.contains(u.upload_id)) fresh.push_back(u);
    }
    EXPECT_EQ(fresh.size(), c.uploads);
    EXPECT_EQ(count(kAbort), c.aborts);
    if (r) {
      EXPECT_GT(*r, 0);
      EXPECT_EQ(fake_.registrations().size(), before + 1);
      // A run that succeeds despite a disturbance must have repaired the one upload it began, not
      // started a second one.
      ASSERT_EQ(fresh.size(), 1u);
      const auto& up = fresh.front();
      EXPECT_EQ(up.state, fake::MultipartUpload::State::completed);
      const auto object = fake_.object(up.key);
      ASSERT_TRUE(object);
      EXPECT_EQ(object->size, bytes.size());
      EXPECT_EQ(object->sha256, test::sha256_hex(bytes));
      EXPECT_EQ(fake_.registrations().back().original_name, "video.mp4");
      // The name in the storage is a generated one, so two videos with the same file name do not
      // overwrite each other.
      EXPECT_NE(fake_.registrations().back().arquivo, "video.mp4");
    } else {
      EXPECT_THAT(r.error(), StartsWith(c.error_prefix));
      EXPECT_EQ(fake_.registrations().size(), before);
      // Checks the state in the fake in addition to the abort requests: an upload that was not
      // given up must still be open, or the next attempt could not go on with it.
      const auto open = std::ranges::count_if(
          fresh, [](const auto& u) { return u.state == fake::MultipartUpload::State::open; });
      EXPECT_EQ(static_cast<std::size_t>(open), c.uploads - c.aborts);
    }
  }
}

// Collects progress in a list instead of the database. 100 may appear only as the last value;
// before that, the values stay at 99 or below.
TEST_F(Transfer, MultipartProgressEndsWithHundredAfterTheCompletion) {
  const std::string bytes = test::pattern_bytes(kFileSize);
  const auto path = write_file("video.mp4", bytes);
  std::mutex m;
  std::vector<std::uint32_t> written;
  auto d = deps();
  d.progress = [&](const std::string&, std::uint32_t p) {
    std::lock_guard lock(m);
    written.push_back(p);
  };
  auto r = execute_full_upload_impl(job(path, "video"), d);
  ASSERT_TRUE(r) << r.error();
  // The last write may come after the transfer has returned, so the test waits for it. The lock
  // covers the list because writes can arrive from another thread.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(m);
    return !written.empty() && written.back() == 100;
  }));
  std::lock_guard lock(m);
  // The bound `i + 1 < size` leaves out the last element, which is the 100 waited for above.
  for (std::size_t i = 0; i + 1 < written.size(); ++i) EXPECT_LE(written[i], 99u);
  EXPECT_EQ(count(kPut), 16u);
}

// Uses the real threshold and part sizes on a file of 104,857,601 bytes. That is ten parts of
// 10,485,760 bytes and one byte left over, so eleven PUTs are expected, the last with a single
// byte.
TEST_F(Transfer, TheRealPartPlanOnASparseFile) {
  // A fake that only counts what it stores: assembling 100 MiB in memory would outlast the short
  // time-out of the shared client, whose settings are fixed once it exists.
  fake::FakeService counting(
      {.storage = fake::StorageMode::count_only, .seed_default_user = false});
  // The second fake has to know the same token and the same album id, because the transfer goes on
  // using those of the fixture.
  counting.add_user({.token = fake_.token()});
  counting.start();
  counting.add_target({.id = album_, .title = "Casamento"});
  api_.reset();
  // From here on the transfer talks to the second fake, so its requests have to be read from
  // `counting` and not from `fake_`.
  api_.emplace("TOVREL_API_URL", counting.api_url());
  const auto path = (dir_ / "grande.mp4").string();
  { std::ofstream(path, std::ios::binary).flush(); }
  // Setting the length without writing data gives a file of the needed size at almost no cost in
  // disk space or time.
  std::filesystem::resize_file(path, 104'857'601);
  auto d = deps();
  // Drops the 64 KiB limits that `deps` has set, so the part plan is worked out with the default
  // ones.
  d.multipart = {};
  d.multipart_threshold = kMultipartThreshold;
  auto r = execute_full_upload_impl(job(path, "video"), d);
  ASSERT_TRUE(r) << r.error();
  const auto puts = counting.requests_matching(kPut);
  ASSERT_EQ(puts.size(), 11u);
  EXPECT_EQ(puts.front().body_size, 10'485'760u);
  EXPECT_EQ(puts.back().body_size, 1u);
  // Parts are sent as plain bytes, not with the video's media type, and like the single PUT they
  // do not carry the API token.
  EXPECT_EQ(puts.back().header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(puts.back().header("Authorization"), std::nullopt);
}

// The count is the size divided by the part size, rounded up: 157,286,400 is exactly 15 parts of
// 10 MiB, and 14 bytes more need a 16th. Larger files get parts of 50 MiB, so 10 GiB comes to
// 204.8, that is 205 parts, instead of 1024.
TEST_F(Transfer, PlanTable) {
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::int32_t>> cases = {
      {104'857'601, 10'485'760, 11},   {157'286'400, 10'485'760, 15},
      {157'286'414, 10'485'760, 16},   {786'432'000, 52'428'800, 15},
      {1'073'741'824, 52'428'800, 21}, {10'737'418'240, 52'428'800, 205},
  };
  for (const auto& [size, part, count] : cases) {
    const auto plan = plan_parts(size);
    EXPECT_EQ(plan.part_size, part) << size;
    EXPECT_EQ(plan.part_count, count) << size;
  }
  // Twenty parts of 50 MiB cover 1,048,576,000 bytes of 1 GiB, leaving 25,165,824 for the 21st.
  EXPECT_EQ(1'073'741'824 - 20 * 52'428'800ULL, 25'165'824ULL);
  // The time allowed does not grow in step with the size: 10,000,000,000 bytes are about 190 times
  // a 50 MiB part but get only six times its 600 seconds.
  EXPECT_EQ(part_timeout_secs(52'428'800), 600u);
  EXPECT_EQ(part_timeout_secs(10'000'000'000), 3600u);
}

// Exactly 104,857,600 bytes still go in a single PUT, while the part plan test shows one byte more
// going multipart. Even on the single path a video is registered as a video.
TEST_F(Transfer, PathChoiceBySizeAndExactMediaType) {
  const auto path = (dir_ / "limite.mp4").string();
  { std::ofstream(path, std::ios::binary).flush(); }
  std::filesystem::resize_file(path, 104'857'600);
  auto d = deps();
  d.multipart_threshold = kMultipartThreshold;
  // The PUT carries 100 MiB, so it gets a generous limit that does not depend on how fast the test
  // machine is.
  d.direct.timeout = [](std::uint64_t) { return 30s; };
  ASSERT_TRUE(execute_full_upload_impl(job(path, "video"), d));
  EXPECT_EQ(count(kCreate), 0u);
  EXPECT_EQ(count(kPresign), 1u);
  EXPECT_EQ(count("POST /api/uploads/salvar-video"), 1u);

  fake_.clear_log();
  const std::string bytes = test::pattern_bytes(kFileSize);
  const auto small = write_file("Video.mp4", bytes);
  // The media type is compared exactly. `Video` with a capital is not `video`, so this file goes
  // in a single PUT although its size reaches the threshold, and it is registered through the
  // photo route.
  ASSERT_TRUE(execute_full_upload_impl(job(small, "Video"), deps()));
  EXPECT_EQ(count(kCreate), 0u);
  EXPECT_EQ(count("POST /api/up/salvar-foto"), 1u);
}

// Fixes an order of steps: the collection is looked up before the file is checked, so one request
// goes out even when there is nothing to send. The transfer must then stop before it asks for a
// presigned URL.
TEST_F(Transfer, AMissingFileStillLooksUpTheCollection) {
  auto r = execute_full_upload_impl(job((dir_ / "sumiu.jpg").string(), "photo"), deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Arquivo não encontrado: " + (dir_ / "sumiu.jpg").string());
  EXPECT_EQ(count("POST /api/up/init"), 1u);
  EXPECT_EQ(count(kPresign), 0u);
}

TEST_F(Transfer, TheStoredCollectionAndReplaceFlagAreSent) {
  // The preference is stored as text and must reach the registration as a true replace flag.
  ASSERT_TRUE(database::repositories::set_preference("upload_replace_same_name", "true"));
  ASSERT_TRUE(
      db_->conn()->execute("UPDATE targets SET collection_id = 'col-9' WHERE id = ?", {album_}));
  const auto path = write_file("a.jpg", "abc");
  auto j = job(path, "photo");
  j.folder_id = fake_.add_folder(album_, fake::MediaKind::photo, "Sub").id;
  ASSERT_TRUE(execute_full_upload_impl(j, deps()));
  const auto regs = fake_.registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_TRUE(regs[0].substituir);
  EXPECT_EQ(regs[0].collection_id, "col-9");
  EXPECT_EQ(regs[0].folder_id, j.folder_id);
  // The collection id is already in the database, so the service must not be asked for it.
  EXPECT_EQ(count("POST /api/up/init"), 0u);
}

// What the transfer reads and writes of the database is what its caller hands it: the test
// database says otherwise and is left as it was.
TEST_F(Transfer, TheDatabaseIsReadAndWrittenOnlyThroughWhatTheTransferIsGiven) {
  ASSERT_TRUE(database::repositories::set_preference("upload_replace_same_name", "true"));
  ASSERT_TRUE(
      db_->conn()->execute("UPDATE targets SET collection_id = 'col-9' WHERE id = ?", {album_}));
  const auto path = write_file("a.jpg", "abc");
  std::mutex m;
  std::vector<std::uint32_t> written;
  std::vector<std::string> accessed;
  // The functions are replaced after `deps` has added the database ones; the other way round, the
  // database ones would win.
  TransferDeps d = deps();
  d.replace_same_name = [] { return false; };
  d.stored_collection = [](const std::string&) {
    return std::expected<std::optional<std::string>, std::string>(std::string("col-given"));
  };
  // Records which file access is asked for and returns nothing to hold on to. A null handle must
  // not stop the transfer.
  d.file_access = [&](const std::string& file) -> std::shared_ptr<const void> {
    accessed.push_back(file);
    return nullptr;
  };
  d.progress = [&](const std::string&, std::uint32_t p) {
    std::lock_guard lock(m);
    written.push_back(p);
  };
  ASSERT_TRUE(execute_full_upload_impl(job(path, "photo"), d));
  const auto regs = fake_.registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_FALSE(regs[0].substituir);
  EXPECT_EQ(regs[0].collection_id, "col-given");
  // Access is asked for exactly once and for the path of the job.
  EXPECT_EQ(accessed, std::vector<std::string>{path});
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(m);
    return !written.empty();
  }));
  // The row is in `uploading`, so a write by the database function would have been accepted. A
  // progress still at 0 therefore shows that only the given function was called.
  EXPECT_EQ(db_->conn()
                ->query_scalar<std::int64_t>("SELECT progress FROM uploads WHERE id = 'up-1'")
                .value_or(-1),
            0);
}

TEST_F(Transfer, AFileChangedSinceIntakeIsNotSent) {
  const auto path = write_file("a.jpg", "abcdef");
  auto j = job(path, "photo");
  // The file has 6 bytes and the queue recorded 5. The transfer compares them before it asks for a
  // URL, so it costs no request for one.
  j.expected_size = 5;
  auto r = execute_full_upload_impl(j, deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Arquivo alterado desde a entrada na fila: 6 bytes agora, 5 registrados");
  EXPECT_EQ(count(kPresign), 0u);
  // A changed file is not a final failure: the upload stays eligible for another try.
  EXPECT_FALSE(shared::is_non_retryable_error(r.error()));
}

// Same size, but written since it was measured, or still open for writing: not one byte goes.
TEST_F(Transfer, AFileRewrittenInPlaceOrStillOpenForWritingIsNotSent) {
  struct stat info {};
  const auto ctime_of = [&](const std::string& p) {
    EXPECT_EQ(::stat(p.c_str(), &info), 0);
    // Seconds and nanoseconds are joined into one number, the form in which the job keeps the
    // recorded change time. The cast comes first so that the multiplication is done in 64 bits.
    return static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  };
  struct Case {
    const char* name;
    bool rewritten;
    bool writer_open;
    bool recorded;  // the row kept the change time
    std::string error;
  };
  // The three rows separate the checks. With a recorded change time a rewrite is noticed. An open
  // writer is refused even if it has written nothing. Without a recorded time a rewrite of equal
  // length cannot be told apart, so the file is sent and registered.
  const std::vector<Case> cases = {
      {"rewritten after it was measured", true, false, true,
       "Arquivo alterado desde a entrada na fila: modificado depois de medido"},
      {"a writer keeps it open", false, true, true,
       "Arquivo alterado desde a entrada na fila: ainda aberto para escrita"},
      {"rewritten, the row older than the change time", true, false, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_file(fmt::format("inplace-{}.jpg", n++), "abcdef");
    auto j = job(path, "photo");
    j.expected_size = 6;
    // The time has to be taken before the rewrite below, as the queue would have measured the file
    // first. Taken later, it would match the new content and hide the change.
    if (c.recorded) j.expected_ctime_ns = ctime_of(path);
    if (c.rewritten) {
      // Written again until the kernel's coarse clock shows it in the change time.
      const auto measured_at = ctime_of(path);
      ASSERT_TRUE(test::eventually([&] {
        // Opening for reading and writing does not truncate, so `XY` replaces the first two of six
        // bytes and the length stays 6. Only the change time can give the rewrite away.
        std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << "XY";
        return ctime_of(path) != measured_at;
      }));
    }
    // Opening for writing without writing leaves the size and the change time alone, so this case
    // can only be caught by looking for writers. The descriptor stays open until the transfer has
    // returned.
    const int fd = c.writer_open ? ::open(path.c_str(), O_WRONLY | O_CLOEXEC) : -1;
    const auto puts = count(kPut);
    const auto regs = fake_.registrations().size();
    auto r = execute_full_upload_impl(j, deps());
    if (fd >= 0) ::close(fd);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(fake_.registrations().size(), regs + 1);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(shared::is_file_changed_error(r.error()));
    EXPECT_EQ(count(kPut), puts);
    EXPECT_EQ(fake_.registrations().size(), regs);
  }
}

// The PUT is held at the fake, four bytes are appended, and the PUT is let go. All 200,000
// announced bytes arrive, so the storage is content; the growth has to be noticed by looking at
// the file again before registering.
TEST_F(Transfer, AFileGrowingDuringThePutIsNotRegistered) {
  const std::string bytes = test::pattern_bytes(200'000);
  const auto path = write_file("cresce.jpg", bytes);
  fake_.add_fault(fake::Fault(std::string(kPut)).gate("put"));
  // Starts as an error, so a thread that never stored a result cannot be mistaken for a success.
  std::expected<std::int64_t, std::string> r = std::unexpected("not run");
  std::thread worker([&] { r = execute_full_upload_impl(job(path, "photo"), deps()); });
  ASSERT_TRUE(fake_.wait_for_requests(kPut, 1, 5s));
  std::ofstream(path, std::ios::binary | std::ios::app) << "mais";
  fake_.release_gate("put");
  worker.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Arquivo alterado durante o envio: 200004 bytes agora, 200000 enviados");
  EXPECT_TRUE(fake_.registrations().empty());
}

TEST_F(Transfer, AVideoTruncatedAfterSomePartsFailsAsChangedWithOneAbort) {
  const std::string bytes = test::pattern_bytes(kFileSize);
  const auto path = write_file("encolhe.mp4", bytes);
  fake_.add_fault(fake::Fault(std::string(kPut)).nth(3).gate("third"));
  std::expected<std::int64_t, std::string> r = std::unexpected("not run");
  std::thread worker([&] { r = execute_full_upload_impl(job(path, "video"), deps()); });
  ASSERT_TRUE(fake_.wait_for_requests(kPut, 3, 5s));
  // The cut leaves exactly the three parts already read, 3 x 65,536 = 196,608 bytes, so none of
  // the sent parts is affected and the size check alone has to notice.
  std::filesystem::resize_file(path, 3 * kPart);
  fake_.release_gate("third");
  worker.join();
  ASSERT_FALSE(r);
  // Found after the part the truncation followed, before another is read.
  EXPECT_EQ(r.error(), "Arquivo alterado durante o envio: 196608 bytes agora, 1048576 enviados");
  // The parts sent belong to a version of the file that is gone, so the upload is given up once
  // and must not be completed.
  EXPECT_EQ(count(kAbort), 1u);
  EXPECT_EQ(count(kComplete), 0u);
  EXPECT_TRUE(fake_.registrations().empty());
}

// Calls the multipart upload directly with a recorded size of 1,048,576 bytes for a file of 15 x
// 65,536 + 1000 = 984,040. The file does not change during the run, so it is the short read that
// has to give the problem away.
TEST_F(Transfer, EveryPartReadsItsPlannedLengthOrTheUploadFails) {
  const auto path = write_file("curto.mp4", test::pattern_bytes(15 * kPart + 1000));
  MultipartSettings settings;
  settings.limits = {kPart, kPart};
  auto r = execute_multipart_upload(
      QueueProgressReporter("up-1", [](const std::string&, std::uint32_t) {}),
      {album_, "album", path, "video/mp4", "s.mp4", "curto.mp4", kFileSize}, settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Arquivo alterado durante o envio: terminou em 984040 bytes, 1048576 registrados");
  // The 16th part reads 1000 bytes where 65,536 were planned. It must not be sent as a short last
  // part, so there are only the 15 full PUTs.
  EXPECT_EQ(count(kPut), 15u);
  EXPECT_EQ(count(kComplete), 0u);
  EXPECT_EQ(count(kAbort), 1u);
}

// A file changed while its transfer runs, by a step the test takes while a storage PUT is held.
struct ChangeCase {
  std::string name;
  std::string media;
  std::size_t held_put;  // the PUT (from 1) held while the file changes
  std::function<void(const std::string& path)> change;
  std::string error;
};

// Holds one chosen PUT while the file is changed, then lets it go and expects the same from both
// paths: no further PUT, no complete, no registration, and an error that allows another try.
TEST_F(Transfer, AFileChangedDuringItsTransferIsNeitherCompletedNorRegistered) {
  // Overwrites five bytes at offset 1000 without truncating. The size stays the same, so a check
  // of the size alone would miss it.
  const auto rewrite_same_size = [](const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f << "mudou";
  };
  // Cuts are reported with both sizes, while changes of equal size are reported as a rewrite. The
  // cut in the last part leaves 15 x 65,536 + 1000 = 984,040 bytes and happens during part 15, so
  // it has to be found before part 16 is read.
  const std::vector<ChangeCase> cases = {
      {"cut to 5,000 bytes during the first PUT", "photo", 1,
       [](const std::string& p) { std::filesystem::resize_file(p, 5000); },
       "Arquivo alterado durante o envio: 5000 bytes agora, 1048576 enviados"},
      {"the same size rewritten during the PUT", "photo", 1, rewrite_same_size,
       "Arquivo alterado durante o envio: reescrito enquanto era enviado"},
      {"another file put in its place", "photo", 1,
       [](const std::string& p) {
         // The replacement has exactly the old length, 1,048,575 bytes plus one. The rename swaps
         // the file behind the path while the transfer may still be reading the old one, so the
         // path has to be looked at again.
         std::ofstream(p + ".novo", std::ios::binary) << test::pattern_bytes(kFileSize - 1) << "z";
         std::filesystem::rename(p + ".novo", p);
       },
       "Arquivo alterado durante o envio: reescrito enquanto era enviado"},
      {"cut inside the last part", "video", 15,
       [](const std::string& p) { std::filesystem::resize_file(p, 15 * kPart + 1000); },
       "Arquivo alterado durante o envio: 984040 bytes agora, 1048576 enviados"},
      {"the same size rewritten between parts", "video", 8, rewrite_same_size,
       "Arquivo alterado durante o envio: reescrito enquanto era enviado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_faults();
    fake_.clear_log();
    const auto path = write_file("muda." + std::string(c.media == "video" ? "mp4" : "jpg"),
                                 test::pattern_bytes(kFileSize));
    // File times advance in coarse steps, so a write soon after the creation could leave the same
    // time stamp. Putting the modification time far in the past makes the next write move it
    // visibly.
    const timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);  // any later write shows
    const std::string gate = "held " + c.name;                  // a released gate stays open
    fake_.add_fault(fake::Fault(std::string(kPut)).nth(c.held_put).gate(gate));
    std::expected<std::int64_t, std::string> r = std::unexpected("not run");
    std::thread worker([&] {
      auto j = job(path, c.media);
      j.expected_size = kFileSize;
      r = execute_full_upload_impl(j, deps());
    });
    // The change must come after the chosen PUT has reached the fake and before it is answered.
    // Without this wait the file could change before it was first measured.
    ASSERT_TRUE(fake_.wait_for_requests(kPut, c.held_put, 5s));
    c.change(path);
    fake_.release_gate(gate);
    worker.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(shared::is_non_retryable_error(r.error()));
    EXPECT_TRUE(shared::is_file_changed_error(r.error()));
    EXPECT_TRUE(fake_.registrations().empty());
    EXPECT_EQ(count(kPut), c.held_put) << "no attempt after the change";
    EXPECT_EQ(count(kComplete), 0u);
    // Only the multipart path has something to give up, so a photo must not cause an abort
    // request.
    EXPECT_EQ(count(kAbort), c.media == "video" ? 1u : 0u);
  }
}

// The hook is asked between the storage upload and the registration. Answering false stands for a
// row that left `uploading` in the meantime, and the transfer must end with an error instead of
// registering.
TEST_F(Transfer, ARowNoLongerUploadingIsNotRegistered) {
  const auto path = write_file("a.jpg", "abc");
  auto d = deps();
  d.before_register = [] { return false; };
  auto r = execute_full_upload_impl(job(path, "photo"), d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Upload abandonado: a linha não está mais em 'uploading'");
  EXPECT_TRUE(fake_.registrations().empty());
}

TEST_F(Transfer, MultipartCallReplies) {
  // Bare records are accepted like enveloped ones.
  fake_.set_shapes({.multipart_bare = true});
  auto created = multipart_init(album_, "album", "v.mp4", "video/mp4");
  ASSERT_TRUE(created) << created.error();
  auto url = multipart_sign_part(created->upload_id, created->key, 1);
  ASSERT_TRUE(url) << url.error();
  EXPECT_THAT(*url, HasSubstr("sig="));
  fake_.set_shapes({});
  const auto sign_log = fake_.requests_matching(kSign);
  EXPECT_EQ(sign_log.back().body, R"({"key":")" + created->key +
                                      R"(","partNumber":1,"uploadId":")" + created->upload_id +
                                      R"("})");

  fake_.add_fault(fake::Fault(std::string(kCreate)).body(R"({"success":false})"));
  // One refusal and three replies with 500 fill the four attempts. The text must describe the last
  // failure, not the first.
  fake_.add_fault(fake::Fault(std::string(kCreate)).nth(1).times(3).status(500, "x"));
  auto refused = multipart_init(album_, "album", "v.mp4", "video/mp4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      R"(Failed after 3 retries (multipart_init): HTTP 500 Internal Server Error | target_id=)" +
          album_ + " target_type=album file_name=v.mp4 request_id=None url=" + fake_.api_url() +
          "/uploads/create-multipart | x");
  fake_.clear_faults();
  fake_.add_fault(fake::Fault(std::string(kCreate)).always().body(R"({"success":false})"));
  auto bare_error = multipart_init(album_, "album", "v.mp4", "video/mp4");
  ASSERT_FALSE(bare_error);
  EXPECT_EQ(bare_error.error(),
            "Failed after 3 retries (multipart_init): JSON parse error: "
            "missing field `uploadId`. Resposta: {\"success\":false}");
  fake_.clear_faults();
  // A true flag does not make up for a missing `url`: the signing reply is unreadable without it.
  fake_.add_fault(fake::Fault(std::string(kSign)).always().body(R"({"success":true,"data":{}})"));
  auto no_url = multipart_sign_part(created->upload_id, created->key, 1);
  ASSERT_FALSE(no_url);
  EXPECT_THAT(no_url.error(), HasSubstr("missing field `url`"));

  fake_.clear_faults();
  // The ETag keeps its surrounding quotes, which belong to the value. It is given twice because
  // the request repeats it under two keys, `ETag` and `etag`.
  const std::vector<CompletedPart> parts = {{1, "0", "\"e1\"", "\"e1\""}};
  fake_.add_fault(fake::Fault(std::string(kComplete)).status(404, "nada"));
  auto missing = multipart_complete(parts, "u-1", "k/1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "HTTP 404 Not Found | upload_id=u-1 key=k/1 parts=1 request_id=None "
            "url=" +
                fake_.api_url() + "/uploads/complete-multipart | nada");
  // Keys are sorted by byte value, so the capitalised ones come before `content-length` and
  // `etag`. The part's content length is sent as a string, its number as a number.
  EXPECT_EQ(fake_.requests_matching(kComplete).back().body,
            R"({"key":"k/1","parts":[{"ETag":"\"e1\"","PartNumber":1,"content-length":"0",)"
            R"("etag":"\"e1\""}],"uploadId":"u-1"})");
  // 520 has no standard reason phrase, so the text falls back to `Unknown Status`. It is retried
  // like other server errors, and the quote in the request id is escaped.
  fake_.add_fault(
      fake::Fault(std::string(kComplete)).always().status(520, "z").header("X-Request-ID", "r\"1"));
  auto odd = multipart_complete(parts, "u-1", "k/1");
  ASSERT_FALSE(odd);
  EXPECT_THAT(odd.error(), StartsWith("Failed after 3 retries (multipart_complete): HTTP 520 "
                                      "Unknown Status | upload_id=u-1"));
  EXPECT_THAT(odd.error(), HasSubstr(R"(request_id=Some("r\"1"))"));
  fake_.clear_faults();
  // A 200 counts as completed unless it says otherwise: an empty body, text that is not JSON or
  // JSON without the flag is accepted.
  for (const std::string body :
       {"", "not json", R"({"ok":true})", "[false]", R"({"success":true})"}) {
    fake_.add_fault(fake::Fault(std::string(kComplete)).body(body));
    EXPECT_TRUE(multipart_complete(parts, "u-1", "k/1")) << body;
  }
  // Once `success` is present it must be the boolean true. Even the string `"true"` and null are
  // refusals, and each of them uses up the retries.
  for (const std::string body : {R"({"success":"false"})", R"({"success":"true"})",
                                 R"({"success":null})", R"({"success":0})"}) {
    fake_.clear_faults();
    fake_.add_fault(fake::Fault(std::string(kComplete)).always().body(body));
    auto refused = multipart_complete(parts, "u-1", "k/1");
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error(),
              "Failed after 3 retries (multipart_complete): API retornou success=false");
  }
  // A storage error document in a 200 is a failed complete: retried, but not when it says the
  // upload is gone; after an unanswered attempt, gone means completed or gone (false).
  const std::string internal = "<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code></Error>";
  const std::string gone = "<?xml version=\"1.0\"?>\n<Error><Code>NoSuchUpload</Code></Error>";
  fake_.clear_faults();
  fake_.clear_log();
  // The status is 200, yet the error document makes the attempt a failure that is retried: one
  // request and three more.
  fake_.add_fault(fake::Fault(std::string(kComplete)).always().body(internal));
  auto failed = multipart_complete(parts, "u-1", "k/1");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("Failed after 3 retries (multipart_complete): HTTP 200 OK "
                                         "| upload_id=u-1 key=k/1 parts=1"));
  EXPECT_THAT(failed.error(), HasSubstr("InternalError"));
  EXPECT_EQ(count(kComplete), 4u);
  fake_.clear_faults();
  fake_.clear_log();
  // Here the first answer already says that the upload is gone. With no earlier attempt that might
  // have completed it, this is a final error after a single request.
  fake_.add_fault(fake::Fault(std::string(kComplete)).always().body(gone));
  auto lost = multipart_complete(parts, "u-1", "k/1");
  ASSERT_FALSE(lost);
  EXPECT_THAT(lost.error(), StartsWith("HTTP 200 OK | upload_id=u-1"));
  EXPECT_EQ(count(kComplete), 1u);
  fake_.clear_faults();
  // The 503 leaves open whether the first attempt was carried out, so a following `NoSuchUpload`
  // is not an error. The call succeeds and holds false; the caller must check the value too, not
  // only whether there is one.
  fake_.add_fault(fake::Fault(std::string(kComplete)).status(503, "x"));
  fake_.add_fault(fake::Fault(std::string(kComplete)).body(gone));
  auto unseen = multipart_complete(parts, "u-1", "k/1");
  ASSERT_TRUE(unseen) << unseen.error();
  EXPECT_FALSE(*unseen);
  fake_.clear_faults();
  fake_.add_fault(fake::Fault(std::string(kAbort)).status(500, "x"));
  // A single 500 must not make the abort fail. Its body spells the key `upload_id`, while signing
  // and completing use `uploadId`.
  EXPECT_TRUE(multipart_abort("u-1", "k/1"));
  EXPECT_EQ(fake_.requests_matching(kAbort).back().body, R"({"key":"k/1","upload_id":"u-1"})");
}

namespace lost_replies {

// Registration routes and the photo listing. The stars in the listing stand for the album id and
// whatever follows the path, so the pattern matches for each album.
constexpr std::string_view kPhotoRegistration = "POST /api/up/salvar-foto";
constexpr std::string_view kVideoRegistration = "POST /api/uploads/salvar-video";
constexpr std::string_view kPhotoListing = "GET /api/albuns/*/fotos/listar*";

// The transfer with the row's registration mark written in the test database, as the worker has it.
class LostReplies : public Transfer {
 protected:
  // Adds to `deps` the function that notes in row `up-1` that a registration is about to be sent,
  // along with the progress reached. That mark is what lets a later attempt know that it has to
  // look before sending again.
  TransferDeps marked() {
    TransferDeps d = deps();
    d.mark_registration = [this](std::string_view original, std::optional<std::uint32_t> progress) {
      return actors::upload::transfer_mark(database::repositories::queue::mark_registration_sent(
          db_->pool(), "up-1", original, progress));
    };
    return d;
  }

  // Counts registrations by original name since the fake was started. A file merely put into the
  // album with `add_media` is not included, which the tests below depend on.
  std::size_t registrations_of(const std::string& name) {
    std::size_t n = 0;
    for (const auto& r : fake_.registrations()) n += r.original_name == name ? 1 : 0;
    return n;
  }
};

// The service does the work, but the client sees a failure, a cut reply or an unreadable one. The
// transfer must discover that the file is registered and succeed, with one registration and the
// right object behind it.
TEST_F(LostReplies, ARegistrationAppliedWithoutAnAnswerIsFoundInsteadOfSentAgain) {
  struct Case {
    const char* name;
    std::string media;
    fake::Fault fault;
  };
  const std::string photo(kPhotoRegistration);
  const std::string video(kVideoRegistration);
  const std::vector<Case> cases = {
      {"photo reply lost", "photo", fake::Fault(photo).apply_then_fail()},
      {"photo 503 after registering", "photo",
       fake::Fault(photo).apply_then_fail().status(503, "x")},
      {"photo reply cut", "photo", fake::Fault(photo).cut_reply_after(3)},
      {"photo unreadable 200 after registering", "photo",
       fake::Fault(photo).apply_then_fail().status(200, "{\"status\":")},
      {"video reply lost", "video", fake::Fault(video).apply_then_fail()},
      {"complete reply lost", "video", fake::Fault(std::string(kComplete)).apply_then_fail()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_registered_listings();
    fake_.add_fault(c.fault);
    const std::string name = fmt::format("lost-{}.{}", n++, c.media == "video" ? "mp4" : "jpg");
    const std::string bytes = test::pattern_bytes(c.media == "video" ? kFileSize : 5000);
    // All cases share one row, so the mark left by the previous case has to be cleared, or this
    // run would start with the state of a file already sent.
    ASSERT_TRUE(db_->conn()->execute("UPDATE uploads SET registration_sent = 0 WHERE id = 'up-1'"));
    const auto aborts = count(kAbort);
    auto r = execute_full_upload_impl(job(write_file(name, bytes), c.media), marked());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(registrations_of(name), 1u);
    // Compared with the count before the run: a completed upload whose answer was lost must not be
    // given up.
    EXPECT_EQ(count(kAbort), aborts);
    const auto last = fake_.registrations().back();
    // The id of a video has to be recovered although its reply was lost, so it is compared with
    // the one the service assigned. A photo yields 0 as usual.
    EXPECT_EQ(*r, c.media == "video" ? last.media_id : 0);
    const auto object = fake_.object(last.object_key);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->sha256, test::sha256_hex(bytes));
  }
  // Faults are not cleared between cases, so an unused one would show up here. This proves that
  // each disturbance really took place.
  EXPECT_TRUE(fake_.unused_faults().empty());
}

TEST_F(LostReplies, TheLastPercentGoesOutWithTheMarkBeforeThePost) {
  // A photo's reads end at 99 (100 comes with the completion), a video's complete at 100.
  for (const auto& [media, expected] : std::vector<std::pair<std::string, std::string>>{
           {"photo", "99/1/-/1"}, {"video", "100/1/-/1"}}) {
    SCOPED_TRACE(media);
    // Puts the row into a state that the mark has to change in each column: progress 0, an old
    // error text and a retry flag of 0.
    ASSERT_TRUE(db_->conn()->execute(
        "UPDATE uploads SET registration_sent = 0, progress = 0, error = 'antes', "
        "retryable_error = 0 WHERE id = 'up-1'"));
    std::mutex m;
    std::vector<std::uint32_t> written;
    auto d = marked();
    d.progress = [&](const std::string&, std::uint32_t p) {
      std::lock_guard lock(m);
      written.push_back(p);
    };
    // The registration is held at the service while the row is read.
    const std::string route(media == "video" ? kVideoRegistration : kPhotoRegistration);
    const std::size_t posts = count(route);
    fake_.add_fault(fake::Fault(route).gate("registration-" + media));
    const auto path = write_file("last-" + media, test::pattern_bytes(kFileSize));
    std::expected<std::int64_t, std::string> r = std::unexpected(std::string("not run"));
    std::thread transfer([&] { r = execute_full_upload_impl(job(path, media), d); });
    // The outcome is kept and checked only after the gate is open and the thread joined. The row
    // must be read while the registration is held, since the answer may change it.
    const bool arrived = test::eventually([&] { return count(route) > posts; });
    // Joins four columns into one text, with `-` for no error. `99/1/-/1` means progress 99,
    // marked as sent, the old error removed and the retry flag back at 1.
    const auto at_post = db_->conn()->query_scalar<std::string>(
        "SELECT progress || '/' || registration_sent || '/' || COALESCE(error, '-') || '/' || "
        "retryable_error FROM uploads WHERE id = 'up-1'",
        {});
    fake_.release_gate("registration-" + media);
    transfer.join();
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(at_post);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*at_post, expected);
    std::lock_guard lock(m);
    // 99 and 100 must not come through the progress function: the database receives them in the
    // same write as the mark.
    for (auto p : written) EXPECT_LT(p, 99u) << "the last stretch has no write of its own";
  }
}

// The registration was applied but its reply lost, and the listing that could tell is down. The
// transfer cannot know, so it must fail with one registration request instead of risking a
// duplicate.
TEST_F(LostReplies, WithoutAListingNothingIsRegisteredBlindly) {
  fake_.add_fault(fake::Fault(std::string(kPhotoRegistration)).apply_then_fail());
  fake_.add_fault(fake::Fault(std::string(kPhotoListing)).always().status(503, "x"));
  auto r = execute_full_upload_impl(job(write_file("blind.jpg", "abc"), "photo"), marked());
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(count(kPhotoRegistration), 1u);
}

TEST_F(LostReplies, ANameTheFolderListedBeforeIsRegisteredAgainAfterALostReply) {
  // The listing cannot tell our registration from the earlier file of that name.
  (void)fake_.add_media(album_, fake::MediaKind::photo, std::nullopt,
                        fake::FakeService::photo_item("twice.jpg"));
  // Records locally that the folder already held this name before the upload, with folder 0 for
  // the album's top level. This is what makes the listing useless as evidence.
  ASSERT_TRUE(db_->conn()->execute(
      "INSERT INTO target_midias (target_id, file_name, folder_id, media_type) "
      "VALUES (?, 'twice.jpg', 0, 'photo')",
      {album_}));
  fake_.add_fault(fake::Fault(std::string(kPhotoRegistration)).apply_then_fail());
  auto r = execute_full_upload_impl(job(write_file("twice.jpg", "abc"), "photo"), marked());
  ASSERT_TRUE(r.has_value()) << r.error();
  // Both come from this transfer, the one with the lost reply and the one sent again; the earlier
  // file does not count as a registration. A duplicate is accepted here, since skipping could lose
  // the new file.
  EXPECT_EQ(registrations_of("twice.jpg"), 2u);
  EXPECT_EQ(count(kPhotoListing), 0u);
}

// Goes through the states a row can be in after an interruption and checks that each continues
// from the furthest step known: only looking, sending under the same name, only registering, or
// going on with an open upload.
TEST_F(LostReplies, WhatAnEarlierAttemptLeftDecidesWhatIsSent) {
  const std::string bytes = test::pattern_bytes(kFileSize);
  const auto photo = write_file("kept.jpg", "abc");
  const auto video = write_file("kept.mp4", bytes);

  // Registered before the restart: the listing answers, nothing is sent.
  (void)fake_.add_media(album_, fake::MediaKind::photo, std::nullopt,
                        fake::FakeService::photo_item("kept.jpg"));
  auto registered = job(photo, "photo");
  registered.registration_sent = RegistrationMark::Sent;
  registered.storage_name = "0123.jpg";
  EXPECT_EQ(execute_full_upload_impl(registered, marked()), 0);
  EXPECT_EQ(count(kPresign), 0u);
  // Zero, because the listed file was added directly to the album. It shows that the success above
  // came from the listing and not from a new registration.
  EXPECT_EQ(registrations_of("kept.jpg"), 0u);

  // Not registered: the PUT goes to the stored name.
  auto again = job(write_file("again.jpg", "xyz"), "photo");
  again.registration_sent = RegistrationMark::Sent;
  // The stored name must be used again and not replaced by a new one, so that both attempts refer
  // to the same object.
  again.storage_name = "4567.jpg";
  ASSERT_TRUE(execute_full_upload_impl(again, marked()).has_value());
  EXPECT_EQ(fake_.registrations().back().arquivo, "4567.jpg");

  // A stored multipart upload whose complete succeeded is only registered.
  std::optional<StoredMultipart> completed;
  auto keep = deps();
  keep.record_multipart = [&](std::string_view key, std::string_view id) {
    // Noted as completed from the start. That holds by the time it is used, because this run goes
    // through the complete and is stopped only at the registration.
    completed = StoredMultipart{std::string(key), std::string(id), true};
    return std::expected<void, std::string>{};
  };
  keep.before_register = [] { return false; };
  (void)execute_full_upload_impl(job(video, "video"), keep);
  ASSERT_TRUE(completed);
  const auto creates = count(kCreate);
  auto resumed = job(video, "video");
  resumed.multipart = completed;
  ASSERT_TRUE(execute_full_upload_impl(resumed, marked()).has_value());
  EXPECT_EQ(count(kCreate), creates);
  EXPECT_EQ(registrations_of("kept.mp4"), 1u);

  // One left open by a process that died, no part of it kept, goes on in that upload.
  auto open = multipart_init(album_, "album", "kept.mp4", "video/mp4");
  ASSERT_TRUE(open.has_value()) << open.error();
  auto restarted = job(video, "video");
  // The false says that the complete has not succeeded, and no parts are recorded. The upload must
  // be filled from the first part on instead of being registered.
  restarted.multipart = StoredMultipart{open->key, open->upload_id, false};
  const auto before_restart = count(kCreate);
  ASSERT_TRUE(execute_full_upload_impl(restarted, deps()).has_value());
  // The log is not cleared in this test, so this covers the whole of it: none of the stages gave
  // an upload up.
  EXPECT_EQ(count(kAbort), 0u);
  EXPECT_EQ(count(kCreate), before_restart);
  EXPECT_EQ(fake_.registrations().back().object_key, open->key);
  for (const auto& u : fake_.multipart_uploads()) {
    EXPECT_NE(u.state, fake::MultipartUpload::State::open) << u.upload_id;
  }
}

// A multipart upload a killed process left without its "complete succeeded" mark, which the
// service no longer knows: completed by the complete whose answer was lost, it is registered
// as it is; given up before, nothing is stored, and the file goes again. No object is left
// unregistered either way.
TEST_F(LostReplies, AStoredUploadTheServiceNoLongerKnowsIsRegisteredOrSentAgain) {
  struct Case {
    const char* name;
    bool completed_unseen;
  };
  const std::string bytes = test::pattern_bytes(kFileSize);
  for (const Case& c : {Case{"completed, the mark lost", true}, Case{"given up before", false}}) {
    SCOPED_TRACE(c.name);
    const std::string name = c.completed_unseen ? "unseen.mp4" : "given-up.mp4";
    const auto video = write_file(name, bytes);
    std::optional<StoredMultipart> left;
    if (c.completed_unseen) {
      auto killed = deps();
      killed.record_multipart = [&](std::string_view key, std::string_view id) {
        // Stores the key and the id with the completed flag false, though this run will complete
        // the upload: the state a process leaves if it ends before it can note the success.
        left = StoredMultipart{std::string(key), std::string(id), false};
        return std::expected<void, std::string>{};
      };
      killed.record_multipart_part = [&](std::string_view, const CompletedPart& part,
                                         std::uint32_t) -> std::expected<bool, std::string> {
        // Relies on the upload being recorded before its first part, as `left` is still empty
        // until then. Returning true reports the part as kept.
        left->parts.push_back(part);
        return true;
      };
      killed.before_register = [] { return false; };  // the process ends before the mark
      (void)execute_full_upload_impl(job(video, "video"), killed);
    } else {
      auto open = multipart_init(album_, "album", name, "video/mp4");
      ASSERT_TRUE(open.has_value()) << open.error();
      // Wants a confirmed abort: a failed call and a successful one that holds false both stop the
      // test here.
      ASSERT_TRUE(multipart_abort(open->upload_id, open->key).value_or(false));
      left = StoredMultipart{open->key, open->upload_id, false};
    }
    ASSERT_TRUE(left);
    const auto creates = count(kCreate);
    auto restarted = job(video, "video");
    restarted.multipart = left;
    auto r = execute_full_upload_impl(restarted, marked());
    ASSERT_TRUE(r.has_value()) << r.error();
    // The number of new uploads tells the two paths apart: none when the finished object is only
    // registered, one when the file has to be sent again.
    EXPECT_EQ(count(kCreate), creates + (c.completed_unseen ? 0 : 1));
    EXPECT_EQ(registrations_of(name), 1u);
    const auto object = fake_.object(fake_.registrations().back().object_key);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->sha256, test::sha256_hex(bytes));
  }
  for (const auto& u : fake_.multipart_uploads()) {
    EXPECT_NE(u.state, fake::MultipartUpload::State::open) << u.upload_id;
  }
  for (const auto& o : fake_.objects()) {
    // Only objects from multipart uploads are looked at; those stored by a single PUT have keys
    // without this segment.
    if (o.key.find("/multipart/") == std::string::npos) continue;
    const auto regs = fake_.registrations();
    EXPECT_TRUE(std::ranges::any_of(regs, [&](const auto& r) { return r.object_key == o.key; }))
        << o.key << " is stored but registered by nothing";
  }
}

// A registration the service applies after the client gave up waiting, and after the listing
// a retry would read at once: the attempt ends with the mark kept, and the next claim's check
// finds it instead of sending it again.
TEST_F(LostReplies, ARegistrationThatTimedOutIsLookedForAtTheNextClaimNotSentAgain) {
  const std::string route(kPhotoRegistration);
  // The gate holds the registration at the service past the client's time limit. The client gives
  // up while the request is still going to be applied.
  fake_.add_fault(fake::Fault(route).gate("late"));
  const auto photo = write_file("late.jpg", "abc");
  ASSERT_TRUE(db_->conn()->execute("UPDATE uploads SET registration_sent = 0 WHERE id = 'up-1'"));
  auto first = execute_full_upload_impl(job(photo, "photo"), marked());
  ASSERT_FALSE(first.has_value());
  EXPECT_THAT(first.error(), HasSubstr("timed out: "));
  EXPECT_FALSE(shared::is_non_retryable_error(first.error()));
  // After the time-out the registration must not be sent a second time in the same attempt. The
  // error stays retryable, so the row can be claimed again.
  EXPECT_EQ(count(route), 1u);
  // The mark has to survive the failure, as it is the only hint for the next attempt that a
  // registration may be on its way.
  EXPECT_EQ(db_->conn()->query_scalar<std::int64_t>(
                "SELECT registration_sent FROM uploads WHERE id = 'up-1'", {}),
            1);
  // The first form field is `arquivo`, so this is the storage name the first attempt chose. The
  // next claim needs it to refer to the same object.
  const auto stored_as = fake_.requests_matching(route).front().form.front().second;

  fake_.release_gate("late");
  // The registration has to be applied before the second attempt starts, otherwise its listing
  // would not contain the file yet.
  ASSERT_TRUE(test::eventually([&] { return registrations_of("late.jpg") == 1; }));
  auto next = job(photo, "photo");
  // Builds the job the way a later claim finds it, with the mark and the storage name of the first
  // attempt.
  next.registration_sent = RegistrationMark::Sent;
  next.storage_name = stored_as;
  const auto presigns = count(kPresign);
  auto r = execute_full_upload_impl(next, marked());
  ASSERT_TRUE(r.has_value()) << r.error();
  // Still the single request of the first attempt, and no new presigned URL either: the second
  // attempt only looked the file up.
  EXPECT_EQ(count(route), 1u);
  EXPECT_EQ(count(kPresign), presigns);
  EXPECT_EQ(registrations_of("late.jpg"), 1u);
}

}  // namespace lost_replies

}  // namespace
}  // namespace tovrel::http::upload
