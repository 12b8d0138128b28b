// The single-file upload against the fake: presigned URL, streamed storage PUT with progress,
// photo and video registration, and progress rows in a real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actors/upload/transfer_database.hpp"
#include "database/repositories/queue/queue_db.hpp"
#include "http/upload/direct_s3.hpp"
#include "http/upload/dto_helpers.hpp"
#include "http/upload/register.hpp"
#include "http/upload/upload_fixture.hpp"
#include "support/platform/erroring_filesystem.hpp"
#include "support/user_db.hpp"

namespace tovrel::http::upload {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::kPresign;
using test::kPut;

// Keeps the order and the repeats of the recorded headers and drops their values, so one
// comparison with a literal list checks which headers were sent, in what order, and that no other
// came along.
std::vector<std::string> header_names(const fake::RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  return names;
}

using SingleUpload = test::UploadFake;

// The same call serves both target kinds: the kind given as the second argument becomes the JSON
// key that holds the target id, `album` in the first request and `evento` in the second.
TEST_F(SingleUpload, PresignedUrlRequestWireAndReply) {
  auto url = get_presigned_url(album_, "album", "0123abcd.jpg", "image/jpeg");
  ASSERT_TRUE(url) << url.error();
  EXPECT_THAT(*url, StartsWith(fake_.storage_url()));
  EXPECT_THAT(*url, HasSubstr("sig="));
  auto event_url = get_presigned_url(event_, "evento", "e.mp4", "video/mp4");
  ASSERT_TRUE(event_url) << event_url.error();
  const auto log = fake_.requests_matching(kPresign);
  ASSERT_EQ(log.size(), 2u);
  // The whole list is compared, so an added, missing or reordered header fails the test, not just
  // a wrong value.
  EXPECT_EQ(header_names(log[0]), (std::vector<std::string>{"Host", "Authorization", "Content-Type",
                                                            "Accept", "Content-Length"}));
  // Keys go out in alphabetical order. That is why the target id comes first for `album` but
  // between `arquivo` and `tipo` for `evento`.
  EXPECT_EQ(log[0].body,
            R"({"album":")" + album_ + R"(","arquivo":"0123abcd.jpg","tipo":"image/jpeg"})");
  EXPECT_EQ(log[1].body, R"({"arquivo":"e.mp4","evento":")" + event_ + R"(","tipo":"video/mp4"})");
  // Two calls made two requests, so neither was repeated and no wait may be on record.
  EXPECT_TRUE(waits().empty());
}

// Each case pairs one fault with the full error text and the number of requests it may cost. Four
// requests are the first attempt plus three retries, used for unreadable or refused 200 replies
// and for 503. One request means the error was final at once, as for 400, 404 and 422.
TEST_F(SingleUpload, PresignedUrlFailures) {
  const std::string url = fake_.api_url() + "/uploads/url-pre-assinada";
  // Builds the expected text of an HTTP error. The request id is passed in its printed form,
  // `None` or `Some("...")`, so a case can state the escaping it expects.
  const auto line = [&](const std::string& status, const std::string& request_id,
                        const std::string& body) {
    return "HTTP " + status + " | target_id=" + album_ +
           " target_type=album file_name=f.jpg request_id=" + request_id + " url=" + url + " | " +
           body;
  };
  // This prefix belongs to errors that used up their retries, so in the table it goes with four
  // requests. A final error comes back without it.
  const std::string spent = "Failed after 3 retries (get_presigned_url): ";
  struct Case {
    std::string name;
    fake::Fault fault;
    std::string expected;
    std::size_t requests;
  };
  std::vector<Case> cases;
  // The repeated key must make the reply unreadable; taking either `a` or `b` would hide a
  // malformed answer. `always()` is needed because a fault without it hits one request, and the
  // retry would then succeed.
  cases.push_back(
      {"duplicate key",
       fake::Fault(std::string(kPresign)).always().body(R"({"success":true,"url":"a","url":"b"})"),
       spent + "JSON parse error: duplicate field `url`. Resposta: "
               R"({"success":true,"url":"a","url":"b"})",
       4});
  // The reply is parsed before its `success` flag is looked at, so a refusal that lacks `url` is
  // reported as a parse error and not as a refusal.
  cases.push_back({"refused without url",
                   fake::Fault(std::string(kPresign)).always().body(R"({"success":false})"),
                   spent + R"(JSON parse error: missing field `url`. Resposta: {"success":false})",
                   4});
  // With `url` present, even empty, parsing succeeds and the flag decides. Together with the case
  // above this pins the order of the two checks.
  cases.push_back(
      {"refused with url",
       fake::Fault(std::string(kPresign)).always().body(R"({"success":false,"url":""})"),
       spent + "API retornou success=false", 4});
  // The message saying the album was not found turns the 404 into the bare marker
  // `TargetNotFound`, without the id, file name and URL that other HTTP errors carry.
  cases.push_back(
      {"confirmed 404",
       fake::Fault(std::string(kPresign)).status(404, R"({"message":"Álbum não encontrado"})"),
       "TargetNotFound", 1});
  // The status alone is not enough for the marker: a 404 with some other body keeps the detailed
  // line. It is still final after one request.
  cases.push_back({"unconfirmed 404", fake::Fault(std::string(kPresign)).status(404, "sumiu"),
                   line("404 Not Found", "None", "sumiu"), 1});
  // Generic not-found messages are not the target's: ordinary errors, no cleanup.
  for (const std::string body :
       {R"({"message":"Not Found"})", R"({"message":"Endpoint not found"})",
        R"({"message":"Route POST:/api/uploads/url-pre-assinada not found"})"}) {
    cases.push_back({"generic 404 " + body, fake::Fault(std::string(kPresign)).status(404, body),
                     line("404 Not Found", "None", body), 1});
  }
  // Covers three things at once: 503 is retried until the attempts run out, the last reply
  // supplies the text, and quotes inside a request id are escaped. The id `req-"7"` is printed as
  // `Some("req-\"7\"")`.
  cases.push_back({"503 four times",
                   fake::Fault(std::string(kPresign))
                       .always()
                       .status(503, "ocupado")
                       .header("X-Request-ID", "req-\"7\"")
                       .header("Retry-After", "1"),
                   spent + line("503 Service Unavailable", R"(Some("req-\"7\""))", "ocupado"), 4});
  cases.push_back({"400", fake::Fault(std::string(kPresign)).status(400, "ruim"),
                   line("400 Bad Request", "None", "ruim"), 1});
  // A request id holding the control byte 0x01 is treated as absent, so the byte does not get into
  // the error text.
  cases.push_back(
      {"non-printable request id",
       fake::Fault(std::string(kPresign)).status(422, "x").header("X-Request-ID", "a\x01"),
       line("422 Unprocessable Entity", "None", "x"), 1});
  // Faults and log are both reset before each case. A leftover `always()` fault would answer the
  // next case, and old log entries would add to its request count.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_faults();
    fake_.clear_log();
    fake_.add_fault(c.fault);
    auto r = get_presigned_url(album_, "album", "f.jpg", "image/jpeg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(fake_.requests_matching(kPresign).size(), c.requests);
  }
}

// Both directory variables point to a fresh folder before the token is cleared, so a lookup below
// the user's data directory cannot pick up a token kept on the machine running the test.
TEST_F(SingleUpload, PresignWithoutTokenSendsNothing) {
  const auto data = test::fresh_dir("data");
  test::ScopedEnv xdg("XDG_DATA_HOME", data.string());
  test::ScopedEnv home("HOME", data.string());
  token_->set(std::nullopt);
  auto r = get_presigned_url(album_, "album", "f.jpg", "image/jpeg");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("token"));
  // The missing token must be noticed before the request goes out, not learned from a refusal by
  // the service.
  EXPECT_TRUE(fake_.requests_matching(kPresign).empty());
}

// Takes a file through presigning and the streamed PUT, then compares what the storage holds by
// size, hash and media type. 300,000 bytes are enough for more than one progress step.
TEST_F(SingleUpload, StreamedPutStoresTheFileWithRisingProgress) {
  const std::string bytes = test::pattern_bytes(300'000);
  const auto path = write_file("foto.jpg", bytes);
  auto url = get_presigned_url(album_, "album", "abc.jpg", "image/jpeg");
  ASSERT_TRUE(url) << url.error();
  std::vector<std::uint32_t> seen;
  auto r =
      upload_to_s3_no_retry(*url, path, "image/jpeg", [&](std::uint32_t p) { seen.push_back(p); });
  ASSERT_TRUE(r) << r.error();
  const auto objects = fake_.objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].size, bytes.size());
  EXPECT_EQ(objects[0].sha256, test::sha256_hex(bytes));
  EXPECT_EQ(objects[0].content_type, "image/jpeg");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0u);
  // Strictly greater, not just non-decreasing: a percent that has been reported is not reported
  // again, so a receiver may treat each call as a change.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  // The upload stops at 99 even though the storage has accepted the file. 100 is left to a later
  // step, because the file still has to be registered.
  EXPECT_EQ(seen.back(), 99u);
  const auto put = fake_.requests_matching(kPut);
  ASSERT_EQ(put.size(), 1u);
  // The API token must not go to the storage: the URL carries its own signature. A
  // `Content-Length` rather than a chunked body means the size is fixed before the first byte is
  // sent.
  EXPECT_EQ(header_names(put[0]),
            (std::vector<std::string>{"Host", "Content-Type", "Content-Length"}));
  EXPECT_EQ(put[0].header("Content-Length"), "300000");
}

// Checks the message for each storage reply and how that message is classified.
// `should_retry_direct_s3_error` sees only the text, so a reworded message can silently change
// whether an upload is tried again; change both together.
TEST_F(SingleUpload, StorageReplies) {
  const std::string bytes = test::pattern_bytes(300'000);
  const auto path = write_file("foto.jpg", bytes);
  struct Case {
    std::string name;
    fake::Fault fault;
    std::string expected;  // empty: any retryable transport text
    bool retryable;
  };
  // The size in messages is in units of 1,048,576 bytes with two decimals: 300,000 / 1,048,576 =
  // 0.286, printed as 0.29. Decimal megabytes would give 0.30.
  const std::string mb = "0.29";
  std::vector<Case> cases;
  // The body separates an expired link from the plain 403 two cases below. Both are retryable, but
  // only this one yields the `PresignedUrlExpired` marker.
  cases.push_back(
      {"expired body",
       fake::Fault(std::string(kPut)).status(403, "<Code>AccessDenied</Code> Request has expired"),
       "PresignedUrlExpired", true});
  cases.push_back({"expired link", fake::Fault(std::string(kPut)).expired_presign(),
                   "PresignedUrlExpired", true});
  cases.push_back({"plain 403", fake::Fault(std::string(kPut)).status(403, "Forbidden"),
                   "Erro de permissão no servidor. Tentando novamente automaticamente.", true});
  cases.push_back({"404", fake::Fault(std::string(kPut)).status(404, "NoSuchBucket"),
                   "Erro no servidor (HTTP 404). Tentando novamente automaticamente.", true});
  // For 500, 503 and 504 the classifier must answer false, so a loop that relies on it ends there,
  // unlike for 403, 404 and a broken connection.
  cases.push_back({"500", fake::Fault(std::string(kPut)).status(500, "x"),
                   "Erro temporário no servidor. Tentando novamente automaticamente.", false});
  cases.push_back({"503", fake::Fault(std::string(kPut)).status(503, "x"),
                   "Servidor temporariamente indisponível. Tentando novamente automaticamente.",
                   false});
  cases.push_back({"504", fake::Fault(std::string(kPut)).status(504, "x"),
                   "Tempo de resposta do servidor esgotado. Tentando novamente automaticamente.",
                   false});
  // The connection breaks after 10,000 of the 300,000 bytes. The wording of such an error is left
  // open, hence the empty expectation; only the size part and the classification are checked.
  cases.push_back({"cut", fake::Fault(std::string(kPut)).cut_request_after(10'000), "", true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_faults();
    fake_.add_fault(c.fault);
    // The link comes straight from the fake, so no presign request is involved and a fault can
    // only meet the PUT. A null progress callback is allowed.
    auto r = upload_to_s3_no_retry(fake_.presigned_url("k/" + c.name, "image/jpeg"), path,
                                   "image/jpeg", nullptr);
    ASSERT_FALSE(r);
    if (!c.expected.empty()) {
      EXPECT_EQ(r.error(), c.expected);
    } else {
      EXPECT_THAT(r.error(), HasSubstr("(" + mb + " MB)"));
    }
    EXPECT_EQ(should_retry_direct_s3_error(r.error()), c.retryable) << r.error();
  }
  // Checked once after the whole table: no failed PUT, including the one cut halfway, may leave an
  // object behind.
  EXPECT_TRUE(fake_.objects().empty());
}

// The limit of 200 ms runs out while the storage holds its reply back for 1500 ms. The 1000 bytes
// are 0.00095 of a megabyte, which is why the text says 0.00 MB. A time-out counts as retryable.
TEST_F(SingleUpload, TheOuterLimitGivesTheTimeOutText) {
  const auto path = write_file("lento.jpg", test::pattern_bytes(1000));
  fake_.add_fault(fake::Fault(std::string(kPut)).delay(1500ms));
  DirectUploadSettings settings;
  settings.timeout = [](std::uint64_t) { return 200ms; };
  auto r = upload_to_s3_no_retry(fake_.presigned_url("k/slow", "image/jpeg"), path, "image/jpeg",
                                 nullptr, settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Tempo de conexão esgotado ao enviar arquivo (0.00 MB). Tentando novamente "
            "automaticamente.");
  EXPECT_TRUE(should_retry_direct_s3_error(r.error()));
}

// Errors of the local file, a missing one and one that cannot be opened, are not retryable:
// sending again would meet the same file.
TEST_F(SingleUpload, LocalFileProblems) {
  const auto url = fake_.presigned_url("k/file", "image/jpeg");
  auto gone = upload_to_s3_no_retry(url, (dir_ / "sumiu.jpg").string(), "image/jpeg", nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            "Erro ao ler metadata 'sumiu.jpg': No such file or directory (os error 2)");
  EXPECT_FALSE(should_retry_direct_s3_error(gone.error()));

  const auto path = write_file("negado.jpg", "abc");
  platform::ErroringFileSystem refusing;
  // The file exists, so reading its metadata works and the failure comes from `open`. The error
  // number for `EPERM` is 1, the one expected in the text. The replaced sleep keeps a possible
  // wait between open attempts from taking real time.
  refusing.fail(platform::FsCall::open, EPERM);
  DirectUploadSettings refused;
  refused.open.fs = &refusing;
  refused.open.sleep = [](std::chrono::milliseconds) {};
  auto denied = upload_to_s3_no_retry(url, path, "image/jpeg", nullptr, refused);
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error(), HasSubstr("streaming direto pro S3"));
  EXPECT_THAT(denied.error(), HasSubstr("(os error 1)"));
  EXPECT_FALSE(should_retry_direct_s3_error(denied.error()));
  // Both problems are found before a connection to the storage is used, so there is no PUT on
  // record.
  EXPECT_TRUE(fake_.requests_matching(kPut).empty());
}

// A size of zero leaves no percentage to work out: progress is the single starting 0, with no 99
// after it. The header must still be sent as `0`, and the storage must end up with an empty
// object.
TEST_F(SingleUpload, AnEmptyFileIsSentWithLengthZero) {
  const auto path = write_file("vazio.jpg", "");
  std::vector<std::uint32_t> seen;
  auto r = upload_to_s3_no_retry(fake_.presigned_url("k/empty", "image/jpeg"), path, "image/jpeg",
                                 [&](std::uint32_t p) { seen.push_back(p); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0}));
  ASSERT_TRUE(fake_.object("k/empty"));
  EXPECT_EQ(fake_.object("k/empty")->size, 0u);
  EXPECT_EQ(fake_.requests_matching(kPut).at(0).header("Content-Length"), "0");
}

TEST_F(SingleUpload, AFileTruncatedWhileSentNeverSucceeds) {
  const auto path = write_file("encolhe.jpg", test::pattern_bytes(400'000));
  bool truncated = false;
  auto r = upload_to_s3_no_retry(fake_.presigned_url("k/short", "image/jpeg"), path, "image/jpeg",
                                 [&](std::uint32_t p) {
                                   // The callback is used as a hook into the running transfer. The
                                   // first percent above 0 proves that bytes have been read; the
                                   // flag makes the cut happen once, as the callback runs again
                                   // for later steps.
                                   if (p > 0 && !truncated) {
                                     truncated = true;
                                     std::filesystem::resize_file(path, 5000);
                                   }
                                 });
  ASSERT_TRUE(truncated);
  ASSERT_FALSE(r);
  // Of the announced 400,000 bytes only 5,000 are still in the file, so the announced length
  // cannot be met. The result must be a retryable error with nothing stored, not a shortened
  // object.
  EXPECT_TRUE(should_retry_direct_s3_error(r.error())) << r.error();
  EXPECT_FALSE(fake_.object("k/short"));
}

// The upload URL is text received from elsewhere. One with the `file` scheme has to be refused,
// because sending to it would mean writing the photo's bytes to that local path.
TEST_F(SingleUpload, APresignedFileUrlWritesNothing) {
  const auto path = write_file("foto.jpg", "abc");
  const auto target = dir_ / "stolen.jpg";
  auto r = upload_to_s3_no_retry("file://" + target.string(), path, "image/jpeg", nullptr);
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(target));
}

// A registration with the folder and the collection unset and the replace flag off. The fields are
// filled by position, so a change in the order of `RegistrationInput` has to be followed here.
RegistrationInput photo_input(const std::string& target, const std::string& kind) {
  return {target, kind,        "0123456789abcdef0123456789abcdef.jpg", "Foto 1.jpg", std::nullopt,
          false,  std::nullopt};
}

// Compares an input with its optional values unset against one where they are set to zero or
// empty. The two must stay distinguishable in the form that is sent.
TEST_F(SingleUpload, PhotoRegistrationForm) {
  // Registrations name objects the storage holds.
  fake_.put_object("albuns/" + album_ + "/0123456789abcdef0123456789abcdef.jpg", "j", "image/jpeg");
  fake_.put_object("events/" + event_ + "/0123456789abcdef0123456789abcdef.jpg", "j", "image/jpeg");
  auto plain = register_photo(photo_input(album_, "album"));
  ASSERT_TRUE(plain) << plain.error();
  // Success without a value: a photo registration yields no media id, unlike a video registration.
  EXPECT_EQ(*plain, std::nullopt);
  auto in = photo_input(event_, "evento");
  in.folder_id = 0;
  in.substituir = true;
  in.collection_id = "";
  ASSERT_TRUE(register_photo(in));
  const auto log = fake_.requests_matching("POST /api/up/salvar-foto");
  ASSERT_EQ(log.size(), 2u);
  const std::string storage = "0123456789abcdef0123456789abcdef.jpg";
  // An unset folder is sent as an empty `sub`, while an unset collection leaves its field out
  // altogether.
  EXPECT_EQ(log[0].form, (fake::HeaderList{{"arquivo", storage},
                                           {"originalName", "Foto 1.jpg"},
                                           {"substituir", "0"},
                                           {"album", album_},
                                           {"sub", ""}}));
  // Folder 0 is a value and goes out as `0`, and an empty collection id is still sent as a field.
  // Testing for zero or empty instead of for unset would lose both.
  EXPECT_EQ(log[1].form, (fake::HeaderList{{"arquivo", storage},
                                           {"originalName", "Foto 1.jpg"},
                                           {"substituir", "1"},
                                           {"evento", event_},
                                           {"sub", "0"},
                                           {"collection_id", ""}}));
  EXPECT_EQ(header_names(log[0]).at(1), "Authorization");
  EXPECT_EQ(header_names(log[0]).at(2), "Accept");
  EXPECT_EQ(fake_.registrations().size(), 2u);
}

// Photo replies carry a `status` word and a `message` in place of a boolean flag. The table covers
// a wrong word, a missing field, an ordinary 404 and a 404 that names the target.
TEST_F(SingleUpload, PhotoRegistrationReplies) {
  const std::string route = "POST /api/up/salvar-foto";
  const std::string spent = "Failed after 3 retries (register_photo): ";
  struct Case {
    fake::Fault fault;
    std::string expected;
  };
  std::vector<Case> cases;
  // The comparison is case-sensitive: `Success` is not `success`, and the reply counts as a
  // refusal in spite of its 200.
  cases.push_back({fake::Fault(route).always().body(R"({"status":"Success","message":"ok"})"),
                   spent + "API retornou status=Success"});
  // `message` is required even when the status word is the right one, so a shortened success reply
  // is retried and finally reported as unreadable.
  cases.push_back(
      {fake::Fault(route).always().body(R"({"status":"success"})"),
       spent + R"(JSON parse error: missing field `message`. Resposta: {"status":"success"})"});
  cases.push_back({fake::Fault(route).status(404, "x").header("X-Request-ID", "r9"),
                   "HTTP 404 Not Found | target_id=" + album_ +
                       " storage_name=0123456789abcdef0123456789abcdef.jpg original_name=Foto "
                       "1.jpg folder_id=None request_id=Some(\"r9\") url=" +
                       fake_.api_url() + "/up/salvar-foto | x"});
  // The message speaks of an event although the registration is for an album; the marker does not
  // depend on the two agreeing.
  cases.push_back(
      {fake::Fault(route).status(404, R"({"message":"Evento não encontrado"})"), "TargetNotFound"});
  for (auto& c : cases) {
    fake_.clear_faults();
    fake_.add_fault(c.fault);
    auto r = register_photo(photo_input(album_, "album"));
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error(), c.expected);
  }
}

// Videos are registered with a JSON body instead of a form, so the folder is a number and the
// replace flag a boolean there. The call returns the id of the new media, which must be positive.
TEST_F(SingleUpload, VideoRegistration) {
  auto in = photo_input(album_, "album");
  in.storage_name = "ffff0000ffff0000ffff0000ffff0000.mp4";
  in.original_name = "Video.mp4";
  const auto folder = fake_.add_folder(album_, fake::MediaKind::video, "Cerimônia");
  in.folder_id = folder.id;
  in.collection_id = "col";
  fake_.put_object("albuns/" + album_ + "/ffff0000ffff0000ffff0000ffff0000.mp4", "v", "video/mp4");
  auto id = register_video(in);
  ASSERT_TRUE(id) << id.error();
  EXPECT_GT(*id, 0);
  const auto log = fake_.requests_matching("POST /api/uploads/salvar-video");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, R"({"album":")" + album_ +
                             R"(","arquivo":"ffff0000ffff0000ffff0000ffff0000.mp4",)"
                             R"("collection_id":"col","originalName":"Video.mp4","sub":)" +
                             std::to_string(folder.id) + R"(,"substituir":false})");

  const std::string route = "POST /api/uploads/salvar-video";
  const std::string spent = "Failed after 3 retries (register_video): ";
  struct Case {
    fake::Fault fault;
    std::string expected;
  };
  std::vector<Case> cases;
  // `data` is present, so the reply parses and the flag decides. In the next case `data` is
  // missing and the parse error wins, just as with the presigned URL.
  cases.push_back({fake::Fault(route).always().body(R"({"success":false,"data":{"id":1}})"),
                   spent + "API retornou success=false ao salvar vídeo"});
  cases.push_back(
      {fake::Fault(route).always().body(R"({"success":false})"),
       spent + R"(JSON parse error: missing field `data`. Resposta: {"success":false})"});
  // The id must be a JSON number; the string `"5"` is not converted. The error names the type
  // found, the type expected and the path of fields leading to it.
  cases.push_back({fake::Fault(route).always().body(R"({"success":true,"data":{"id":"5"}})"),
                   spent + "JSON parse error: invalid type: string \"5\", expected i64 for field "
                           "`id` for field `data`. Resposta: "
                           R"({"success":true,"data":{"id":"5"}})"});
  // This fault has no `always()`, so a second request would get the fake's ordinary answer.
  // Receiving the error therefore also shows that a 422 is not retried.
  cases.push_back({fake::Fault(route).status(422, "campos"),
                   "HTTP 422 Unprocessable Entity | target_id=" + album_ +
                       " target_type=album file_name=Video.mp4 folder_id=Some(" +
                       std::to_string(folder.id) + ") request_id=None url=" + fake_.api_url() +
                       "/uploads/salvar-video | campos"});
  for (auto& c : cases) {
    fake_.clear_faults();
    fake_.add_fault(c.fault);
    auto r = register_video(in);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error(), c.expected);
  }
}

// Two reporters get the same reports through the same writer, but their rows differ in status.
// Only the row in `uploading` may change, so a late report cannot touch an upload the user has
// cancelled.
TEST_F(SingleUpload, ProgressLandsOnTheUploadingRowOnly) {
  auto db = test::UserDb::open("progress");
  ASSERT_TRUE(db) << db.error();
  auto conn = db->conn();
  ASSERT_TRUE(conn->execute("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A')"));
  for (const std::string id : {"up-1", "up-2"}) {
    ASSERT_TRUE(conn->execute(
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
        "VALUES (?, 't1', 'a.jpg', '/a.jpg', 10, ?)",
        {id, std::string(id == "up-1" ? "uploading" : "cancelled")}));
  }
  // The worker's writer, which the transfer is given.
  const ProgressWriter writer = actors::upload::persist_queue_progress_update;
  QueueProgressReporter first("up-1", writer);
  QueueProgressReporter second("up-2", writer);
  for (std::uint32_t p : {3u, 10u, 50u, 99u}) {
    first.report(p);
    second.report(p);
  }
  // A report need not be in the database when `report` returns. The rows are read only once both
  // reporters are idle, otherwise the 0 of the second row could just mean that its write was still
  // to come.
  ASSERT_TRUE(first.wait_idle(5s));
  ASSERT_TRUE(second.wait_idle(5s));
  const auto progress = [&](const std::string& id) {
    return conn->query_scalar<std::int64_t>("SELECT progress FROM uploads WHERE id = ?", {id});
  };
  // The fallback of -1 keeps a missing row or a failed query apart from a stored 0.
  EXPECT_EQ(progress("up-1").value_or(-1), 99);
  EXPECT_EQ(progress("up-2").value_or(-1), 0);
  const auto status =
      conn->query_scalar<std::string>("SELECT status FROM uploads WHERE id = 'up-2'");
  EXPECT_EQ(status.value_or(""), "cancelled");
}

// No database is open here. The writer must cope with that, and the reporter must still become
// idle, or a transfer waiting for it would be held up.
TEST_F(SingleUpload, ProgressWithoutADatabaseDoesNothing) {
  QueueProgressReporter reporter("nowhere", actors::upload::persist_queue_progress_update);
  reporter.report(50);
  EXPECT_TRUE(reporter.wait_idle(5s));
}

}  // namespace
}  // namespace tovrel::http::upload
