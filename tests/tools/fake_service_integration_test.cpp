// The fake web service as a client sees it: routes, refusals, storage and scripted faults.
#include "tools/fake_service_fixture.hpp"

#include <functional>
#include <vector>

namespace tovrel::fake {
namespace {

TEST_F(FakeServiceTest, AddressesFollowTheProductionLayout) {
  // The port is known only at run time, so the expected address is built from it. The storage and
  // control addresses share the same host and port and differ in their path.
  EXPECT_EQ(fake_.api_url(), fmt::format("http://127.0.0.1:{}/api", fake_.port()));
  EXPECT_EQ(fake_.storage_url(), fake_.base_url() + "/storage");
  EXPECT_EQ(fake_.control_url(), fake_.base_url() + "/_control");
  for (const auto& id : {album_.id, event_.id}) {
    EXPECT_NE(id, "400");
    EXPECT_NE(id, "404");
  }
}

TEST_F(FakeServiceTest, EveryApiRouteButLoginNeedsAKnownBearerToken) {
  const std::string tree = "/api/albuns/" + album_.id + "/fotos/pastas";
  struct Case {
    // The three rows send no header at all, an unknown token, and the right token without the
    // "Bearer " prefix. The last one shows that the scheme is checked and not just the token.
    httplib::Headers headers;
  } cases[] = {{{}}, {{{"Authorization", "Bearer wrong"}}}, {{{"Authorization", fake_.token()}}}};
  for (const auto& c : cases) {
    auto res = client().Get(tree.c_str(), c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(json::parse(res->body), json({{"message", "Unauthenticated."}}));
  }
  EXPECT_EQ(get(tree)->status, 200);
  // With a valid token an unknown API path gives 404, so the 401s above come from the token and
  // not from the path.
  EXPECT_EQ(get("/api/nada/aqui")->status, 404);
}

// What the real service refuses, the fake refuses: one row per kind of request.
TEST_F(FakeServiceTest, RequestsTheServiceRefusesAreRefused) {
  const auto other = fake_.add_user({.email = "outra@example.com", .token = "tok-outra"});
  const std::string listing = "/api/albuns/" + album_.id + "/fotos/listar";
  const httplib::Headers other_user = {{"Authorization", "Bearer tok-outra"},
                                       {"Accept", "application/json"}};
  // The same body is sent by the other user and by the owner. The token is then the sole
  // difference between the 403 and the 200.
  const auto presign_body =
      json({{"album", album_.id}, {"arquivo", "a.jpg"}, {"tipo", "image/jpeg"}});
  // Each row keeps its request as a function, so it is sent inside the loop, under its own trace
  // name. The functions capture local variables by reference and must not outlive this test.
  struct Case {
    std::string name;
    std::function<httplib::Result()> send;
    int status;
  };
  const std::vector<Case> cases = {
      {"listing without page", [&] { return get(listing + "?perPage=10"); }, 422},
      {"listing without perPage", [&] { return get(listing + "?page=1"); }, 422},
      {"listing with per_page", [&] { return get(listing + "?page=1&perPage=10&per_page=10"); },
       422},
      {"listing in full", [&] { return get(listing + "?page=1&perPage=10"); }, 200},
      {"repeated key",
       [&] {
         // The body is put together as text because a json object cannot hold the key "tipo"
         // twice. The answer is 400, as for broken JSON, not the 422 of a failed validation.
         return client().Post(
             "/api/uploads/url-pre-assinada", auth(),
             R"({"album":")" + album_.id + R"(","arquivo":"a.jpg","tipo":"x","tipo":"y"})",
             "application/json");
       },
       400},
      {"another user's target",
       [&] {
         return client().Post("/api/uploads/url-pre-assinada", other_user, presign_body.dump(),
                              "application/json");
       },
       403},
      {"another user's tree",
       [&] { return client().Get("/api/albuns/" + album_.id + "/fotos/pastas", other_user); }, 403},
      {"own target", [&] { return post_json("/api/uploads/url-pre-assinada", presign_body); }, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.send();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    // A refusal must explain itself with a "message" member; the 200 rows are not checked for one.
    if (c.status >= 400) {
      EXPECT_TRUE(json::parse(res->body).contains("message")) << res->body;
    }
  }
  EXPECT_EQ(other.token, "tok-outra");
  // Without any Accept header (the test client would add "*/*", so over a raw socket).
  const auto bare = raw_exchange(fake_.port(), "GET " + listing +
                                                   "?page=1&perPage=10 HTTP/1.1\r\nAuthorization: "
                                                   "Bearer " +
                                                   fake_.token() + "\r\n\r\n");
  // The token and the query are valid here, so the absent Accept header is the one reason left for
  // the refusal.
  EXPECT_THAT(bare, HasSubstr("HTTP/1.1 406"));
  EXPECT_THAT(bare, HasSubstr("\"message\""));

  // The storage takes no bearer token beside the signed link.
  const auto link = presigned_path("b.jpg", "image/jpeg");
  // The link is good, but the extra Authorization header turns the PUT down with 400 and nothing
  // is stored. The link is not spent by this: the plain PUT below succeeds with it.
  auto bearer = client().Put(link.c_str(), {{"Authorization", "Bearer " + fake_.token()}}, "jpeg",
                             "image/jpeg");
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->status, 400);
  EXPECT_THAT(bearer->body, HasSubstr("InvalidArgument"));
  EXPECT_FALSE(fake_.object("albuns/" + album_.id + "/b.jpg"));
  EXPECT_EQ(put(link, "jpeg", "image/jpeg")->status, 200);
}

// A multipart upload is its creator's: another user's token cannot sign, complete or abort it,
// and a completion names every part with "content-length" "0".
TEST_F(FakeServiceTest, MultipartUploadsAreTheirCreatorsAndPartsCarryLengthZero) {
  fake_.add_user({.email = "outra@example.com", .token = "tok-outra"});
  const auto mp = create_multipart("Chegada.mp4");
  // Part 1 is stored first, so the other user's completion below names a real part with its real
  // ETag and can fail on ownership alone.
  const auto etag = put_part(mp, 1, "one");
  httplib::Client c = client();
  const httplib::Headers other = {{"Authorization", "Bearer tok-outra"},
                                  {"Accept", "application/json"}};
  // Posts with the second user's token and is otherwise the same as post_json().
  const auto as_other = [&](const std::string& path, const json& body) {
    return c.Post(path.c_str(), other, body.dump(), "application/json");
  };
  // The answer is 404, not 403: to another user the upload looks as if it did not exist.
  EXPECT_EQ(as_other("/api/uploads/sign-part",
                     {{"key", mp.key}, {"partNumber", 2}, {"uploadId", mp.upload_id}})
                ->status,
            404);
  EXPECT_EQ(as_other("/api/uploads/complete-multipart", {{"key", mp.key},
                                                         {"parts", json::array({part(1, etag)})},
                                                         {"uploadId", mp.upload_id}})
                ->status,
            404);
  // The abort route spells its member "upload_id", while signing and completing use "uploadId".
  EXPECT_EQ(as_other("/api/uploads/multipart/abort", {{"key", mp.key}, {"upload_id", mp.upload_id}})
                ->status,
            404);
  auto sized = part(1, etag);
  // "3" is the true length of the part "one", and it is still refused: the route wants "0" and not
  // the real size.
  sized["content-length"] = "3";
  EXPECT_EQ(complete(mp, json::array({sized}))->status, 422);
  // This success comes last on purpose: it shows that neither the foreign abort nor the refused
  // completions harmed the upload.
  EXPECT_EQ(complete(mp, json::array({part(1, etag)}))->status, 200);
}

TEST_F(FakeServiceTest, FolderTreeListsFoldersFlatWithPathsAndParents) {
  const auto casamento = fake_.add_folder(album_.id, MediaKind::photo, "Cerimônia");
  const auto sub = fake_.add_folder(album_.id, MediaKind::photo, "Entrada", casamento.id);
  auto res = get("/api/albuns/" + album_.id + "/fotos/pastas");
  ASSERT_EQ(res->status, 200);
  const auto data = json::parse(res->body).at("data");
  // The root folder is described by "data" itself and does not appear among the "parents", which
  // hold just the two added folders.
  EXPECT_EQ(data.at("id"), fake_.root_folder_id(album_.id, MediaKind::photo));
  EXPECT_TRUE(data.at("nome").is_string());
  ASSERT_EQ(data.at("parents").size(), 2u);
  // Whole objects are compared, so an additional member in the entry would fail the test too. A
  // folder directly under the root reports parent_id 0.
  EXPECT_EQ(
      data["parents"][0],
      json({{"id", casamento.id}, {"nome", "Cerimônia"}, {"path", "Cerimônia"}, {"parent_id", 0}}));
  // The path joins the names from the top down with "/", while parent_id holds the id of the
  // direct parent.
  EXPECT_EQ(data["parents"][1]["path"], "Cerimônia/Entrada");
  EXPECT_EQ(data["parents"][1]["parent_id"], casamento.id);
  EXPECT_EQ(sub.path, "Cerimônia/Entrada");
  // The video tree is separate.
  EXPECT_THAT(
      json::parse(get("/api/albuns/" + album_.id + "/videos/pastas")->body)["data"]["parents"],
      IsEmpty());

  // The bare shape drops the "data" envelope; the folders stay the same.
  fake_.set_shapes({.tree_bare = true});
  const auto bare = json::parse(get("/api/albuns/" + album_.id + "/fotos/pastas")->body);
  EXPECT_FALSE(bare.contains("data"));
  EXPECT_EQ(bare.at("parents").size(), 2u);
}

TEST_F(FakeServiceTest, TreeRefusalsTellGoneTargetsAndDeniedAccess) {
  // Denied access is not an error status: the tree answers 200 with subscription data in place of
  // folders. A client that looks at the status alone would take it for a tree.
  fake_.set_access_denied(event_.id, true);
  const auto denied = get("/api/events/" + event_.id + "/videos/pastas");
  EXPECT_EQ(denied->status, 200);
  EXPECT_EQ(json::parse(denied->body),
            json({{"data", {{"is_subscribed", false}, {"subscription_status", "inactive"}}}}));

  fake_.set_target_deleted(album_.id, true);
  // The message follows the path segment, not the target's real kind: an album id under "events"
  // is reported as a missing event. The last row uses event_, whose access is still denied, and
  // gets 404 all the same because it is not an album.
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"/api/albuns/" + album_.id + "/fotos/pastas", "Álbum não encontrado"},
      {"/api/albuns/999999/fotos/pastas", "Álbum não encontrado"},
      // the segment must match the kind
      {"/api/events/" + album_.id + "/fotos/pastas", "Evento não encontrado"},
      {"/api/albuns/" + event_.id + "/fotos/listar?page=1&perPage=10", "Álbum não encontrado"},
  };
  for (const auto& c : cases) {
    auto res = get(c.path);
    EXPECT_EQ(res->status, 404) << c.path;
    EXPECT_EQ(json::parse(res->body).at("message"), c.message) << c.path;
  }
}

TEST_F(FakeServiceTest, FolderPostCreatesWhatTheNextTreeReadShows) {
  const std::string base = "/api/albuns/" + album_.id + "/fotos/pastas";
  auto root = post_json(base, {{"nome", "Festa"}});
  ASSERT_EQ(root->status, 200);
  const auto created = json::parse(root->body);
  EXPECT_EQ(created.at("success"), true);
  const auto id = created.at("data").at("id").get<std::int64_t>();
  EXPECT_EQ(created["data"]["nome"], "Festa");
  // A folder posted to the base path has id_pai 0. The child below is posted to the base path plus
  // the parent's id, and that id comes back as its id_pai.
  EXPECT_EQ(created["data"]["id_pai"], 0);

  auto child = post_json(base + "/" + std::to_string(id), {{"nome", "Bolo"}});
  ASSERT_EQ(child->status, 200);
  EXPECT_EQ(json::parse(child->body)["data"]["id_pai"], id);

  // The tree is read again over HTTP, so this checks that the POSTs changed the stored folders and
  // did not merely answer well. The parent is listed before its child.
  const auto parents = json::parse(get(base)->body)["data"]["parents"];
  ASSERT_EQ(parents.size(), 2u);
  EXPECT_EQ(parents[1]["path"], "Festa/Bolo");

  // The shapes change how the created folder is reported: as a list inside "data", or with its
  // fields at the top level and no envelope.
  fake_.set_shapes({.folder_created = Shapes::Created::list});
  EXPECT_TRUE(json::parse(post_json(base, {{"nome", "A"}})->body)["data"].is_array());
  fake_.set_shapes({.folder_created = Shapes::Created::bare});
  EXPECT_EQ(json::parse(post_json(base, {{"nome", "B"}})->body)["nome"], "B");

  // An unknown parent id in the path gives 404.
  EXPECT_EQ(post_json(base + "/777777", {{"nome", "X"}})->status, 404);
}

TEST_F(FakeServiceTest, JsonRoutesRefuseWrongTypesMembersAndContentTypes) {
  const std::string folders = "/api/albuns/" + album_.id + "/fotos/pastas";
  const std::string presign = "/api/uploads/url-pre-assinada";
  // Bodies are kept as text so that a row can hold broken JSON. Text that does not parse gives
  // 400; JSON that parses but has a wrong type, an extra or missing member, or the wrong content
  // type gives 422. One presign row turns the album id into a number with stoll, and that alone
  // makes it invalid.
  struct Case {
    std::string path;
    std::string body;
    std::string type;
    int status;
  } cases[] = {
      {folders, R"({"nome": 5})", "application/json", 422},
      {folders, R"({"nome": "a", "extra": 1})", "application/json", 422},
      {folders, R"({})", "application/json", 422},
      {folders, R"({"nome": "a"})", "text/plain", 422},
      {folders, R"({"nome": )", "application/json", 400},
      // target ids are strings; exactly one target key
      {presign,
       json({{"album", std::stoll(album_.id)}, {"arquivo", "a.jpg"}, {"tipo", "image/jpeg"}})
           .dump(),
       "application/json", 422},
      {presign,
       json({{"album", album_.id},
             {"evento", event_.id},
             {"arquivo", "a.jpg"},
             {"tipo", "image/jpeg"}})
           .dump(),
       "application/json", 422},
      {presign, json({{"album", album_.id}, {"arquivo", "a.jpg"}}).dump(), "application/json", 422},
  };
  for (const auto& c : cases) {
    auto res = client().Post(c.path.c_str(), auth(), c.body, c.type.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
    const auto reply = json::parse(res->body);
    EXPECT_TRUE(reply.at("message").is_string());
    // Validation failures add an "errors" object to the message; the 400 for unparsable JSON is
    // not required to have one.
    if (c.status == 422) {
      EXPECT_TRUE(reply.at("errors").is_object()) << c.body;
    }
  }
  // The refused folder posts must leave no trace, even where "nome" itself was usable, as in the
  // rows with an extra member or the text/plain type.
  EXPECT_TRUE(fake_.folders(album_.id, MediaKind::photo).empty());
}

TEST_F(FakeServiceTest, ListingPagesTheFolderMediaInEitherShape) {
  const auto folder = fake_.add_folder(event_.id, MediaKind::photo, "Largada");
  // Creates IMG_0.jpg to IMG_4.jpg inside the folder. The item added after the loop has no folder
  // id and so belongs to the root.
  for (int i = 0; i < 5; ++i) {
    fake_.add_media(event_.id, MediaKind::photo, folder.id,
                    FakeService::photo_item(fmt::format("IMG_{}.jpg", i)));
  }
  fake_.add_media(event_.id, MediaKind::photo, std::nullopt, FakeService::photo_item("raiz.jpg"));
  const std::string base = "/api/events/" + event_.id + "/fotos/listar";
  fake_.set_shapes({.listing_enveloped = true});

  // Pages count from 1: page 2 with 2 per page skips (2 - 1) * 2 = 2 items and returns IMG_2 and
  // IMG_3.
  const auto page2 =
      json::parse(get(base + "/" + std::to_string(folder.id) + "?page=2&perPage=2")->body);
  EXPECT_EQ(page2.at("success"), true);
  const auto& data = page2.at("data");
  ASSERT_EQ(data.at("data").size(), 2u);
  EXPECT_EQ(data["data"][0]["nome"], "IMG_2.jpg");
  EXPECT_EQ(data["data"][0]["id_pasta"], folder.id);
  EXPECT_EQ(data["meta"]["total"], 5);
  // Five items at 2 per page need three pages, the last one holding a single item.
  EXPECT_EQ(data["meta"]["last_page"], 3);
  for (const char* key : {"id", "mini_url", "med_url", "arquivo_url", "preco", "capa_album",
                          "created_at", "updated_at"}) {
    EXPECT_TRUE(data["data"][0].contains(key)) << key;
  }

  // The root listing holds its own item alone; the five in the subfolder are not mixed in.
  const auto root = json::parse(get(base + "?page=1&perPage=50")->body);
  ASSERT_EQ(root["data"]["data"].size(), 1u);
  EXPECT_EQ(root["data"]["data"][0]["nome"], "raiz.jpg");
  // A page past the end is an empty list, not an error.
  EXPECT_TRUE(json::parse(get(base + "?page=9&perPage=50")->body)["data"]["data"].empty());

  // An empty Shapes value goes back to the defaults. The listing then has no "success" envelope,
  // and "meta" moves to the top level.
  fake_.set_shapes({});
  const auto bare = json::parse(get(base + "?page=1&perPage=50")->body);
  EXPECT_FALSE(bare.contains("success"));
  EXPECT_EQ(bare["meta"]["total"], 1);

  // An unknown folder in the path is 404, while a page that is not a number is a validation error,
  // 422.
  EXPECT_EQ(get(base + "/12345678?page=1&perPage=5")->status, 404);
  EXPECT_EQ(get(base + "?page=x&perPage=5")->status, 422);
}

TEST_F(FakeServiceTest, CollectionStartTakesOneTargetFieldAsAForm) {
  // The four item fields are name, content, file name and content type. Leaving the last two empty
  // sends a plain form field, not a file.
  auto ok = client().Post("/api/up/init", auth(),
                          httplib::MultipartFormDataItems{{"evento", event_.id, "", ""}});
  ASSERT_EQ(ok->status, 200);
  const auto reply = json::parse(ok->body);
  EXPECT_EQ(reply.at("status"), "success");
  EXPECT_TRUE(reply.at("message").is_null());
  // The target is read from the fake again because event_ is what add_target() returned in SetUp,
  // before this request gave it a collection id.
  EXPECT_EQ(fake_.target(event_.id)->collection_id, reply.at("collection_id").get<std::string>());
  const auto logged = fake_.requests_matching("POST /api/up/init");
  ASSERT_EQ(logged.size(), 1u);
  // The log keeps the parsed form fields, so a test can check what was sent without taking the
  // multipart body apart.
  EXPECT_EQ(logged[0].form, (HeaderList{{"evento", event_.id}}));

  // A known target under the other kind is not found; other fields and bodies are refused.
  EXPECT_EQ(client()
                .Post("/api/up/init", auth(),
                      httplib::MultipartFormDataItems{{"album", event_.id, "", ""}})
                ->status,
            404);
  EXPECT_EQ(client()
                .Post("/api/up/init", auth(),
                      httplib::MultipartFormDataItems{{"album", album_.id, "", ""},
                                                      {"extra", "1", "", ""}})
                ->status,
            422);
  // The right field in a JSON body is refused as well: this route takes a form.
  EXPECT_EQ(post_json("/api/up/init", {{"album", album_.id}})->status, 422);
}

TEST_F(FakeServiceTest, PresignedPutStoresTheBytesWithHashAndEtag) {
  const std::string bytes = "conteúdo da foto \x00\x01\x02 fim";
  const auto path = presigned_path("a1b2.jpg", "image/jpeg");
  EXPECT_THAT(path, HasSubstr("expires="));
  EXPECT_THAT(path, HasSubstr("&sig="));
  auto res = put(path, bytes, "image/jpeg");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const auto key = "albuns/" + album_.id + "/a1b2.jpg";
  const auto object = fake_.object(key);
  ASSERT_TRUE(object);
  // The client gets the stored ETag exactly, including the quotes, which are part of the stored
  // value as the next check shows.
  EXPECT_EQ(res->get_header_value("ETag"), object->etag);
  EXPECT_EQ(object->etag.front(), '"');
  EXPECT_EQ(object->size, bytes.size());
  EXPECT_EQ(object->content_type, "image/jpeg");
  // A SHA-256 digest has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(object->sha256.size(), 64u);
  EXPECT_EQ(fake_.object_bytes(key), bytes);
  const auto logged = fake_.requests_matching("PUT /storage/*");
  ASSERT_EQ(logged.size(), 1u);
  // For storage uploads the log records the body's size and hash but leaves the body text empty.
  // The bytes themselves are read with object_bytes().
  EXPECT_EQ(logged[0].body_size, bytes.size());
  EXPECT_EQ(logged[0].body_sha256, object->sha256);
  EXPECT_TRUE(logged[0].body.empty());
}

TEST_F(FakeServiceTest, StorageRefusesBadSignaturesOtherTypesAndExpiredLinks) {
  const auto path = presigned_path("x.jpg", "image/jpeg");
  auto tampered = path;
  // Changes the file name in the path but keeps the old expiry and signature, so the signature no
  // longer fits the key.
  tampered.replace(tampered.find("x.jpg"), 5, "y.jpg");
  // The second row sends the untouched link with another content type, which shows that the
  // signature covers the type as well. The third link is created with a lifetime of -5 s: it is
  // signed properly but has already expired, so it gets a different error from the other two.
  struct Case {
    std::string path;
    std::string type;
    std::vector<std::string> texts;
  } cases[] = {
      {tampered, "image/jpeg", {"SignatureDoesNotMatch"}},
      {path, "image/png", {"SignatureDoesNotMatch"}},
      {fake_.presigned_url("albuns/1/z.jpg", "image/jpeg", -5s).substr(fake_.base_url().size()),
       "image/jpeg",
       {"AccessDenied", "Request has expired"}},
  };
  for (const auto& c : cases) {
    auto res = put(c.path, "bytes", c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << c.path;
    for (const auto& t : c.texts) EXPECT_THAT(res->body, HasSubstr(t));
  }
  // A refused PUT must store nothing, under neither the original nor the changed name.
  EXPECT_THAT(fake_.objects(), IsEmpty());
}

TEST_F(FakeServiceTest, StorageNeedsALengthAndStoresNothingOfACutBody) {
  const auto path = presigned_path("c.jpg", "image/jpeg");
  const auto chunked =
      raw_exchange(fake_.port(), "PUT " + path +
                                     " HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  // A chunked body declares no Content-Length, and the storage answers 411 even though the body is
  // complete.
  EXPECT_THAT(chunked, HasSubstr("HTTP/1.1 411"));

  const auto cut =
      raw_exchange(fake_.port(), "PUT " + path +
                                     " HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\n"
                                     "Content-Length: 100\r\n\r\nonly a few bytes");
  // The request promises 100 bytes but delivers 16 before the sending side is shut. The fake
  // closes the connection without any reply.
  EXPECT_THAT(cut, IsEmpty());
  // The entry for the cut upload may be filled in after the socket has closed, so the test waits
  // for it. The three entries are the presign request, the chunked PUT and the cut PUT.
  ASSERT_TRUE(fake_.wait_for_requests(
      [](const auto& log) { return log.size() == 3 && log.back().body_size > 0; }, 2s));
  const auto last = fake_.requests().back();
  EXPECT_TRUE(last.incomplete);
  EXPECT_FALSE(last.answered);
  // "only a few bytes" is 16 bytes long: the log counts what arrived, not the 100 that were
  // declared.
  EXPECT_EQ(last.body_size, 16u);
  EXPECT_THAT(fake_.objects(), IsEmpty());
}

TEST_F(FakeServiceTest, RequestLogKeepsHeaderOrderAndConnections) {
  // One client with keep-alive carries the three requests below over a single connection. The
  // get() helper would open a new one each time.
  auto c = client();
  c.set_keep_alive(true);
  httplib::Headers headers = {{"Authorization", "Bearer " + fake_.token()},
                              {"Accept", "application/json"}};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(c.Get(("/api/albuns/" + album_.id + "/fotos/pastas").c_str(), headers)->status, 200);
  }
  // The raw request fixes the order of the headers, which the library's sorted header map would
  // not keep. It also uses a second connection.
  const auto raw = raw_exchange(
      fake_.port(), "GET /api/user HTTP/1.1\r\nX-B: 2\r\nAuthorization: Bearer " + fake_.token() +
                        "\r\nX-A: 1\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(raw, HasSubstr("200 OK"));
  const auto log = fake_.requests();
  // Three library requests plus the raw one: setting up the targets adds no entries.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_EQ(log[1].connection, log[2].connection);
  EXPECT_NE(log[2].connection, log[3].connection);
  // HeaderList is compared in order and with exact names, so a log that sorted the headers or
  // changed their case would fail here.
  EXPECT_EQ(log[3].headers, (HeaderList{{"X-B", "2"},
                                        {"Authorization", "Bearer " + fake_.token()},
                                        {"X-A", "1"},
                                        {"Accept", "*/*"},
                                        {"Connection", "close"}}));
  for (std::size_t i = 0; i < log.size(); ++i) {
    // Both counters start at 1. They agree here because each request is answered before the next
    // is sent; with overlapping requests the order of answers could differ from the order of
    // arrival.
    EXPECT_EQ(log[i].seq, i + 1);
    EXPECT_EQ(log[i].answer_seq, i + 1);
    EXPECT_EQ(log[i].status, 200);
  }
  fake_.clear_log();
  EXPECT_THAT(fake_.requests(), IsEmpty());
}

TEST_F(FakeServiceTest, StatusFaultsApplyInOrderWithTheirHeaders) {
  const std::string path = "/api/albuns/" + album_.id + "/fotos/pastas";
  // Faults with the same pattern are used in the order they were added. Requests 1 and 2 get the
  // 429, request 3 the 500, request 4 the broken body, and request 5 is served normally.
  fake_.add_fault(Fault("GET /api/albuns/*/pastas")
                      .status(429)
                      .header("Retry-After", "7")
                      .header("X-Request-ID", "req-\x01-1")
                      .times(2));
  fake_.add_fault(Fault("GET /api/albuns/*/pastas").status(500, R"({"message":"boom"})"));
  fake_.add_fault(Fault("GET /api/albuns/*/pastas").body(R"({"data": {"id": 1,)"));
  auto first = get(path);
  EXPECT_EQ(first->status, 429);
  EXPECT_EQ(first->get_header_value("Retry-After"), "7");
  // The control byte in the header value must reach the client unchanged.
  EXPECT_EQ(first->get_header_value("X-Request-ID"), "req-\x01-1");
  EXPECT_EQ(get(path)->status, 429);
  auto third = get(path);
  EXPECT_EQ(third->status, 500);
  EXPECT_EQ(third->body, R"({"message":"boom"})");
  auto fourth = get(path);
  // A fault that sets just a body keeps the normal status. The client sees a 200 whose JSON stops
  // in the middle.
  EXPECT_EQ(fourth->status, 200);
  EXPECT_EQ(fourth->body, R"({"data": {"id": 1,)");
  EXPECT_EQ(get(path)->status, 200);
  EXPECT_THAT(fake_.unused_faults(), IsEmpty());
  // The log describes a fault by joining its parts with commas in the order they were set. Entry
  // 4, the fifth request, met no fault and has an empty text.
  EXPECT_EQ(fake_.requests()[0].fault, "status 429, header Retry-After, header X-Request-ID");
  EXPECT_EQ(fake_.requests()[4].fault, "");
}

TEST_F(FakeServiceTest, NthFaultLetsEarlierRequestsPassAndStaysUnusedUntilReached) {
  const std::string path = "/api/albuns/" + album_.id + "/fotos/pastas";
  // The fault hits the third matching request only: the statuses are 200, 200, 503, 200.
  fake_.add_fault(Fault("GET /api/albuns/*").nth(3).status(503));
  EXPECT_EQ(get(path)->status, 200);
  EXPECT_EQ(get(path)->status, 200);
  // After two requests the fault has still not fired and is reported as unused, so a test that
  // never reaches the third request can notice it.
  EXPECT_EQ(fake_.unused_faults().size(), 1u);
  EXPECT_EQ(get(path)->status, 503);
  EXPECT_EQ(get(path)->status, 200);
  EXPECT_THAT(fake_.unused_faults(), IsEmpty());
}

TEST_F(FakeServiceTest, DelayOutlastsAShortClientTimeOutAndStopEndsIt) {
  // The delay of 2 s is far longer than the 300 ms read time-out set below, so the client gives up
  // first.
  fake_.add_fault(Fault("GET /api/user").delay(2s));
  auto c = client();
  c.set_read_timeout(0, 300 * 1000);
  const auto started = std::chrono::steady_clock::now();
  auto res = c.Get("/api/user", auth());
  EXPECT_FALSE(res);
  // Staying under 1.5 s shows that the client's own time-out ended the call, since the delayed
  // reply could not come before 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  // The held handler does not keep stop() waiting.
  const auto stopping = std::chrono::steady_clock::now();
  fake_.stop();
  // At this point well over a second of the delay is normally left, so a stop() that waited it out
  // would break the 1 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1000ms);
}

TEST_F(FakeServiceTest, CutReplyDeclaresMoreThanItSends) {
  fake_.add_fault(Fault("GET /api/user").cut_reply_after(5));
  // A raw socket shows the truncated reply itself; the library client would report an error for a
  // body shorter than declared.
  const auto raw = raw_exchange(fake_.port(), "GET /api/user HTTP/1.1\r\nAuthorization: Bearer " +
                                                  fake_.token() + "\r\nAccept: */*\r\n\r\n");
  const auto head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Takes off the head and its 4-byte blank line, which leaves the 5 body bytes that were sent.
  EXPECT_EQ(raw.size() - head_end - 4, 5u);
  const auto length_at = raw.find("Content-Length: ");
  ASSERT_NE(length_at, std::string::npos);
  // "Content-Length: " is 16 characters long, so the number starts at length_at + 16. stoul stops
  // at the "\r" after the digits.
  EXPECT_GT(std::stoul(raw.substr(length_at + 16)), 5u);
  // The fault had a single use, so the next request gets a full reply.
  EXPECT_FALSE(get("/api/user").error() != httplib::Error::Success);
}

TEST_F(FakeServiceTest, RequestCutStopsReadingAndAnswersNothing) {
  const auto path = presigned_path("r.jpg", "image/jpeg");
  fake_.add_fault(Fault("PUT /storage/*").cut_request_after(1000));
  // The body is 1 << 20 = 1048576 bytes, far more than the 1000 the fake reads before it gives up.
  // The upload is still under way when the connection ends, and the client gets no reply.
  auto res = put(path, std::string(1 << 20, 'x'), "image/jpeg");
  EXPECT_FALSE(res);
  // The client can fail before the fake has logged the request, so the log is read after this
  // wait.
  ASSERT_TRUE(fake_.wait_for_requests("PUT /storage/*", 1, 2s));
  const auto logged = fake_.requests_matching("PUT /storage/*");
  EXPECT_TRUE(logged[0].incomplete);
  EXPECT_FALSE(logged[0].answered);
  // The log holds exactly the limit set by the fault, and the entry is marked incomplete and
  // unanswered. No object is stored from the partial body.
  EXPECT_EQ(logged[0].body_size, 1000u);
  EXPECT_THAT(fake_.objects(), IsEmpty());
  // The next attempt goes through.
  EXPECT_EQ(put(path, "ok", "image/jpeg")->status, 200);
}

}  // namespace
}  // namespace tovrel::fake
