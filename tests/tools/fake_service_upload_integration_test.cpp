// Multipart uploads, registrations, accounts and albums of the fake, and its storage modes.
#include <fstream>

#include "fake-service/digest.hpp"
#include "tools/fake_service_fixture.hpp"

namespace tovrel::fake {
namespace {

// Exercises the fake's upload path over HTTP: a multipart upload is created, its parts are signed
// and put, the part list completes it into one object, and a registration then turns the stored
// object into listed media. The tests send requests through the fixture's helpers and read
// objects, uploads and registrations straight from the fake to confirm the effect. Albums,
// sign-in, the startup report and the storage modes are covered as well. Tests that need other
// options build their own fake or pass options to the fixture, since options are given at
// construction.
TEST_F(FakeServiceTest, MultipartPartsCompleteIntoOneObjectWithTheStoreEtag) {
  const auto mp = create_multipart("Filme Final.mp4");
  EXPECT_TRUE(mp.key.ends_with("/Filme Final.mp4"));
  // The parts differ in size and content, so a wrong order or a lost part changes both the bytes
  // and the hashes.
  const std::string a(3000, 'a');
  const std::string b = "bbbb";
  const auto etag1 = put_part(mp, 1, a);
  const auto etag2 = put_part(mp, 2, b);
  // A single part's ETag is the MD5 of its bytes in hex, and the quotes belong to the value.
  EXPECT_EQ(etag1, "\"" + md5_hex(a) + "\"");
  // The same part sent again replaces the first copy.
  EXPECT_EQ(put_part(mp, 2, b), etag2);

  // The part list must carry the ETags exactly as the PUT replies gave them.
  auto res = complete(mp, {part(1, etag1), part(2, etag2)});
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body), json({{"success", true}}));
  const auto object = fake_.object(mp.key);
  ASSERT_TRUE(object);
  std::string raw_md5s;
  {
    // The combined ETag hashes the raw 16-byte digests placed end to end, here 32 bytes, and then
    // appends "-2" for two parts. Hashing their hex text or the whole content would give another
    // value.
    Digest d1(Digest::Kind::md5);
    d1.update(a);
    Digest d2(Digest::Kind::md5);
    d2.update(b);
    raw_md5s = d1.raw() + d2.raw();
  }
  EXPECT_EQ(object->etag, "\"" + md5_hex(raw_md5s) + "-2\"");
  EXPECT_EQ(object->size, a.size() + b.size());
  // Unlike the ETag, this hash covers the joined content of 3000 + 4 = 3004 bytes and does not
  // depend on how it was split.
  EXPECT_EQ(object->sha256, sha256_hex(a + b));
  EXPECT_EQ(object->parts, 2);
  EXPECT_EQ(fake_.object_bytes(mp.key), a + b);
  const auto uploads = fake_.multipart_uploads();
  // The finished upload stays in the list with its new state, so tests can still inspect it.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].state, MultipartUpload::State::completed);

  // A finished upload takes no more signing and no second completion.
  auto sign = post_json("/api/uploads/sign-part",
                        {{"key", mp.key}, {"partNumber", 3}, {"uploadId", mp.upload_id}});
  // Part number 3 was never used, so the refusal comes from the upload being finished and not from
  // the number.
  EXPECT_EQ(sign->status, 404);
  EXPECT_EQ(json::parse(sign->body), json({{"message", "NoSuchUpload"}}));
  EXPECT_EQ(complete(mp, {part(1, etag1), part(2, etag2)})->status, 404);
}

// Lists that are well formed but do not match the stored parts get 400, while a malformed entry
// gets 422. A refusal must leave the upload open.
TEST_F(FakeServiceTest, CompletionRefusesPartListsTheStoreWouldRefuse) {
  // A second fake with a size minimum, used only in the last part of the test. The helpers such as
  // create_multipart talk to the fixture's own fake, which accepts the 10-byte parts below.
  FakeService strict({.min_part_size = 1000});
  strict.start();
  const auto mp = create_multipart("v.mp4");
  const auto e1 = put_part(mp, 1, std::string(10, 'x'));
  const auto e2 = put_part(mp, 2, std::string(10, 'y'));
  // The unquoted case cuts one character from each end of the ETag, so 34 characters become the 32
  // hex digits. The case with both spellings has the right value under "ETag" and another part's
  // under "etag", and the conflict alone is enough to refuse it.
  struct Case {
    const char* what;
    json parts;
  } cases[] = {
      {"descending", {part(2, e2), part(1, e1)}},
      {"missing part", {part(1, e1), part(3, e2)}},
      {"wrong etag", {part(1, e2), part(2, e2)}},
      {"unquoted etag", {part(1, e1.substr(1, e1.size() - 2)), part(2, e2)}},
      {"etag and ETag differ",
       {json({{"ETag", e1}, {"PartNumber", 1}, {"content-length", "0"}, {"etag", e2}}),
        part(2, e2)}},
      {"empty list", json::array()},
  };
  for (const auto& c : cases) {
    auto res = complete(mp, c.parts);
    EXPECT_EQ(res->status, 400) << c.what;
    // The body is parsed for each refusal because the caller gets its reason as JSON with a
    // success flag and a message.
    const auto body = json::parse(res->body);
    EXPECT_EQ(body.at("success"), false) << c.what;
    EXPECT_TRUE(body.at("message").is_string()) << c.what;
  }
  // Shape faults of the list are 422 like other bad members.
  EXPECT_EQ(complete(mp, {{{"PartNumber", 1}}})->status, 422);
  // The same upload completes with a correct list, which shows that none of the refusals above
  // closed it or dropped a part.
  EXPECT_EQ(complete(mp, {part(1, e1), part(2, e2)})->status, 200);

  // The size minimum applies to every part but the last.
  httplib::Client c("127.0.0.1", strict.port());
  // The strict fake has its own users, so it needs its own token and target.
  const httplib::Headers h = {{"Authorization", "Bearer " + strict.token()}};
  const auto target = strict.add_target({.kind = TargetKind::evento});
  auto created = json::parse(
      c.Post("/api/uploads/create-multipart", h,
             json({{"evento", target.id}, {"arquivo", "w.mp4"}, {"tipo", "video/mp4"}}).dump(),
             "application/json")
          ->body)["data"];
  std::vector<std::string> etags;
  // Part 1 has 999 bytes, one below the minimum of 1000, and is not the last part, so it breaks
  // the rule. Part 2 has only 5 bytes but is the last one, where the minimum does not apply.
  for (int n : {1, 2}) {
    const auto link = json::parse(c.Post("/api/uploads/sign-part", h,
                                         json({{"key", created["key"]},
                                               {"partNumber", n},
                                               {"uploadId", created["uploadId"]}})
                                             .dump(),
                                         "application/json")
                                      ->body)["data"]["url"]
                          .get<std::string>();
    // The signed link is absolute while the client is already bound to the host, so the base URL
    // is cut off and only path and query are sent.
    etags.push_back(c.Put(link.substr(strict.base_url().size()).c_str(),
                          std::string(n == 1 ? 999 : 5, 'z'), "application/octet-stream")
                        ->get_header_value("ETag"));
  }
  // The size is judged here and not at the PUT, since only the finished list shows which part is
  // last.
  auto small = c.Post("/api/uploads/complete-multipart", h,
                      json({{"key", created["key"]},
                            {"parts", {part(1, etags[0]), part(2, etags[1])}},
                            {"uploadId", created["uploadId"]}})
                          .dump(),
                      "application/json");
  EXPECT_EQ(small->status, 400);
  EXPECT_THAT(small->body, HasSubstr("EntityTooSmall"));
}

TEST_F(FakeServiceTest, AbortEndsTheUploadForSigningAndParts) {
  const auto mp = create_multipart("a.mp4");
  // Signed while the upload is still open, so that the later PUT tests an old link against an
  // aborted upload.
  const auto link = sign_part(mp, 1);
  // The other multipart calls spell this member uploadId; here that spelling is refused and the
  // upload stays open for the proper abort below.
  auto bad =
      post_json("/api/uploads/multipart/abort", {{"key", mp.key}, {"uploadId", mp.upload_id}});
  EXPECT_EQ(bad->status, 422);  // abort names it upload_id
  auto ok =
      post_json("/api/uploads/multipart/abort", {{"key", mp.key}, {"upload_id", mp.upload_id}});
  ASSERT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body), json({{"success", true}}));
  // A link signed earlier does not outlive its upload.
  auto late = put(link, "data", "application/octet-stream");
  EXPECT_EQ(late->status, 404);
  EXPECT_THAT(late->body, HasSubstr("NoSuchUpload"));
  // A well-formed request for the aborted upload gets 404.
  EXPECT_EQ(post_json("/api/uploads/sign-part",
                      {{"key", mp.key}, {"partNumber", 1}, {"uploadId", mp.upload_id}})
                ->status,
            404);
  // The same request with the number as text gets 422, so the shape of the body is checked before
  // the upload is looked up.
  EXPECT_EQ(post_json("/api/uploads/sign-part",
                      {{"key", mp.key}, {"partNumber", "1"}, {"uploadId", mp.upload_id}})
                ->status,
            422);
  EXPECT_EQ(fake_.multipart_uploads()[0].state, MultipartUpload::State::aborted);
  // Part links are signed for their upload and number.
  const auto other = create_multipart("b.mp4");
  auto moved = sign_part(other, 1);
  // Replaces the 12 characters of "partNumber=1" and leaves the rest of the query, signature
  // included, as it was. The changed number no longer fits the signature, hence 403.
  moved.replace(moved.find("partNumber=1"), 12, "partNumber=2");
  EXPECT_EQ(put(moved, "x", "application/octet-stream")->status, 403);
}

// In this mode the create and sign replies carry their members at the top level, with neither the
// success flag nor the data envelope.
TEST_F(FakeServiceTest, BareMultipartRepliesWhenChosen) {
  fake_.set_shapes({.multipart_bare = true});
  auto res = post_json("/api/uploads/create-multipart",
                       {{"album", album_.id}, {"arquivo", "x.mp4"}, {"tipo", "video/mp4"}});
  const auto body = json::parse(res->body);
  EXPECT_FALSE(body.contains("success"));
  EXPECT_TRUE(body.at("uploadId").is_string());
  // The members are filled by position: the upload id first, then the key.
  const Multipart mp{body["uploadId"], body["key"]};
  EXPECT_FALSE(
      json::parse(post_json("/api/uploads/sign-part",
                            {{"key", mp.key}, {"partNumber", 1}, {"uploadId", mp.upload_id}})
                      ->body)
          .contains("data"));
}

// The order of the form fields is part of the contract, and each refused variant below changes
// just one thing in a form that was accepted.
TEST_F(FakeServiceTest, PhotoRegistrationNeedsTheFormInOrderAndListsThePhoto) {
  const auto folder = fake_.add_folder(album_.id, MediaKind::photo, "Festa");
  // The object has to be stored first, because a registration looks it up by album and file name.
  const auto link = presigned_path("0123abcd.jpg", "image/jpeg");
  ASSERT_EQ(put(link, "jpeg", "image/jpeg")->status, 200);
  // The edits further down go by index: 0 is arquivo, 1 originalName, 2 substituir, 3 album, 4 sub
  // and 5 collection_id. Inserting or moving a field here means changing them too.
  const httplib::MultipartFormDataItems good = {{"arquivo", "0123abcd.jpg", "", ""},
                                                {"originalName", "IMG_1.jpg", "", ""},
                                                {"substituir", "0", "", ""},
                                                {"album", album_.id, "", ""},
                                                {"sub", std::to_string(folder.id), "", ""},
                                                {"collection_id", "", "", ""}};
  auto res = client().Post("/api/up/salvar-foto", auth(), good);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto reply = json::parse(res->body);
  EXPECT_EQ(reply.at("status"), "success");
  EXPECT_TRUE(reply.at("message").is_string());
  const auto regs = fake_.registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_TRUE(regs[0].object_found);
  // The form sends only the bare file name; the fake puts the album's prefix in front to find the
  // object.
  EXPECT_EQ(regs[0].object_key, "albuns/" + album_.id + "/0123abcd.jpg");
  // The field was sent empty and is recorded as an empty string, unlike a field left out, which is
  // recorded as no value at the end of this test.
  EXPECT_EQ(regs[0].collection_id, "");
  EXPECT_EQ(regs[0].folder_id, folder.id);
  const auto listed = fake_.media(album_.id, MediaKind::photo, folder.id);
  ASSERT_EQ(listed.size(), 1u);
  // The listing shows the originalName of the form, not the name the object is stored under.
  EXPECT_EQ(listed[0]["nome"], "IMG_1.jpg");

  // Same fields and values with the first two exchanged, so only the order can be the reason for
  // the refusal.
  auto swapped = good;
  std::swap(swapped[0], swapped[1]);
  auto no_sub = good;
  // Drops "sub" altogether. It may be empty but not missing.
  no_sub.erase(no_sub.begin() + 4);
  auto bad_flag = good;
  // The form's flag is written as a digit, so the word "true" is refused.
  bad_flag[2].content = "true";
  for (const auto& form : {swapped, no_sub, bad_flag}) {
    EXPECT_EQ(client().Post("/api/up/salvar-foto", auth(), form)->status, 422);
  }
  // An empty "sub" is the target's root; a registration of an object never stored is refused.
  auto root = good;
  root[0].content = "sem-objeto.jpg";
  root[4].content = "";
  // Removes collection_id, the last field. The form is accepted below without it, so it is
  // optional.
  root.pop_back();
  EXPECT_EQ(client().Post("/api/up/salvar-foto", auth(), root)->status, 422);
  // A refused registration leaves no record.
  EXPECT_EQ(fake_.registrations().size(), 1u);
  // Puts the object straight into the fake's store. The form that was just refused now passes, so
  // the missing object was the only thing wrong with it.
  fake_.put_object("albuns/" + album_.id + "/sem-objeto.jpg", "jpeg", "image/jpeg");
  EXPECT_EQ(client().Post("/api/up/salvar-foto", auth(), root)->status, 200);
  // An empty "sub" becomes no folder at all, not folder 0 or an empty name.
  EXPECT_EQ(fake_.registrations().back().folder_id, std::nullopt);
  EXPECT_FALSE(fake_.registrations().back().collection_id);
}

// A completed upload is matched by file name, so the order in which the uploads finish decides
// which key a registration gets.
TEST_F(FakeServiceTest, AVideoRegistrationNamesTheNewestCompletedUploadOfItsName) {
  // The key of the object registered, or "" when the registration was refused.
  const auto register_video = [&](const std::string& original) -> std::string {
    // "arquivo" stays ff00.mp4 in every call and only the original name varies, so the stages
    // below differ in what is stored and in that one name.
    auto res = post_json("/api/uploads/salvar-video", {{"evento", event_.id},
                                                       {"arquivo", "ff00.mp4"},
                                                       {"originalName", original},
                                                       {"substituir", false}});
    if (res->status == 422) return "";
    EXPECT_EQ(res->status, 200) << res->body;
    return fake_.registrations().back().object_key;
  };
  const auto first = create_multipart("Chegada.mp4");
  // The part is put while the list is being built, so its ETag goes straight into the completion.
  ASSERT_EQ(complete(first, json::array({part(1, put_part(first, 1, "one"))}))->status, 200);
  const auto second = create_multipart("Chegada.mp4");
  // The second upload has its part but is not completed, which lets the next check see it still
  // open.
  const auto etag = put_part(second, 1, "two");
  // An upload still open is not an object yet.
  EXPECT_EQ(register_video("Chegada.mp4"), first.key);
  ASSERT_EQ(complete(second, json::array({part(1, etag)}))->status, 200);
  // The same registration now resolves to the second upload, because it completed later than the
  // first.
  EXPECT_EQ(register_video("Chegada.mp4"), second.key);
  // At this point nothing was stored as Outro.mp4 or ff00.mp4, so there is nothing to register.
  EXPECT_EQ(register_video("Outro.mp4"), "");
  // The newest completion under either name of the registration, until a single object exists.
  const auto third = create_multipart("ff00.mp4");
  ASSERT_EQ(complete(third, json::array({part(1, put_part(third, 1, "three"))}))->status, 200);
  EXPECT_EQ(register_video("Chegada.mp4"), third.key);
  EXPECT_EQ(register_video("Outro.mp4"), third.key);
  // An object stored directly under the event's prefix and "arquivo" wins over the completed
  // multipart uploads.
  fake_.put_object("events/" + event_.id + "/ff00.mp4", "mp4", "video/mp4");
  EXPECT_EQ(register_video("Chegada.mp4"), "events/" + event_.id + "/ff00.mp4");
}

// This route takes JSON and checks types strictly, where the photo form sends the same values as
// text.
TEST_F(FakeServiceTest, VideoRegistrationAnswersTheNewIdAndChecksTypes) {
  fake_.put_object("events/" + event_.id + "/ff00.mp4", "mp4", "video/mp4");
  auto ok = post_json("/api/uploads/salvar-video", {{"evento", event_.id},
                                                    {"arquivo", "ff00.mp4"},
                                                    {"originalName", "Chegada.mp4"},
                                                    {"substituir", true}});
  ASSERT_EQ(ok->status, 200) << ok->body;
  const auto reply = json::parse(ok->body);
  EXPECT_EQ(reply.at("success"), true);
  // Read as a 64-bit number, since the reply gives the media id as a number and not as text.
  const auto id = reply.at("data").at("id").get<std::int64_t>();
  // The id in the reply is the one under which the video is listed, so a caller can use it to find
  // the new item.
  EXPECT_EQ(fake_.media(event_.id, MediaKind::video)[0]["id"], id);
  // The folder must be a number here; "12" is refused as text even though the photo form sends its
  // folder that way.
  EXPECT_EQ(post_json("/api/uploads/salvar-video", {{"evento", event_.id},
                                                    {"arquivo", "ff00.mp4"},
                                                    {"originalName", "Chegada.mp4"},
                                                    {"sub", "12"},
                                                    {"substituir", true}})
                ->status,
            422);
  // The flag must be a JSON boolean, so the text "1" is refused.
  EXPECT_EQ(post_json("/api/uploads/salvar-video", {{"evento", event_.id},
                                                    {"arquivo", "ff00.mp4"},
                                                    {"originalName", "Chegada.mp4"},
                                                    {"substituir", "1"}})
                ->status,
            422);
}

// Registrations name a stored object unless a fake is told otherwise.
TEST(FakeServiceOptions, RegistrationsRequireTheStoredObjectUnlessTurnedOff) {
  for (const bool required : {true, false}) {
    // Each round builds its own fake, so the registration list starts out empty.
    FakeService fake({.require_registered_object = required});
    fake.start();
    // A target added without any settings can be registered as an album.
    const auto album = fake.add_target({});
    httplib::Client c("127.0.0.1", fake.port());
    auto res = c.Post("/api/uploads/salvar-video",
                      {{"Authorization", "Bearer " + fake.token()}, {"Accept", "application/json"}},
                      json({{"album", album.id},
                            {"arquivo", "none.mp4"},
                            {"originalName", "n.mp4"},
                            {"substituir", false}})
                          .dump(),
                      "application/json");
    EXPECT_EQ(res->status, required ? 422 : 200) << required;
    // The list is empty exactly when the object was required: the refused call records nothing and
    // the accepted one is recorded.
    EXPECT_EQ(fake.registrations().empty(), required);
  }
  // Pins the default, so that a fake built without this option keeps checking for the object.
  EXPECT_TRUE(Options{}.require_registered_object);
}

TEST_F(FakeServiceTest, AlbumsAreCreatedAndClonedWithEitherKey) {
  // An empty object is enough to create an album, as no member is required.
  auto created = post_json("/api/albuns", json::object());
  ASSERT_EQ(created->status, 200);
  const auto album = json::parse(created->body).at("data");
  EXPECT_TRUE(album.at("id").is_string());
  EXPECT_TRUE(album.at("slug").is_string());
  // Looks the id up in the fake itself, which shows that the album was stored and not merely
  // described in the reply.
  EXPECT_TRUE(fake_.target(album["id"].get<std::string>()));
  EXPECT_EQ(post_json("/api/albuns", {{"tipo", 0}})->status, 200);
  // The type is accepted as the number 0 just above, but not as the text "0".
  EXPECT_EQ(post_json("/api/albuns", {{"tipo", "0"}})->status, 422);

  // The clone is asked for with an empty body; the id in the path says what to copy.
  auto clone =
      client().Post(("/api/events/" + event_.id + "/clone").c_str(), auth(), "", "text/plain");
  ASSERT_EQ(clone->status, 200);
  const auto copy = json::parse(clone->body).at("data");
  // The copy is a target of its own with a new id, and its title is the original's with " (cópia)"
  // added.
  EXPECT_NE(copy.at("id"), event_.id);
  EXPECT_EQ(copy.at("title"), "Maratona (cópia)");
  // Cloning keeps the kind, so the copy of an event is an event as well.
  EXPECT_EQ(fake_.target(copy["id"].get<std::string>())->kind, TargetKind::evento);

  // Switches the reply to carry the copy under "album", the other key that a caller must be able
  // to read.
  fake_.set_shapes({.clone_album_key = true});
  auto keyed =
      client().Post(("/api/albuns/" + album_.id + "/clone").c_str(), auth(), "", "text/plain");
  EXPECT_TRUE(json::parse(keyed->body).contains("album"));
  // A target marked as deleted can no longer be cloned and answers like an unknown one. This comes
  // last because the album is of no use to the checks above afterwards.
  fake_.set_target_deleted(album_.id, true);
  EXPECT_EQ(client()
                .Post(("/api/albuns/" + album_.id + "/clone").c_str(), auth(), "", "text/plain")
                ->status,
            404);
}

TEST_F(FakeServiceTest, StartupReportGetsTheVersionBlock) {
  // The three members are sent together because a report with only app_version is refused further
  // down.
  const json report = {
      {"app_version", "2.6.2"}, {"system_info", {{"os", "linux"}}}, {"metrics", json::object()}};
  auto res = post_json("/api/uploader/startup", report);
  ASSERT_EQ(res->status, 200);
  const auto body = json::parse(res->body);
  EXPECT_EQ(body.at("success"), true);
  EXPECT_TRUE(body.at("message").is_string());
  EXPECT_TRUE(body.at("version_info").at("feature_flags").is_object());
  // The given block replaces the default one whole and is not merged into it: the reply then holds
  // min_version alone, without feature_flags.
  fake_.set_version_info({{"min_version", "9.0.0"}});
  EXPECT_EQ(json::parse(post_json("/api/uploader/startup", report)->body)["version_info"],
            json({{"min_version", "9.0.0"}}));
  EXPECT_EQ(post_json("/api/uploader/startup", {{"app_version", "2.6.2"}})->status, 422);
  // The log keeps the body as it was sent, so it can be compared as text. Index 0 is the first
  // report, the oldest of the logged calls.
  EXPECT_EQ(fake_.requests_matching("POST /api/uploader/startup")[0].body, report.dump());
}

// Follows one account through sign-in, a wrong password, logout and a second sign-in. The order
// matters, because logout ends the token that the earlier calls use.
TEST_F(FakeServiceTest, LoginUserAndLogoutFollowTheToken) {
  auto login = client().Post(
      "/api/login", json({{"email", "foto@example.com"}, {"password", "senha-secreta"}}).dump(),
      "application/json");
  ASSERT_EQ(login->status, 200);
  const auto data = json::parse(login->body).at("data");
  const auto token = data.at("token").get<std::string>();
  EXPECT_EQ(token, fake_.token());
  EXPECT_EQ(data.at("user").at("email"), "foto@example.com");
  // Only the presence of each member is checked, so a null value would pass as well.
  for (const char* key : {"id", "nome", "foto", "avatar", "initials", "moeda", "is_pro", "tipo"}) {
    EXPECT_TRUE(data["user"].contains(key)) << key;
  }
  EXPECT_EQ(client()
                .Post("/api/login", json({{"email", "foto@example.com"}, {"password", "x"}}).dump(),
                      "application/json")
                ->status,
            401);
  EXPECT_EQ(json::parse(get("/api/user")->body)["data"]["nome"], "Fotógrafo Teste");
  EXPECT_EQ(client().Post("/api/logout", auth(), "", "text/plain")->status, 200);
  // The token that worked two calls earlier is refused after the logout.
  EXPECT_EQ(get("/api/user")->status, 401);
  // Signing in again hands out a new token.
  auto again = client().Post(
      "/api/login", json({{"email", "foto@example.com"}, {"password", "senha-secreta"}}).dump(),
      "application/json");
  const auto fresh = json::parse(again->body)["data"]["token"].get<std::string>();
  EXPECT_NE(fresh, token);
  // The header is built from the reply's own token, so this proves that the token just handed out
  // works.
  EXPECT_EQ(client().Get("/api/user", {{"Authorization", "Bearer " + fresh}})->status, 200);
}

// Runs the fixture's fake with directory storage, in a directory made anew for each test. The path
// must be known before the base class is constructed and again in the test body, which is why it
// is held in a static and not in a member.
class DirectoryStorageTest : public FakeServiceTest {
 protected:
  // The argument is evaluated before the base exists, so options() has to be static and touch no
  // member.
  DirectoryStorageTest() : FakeServiceTest(options()) {}

  // Sets store() first and then copies the path into the options, so the test looks in the same
  // directory that the fake writes to.
  static Options options() {
    store() = test::fresh_dir("store");
    return {.storage = StorageMode::directory, .storage_dir = store()};
  }
  // Returns a reference to one static path, which options() assigns anew for each test and the
  // test body reads.
  static std::filesystem::path& store() {
    static std::filesystem::path dir;
    return dir;
  }
};

TEST_F(DirectoryStorageTest, ObjectsAndPartsStreamToFiles) {
  // 200 * 1024 + 7 = 204807 bytes, which is not a whole number of KiB, so a tail lost while
  // streaming would show in the comparison.
  const std::string bytes(200 * 1024 + 7, 'q');
  ASSERT_EQ(put(presigned_path("big.jpg", "image/jpeg"), bytes, "image/jpeg")->status, 200);
  EXPECT_EQ(fake_.object_bytes("albuns/" + album_.id + "/big.jpg"), bytes);
  const auto mp = create_multipart("film.mp4");
  const auto e1 = put_part(mp, 1, bytes);
  const auto e2 = put_part(mp, 2, "tail");
  ASSERT_EQ(complete(mp, {part(1, e1), part(2, e2)})->status, 200);
  // The hash covers the content of both parts in order, as it does when objects are kept in
  // memory.
  EXPECT_EQ(fake_.object(mp.key)->sha256, sha256_hex(bytes + "tail"));
  EXPECT_EQ(fake_.object_bytes(mp.key), bytes + "tail");
  // Files are named by hashes, never by the key from outside.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(store() / "objects")) {
    // 64 characters is the length of a SHA-256 in hex, while a name taken from the key, such as
    // big.jpg, would have only 7.
    EXPECT_EQ(entry.path().filename().string().size(), 64u);
    ++files;
  }
  // One file for big.jpg and one for film.mp4: the two parts leave no files of their own among the
  // objects.
  EXPECT_EQ(files, 2u);
}

// In this mode the fake can take uploads without holding their content, yet size and hash must
// still describe what was sent.
TEST(FakeServiceCounting, CountOnlyStorageKeepsSizesAndHashesButNoBytes) {
  FakeService fake({.storage = StorageMode::count_only});
  fake.start();
  const auto url = fake.presigned_url("k/x.bin", "application/octet-stream");
  httplib::Client c("127.0.0.1", fake.port());
  // The client already knows the host, so the base URL is stripped from the signed link before the
  // PUT.
  ASSERT_EQ(c.Put(url.substr(fake.base_url().size()).c_str(), std::string(1000, 'c'),
                  "application/octet-stream")
                ->status,
            200);
  const auto object = fake.object("k/x.bin");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->size, 1000u);
  EXPECT_EQ(object->sha256, sha256_hex(std::string(1000, 'c')));
  // The object is known, but asking for its bytes gives no value rather than an empty string.
  EXPECT_FALSE(fake.object_bytes("k/x.bin"));
}

}  // namespace
}  // namespace tovrel::fake
