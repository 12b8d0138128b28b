// The fake web service's routes that the interface calls from the page: lists with paging and
// filters, one target, statistics, media deletion, the sign-in shapes and CORS.
#include "tools/fake_service_fixture.hpp"

#include <vector>

namespace tovrel::fake {
namespace {

// Drives the fake web service over HTTP as a web page would and checks what each route answers.
// SetUp adds two more targets for the default user and two for a second user, so a list that
// ignored ownership would show foreign titles. The tests send requests with one user's token or
// the other's, then compare the JSON replies and, where a call changes data, the state read
// directly from the fake. Reply shapes and faults are switched on the running fake in the middle
// of a test, so the checks before a switch must stay before it.
class FakeInterfaceRoutesTest : public FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    // The second user must exist before the targets below, because its id is their owner.
    other_ = fake_.add_user({.email = "amiga@example.com", .token = "tok-amiga"});
    fake_.add_target({.title = "Batizado Sofia"});
    // The only target here with its own tipo and status, so a filter on either value separates it
    // from the other two.
    fake_.add_target({.title = "aniversário Leo", .extra = {{"tipo", "privado"}, {"status", 0}}});
    fake_.add_target({.title = "Ensaio alheio", .owner = other_.id});
    fake_.add_target({.kind = TargetKind::evento, .title = "Corrida alheia", .owner = other_.id});
  }

  // Returns the titles in reply order, so comparing the result checks the sorting as well as the
  // filtering.
  json titles(const std::string& path_and_query) {
    // Sent as written: the client would otherwise encode a '+' of the query.
    auto c = client();
    c.set_url_encode(false);
    auto res = c.Get(path_and_query.c_str(), auth());
    EXPECT_EQ(res->status, 200) << res->body;
    const auto body = json::parse(res->body);
    json out = json::array();
    for (const auto& item : body.at("data")) out.push_back(item.at("title"));
    return out;
  }

  // Kept so that tests can share targets with this user by id; its requests carry the token given
  // in SetUp.
  User other_;
};

// Title order ignores case: by plain bytes the lowercase "a" of "aniversário Leo" would sort after
// "B" and "C", yet titulo_asc expects it first. data_asc follows the order in which the targets
// were added. The status=1 case finds the two targets that never set a status, so 1 is what they
// get by default.
TEST_F(FakeInterfaceRoutesTest, ListsPageFilterAndOrderTheUsersTargets) {
  // The default user owns Casamento, Batizado Sofia and aniversário Leo, not the other user's
  // album. Without perPage a list answers everything (the interface's name lists).
  struct Case {
    std::string query;
    json titles;
  } cases[] = {
      {"/api/albuns", {"aniversário Leo", "Batizado Sofia", "Casamento"}},
      {"/api/albuns?page=1&perPage=2&order=data_asc", {"Casamento", "Batizado Sofia"}},
      {"/api/albuns?page=2&perPage=2&order=data_asc", {"aniversário Leo"}},
      {"/api/albuns?page=1&perPage=24&order=titulo_asc",
       {"aniversário Leo", "Batizado Sofia", "Casamento"}},
      {"/api/albuns?page=1&perPage=24&order=titulo_desc",
       {"Casamento", "Batizado Sofia", "aniversário Leo"}},
      {"/api/albuns?page=1&perPage=24&search=SOFIA", {"Batizado Sofia"}},
      // A browser writes a blank in a query as "+"; "%2B" stays a plus.
      {"/api/albuns?page=1&perPage=24&search=batizado+sofia", {"Batizado Sofia"}},
      {"/api/albuns?page=1&perPage=24&search=batizado%20sofia", {"Batizado Sofia"}},
      {"/api/albuns?page=1&perPage=24&search=batizado%2Bsofia", json::array()},
      {"/api/albuns?page=1&perPage=24&tipo=privado", {"aniversário Leo"}},
      {"/api/albuns?page=1&perPage=24&status=1&order=data_asc", {"Casamento", "Batizado Sofia"}},
      {"/api/events/meus-eventos?page=1&perPage=24", {"Maratona"}},
  };
  for (const auto& c : cases) {
    // Names the query in a failure, since the cases share the same assertion line.
    SCOPED_TRACE(c.query);
    EXPECT_EQ(titles(c.query), c.titles);
  }
  // Three targets at two per page make two pages, so page 2 is the last and holds one item, while
  // total still counts all three.
  auto res = get("/api/albuns?page=2&perPage=2");
  EXPECT_EQ(json::parse(res->body).at("meta"),
            json({{"current_page", 2}, {"last_page", 2}, {"per_page", 2}, {"total", 3}}));
  // An unknown order is refused rather than replaced by a default.
  EXPECT_EQ(get("/api/albuns?page=1&perPage=24&order=nenhuma")->status, 422);
}

TEST_F(FakeInterfaceRoutesTest, SharedListsShowWhatOthersShareAndNothingElse) {
  // Built by hand because auth() signs in as the default user, who owns the targets shared below.
  const httplib::Headers amiga = {{"Authorization", "Bearer tok-amiga"},
                                  {"Accept", "application/json"}};
  // No owner is given, so the default user owns it and the second user reaches it only through
  // shared_with.
  auto shared = fake_.add_target({.title = "Álbum dividido", .shared_with = {other_.id}});
  auto event = fake_.add_target(
      {.kind = TargetKind::evento, .title = "Formatura", .shared_with = {other_.id}});
  // Reads a list as the second user and returns ids, which identify a target even if titles
  // repeat.
  auto list = [&](const std::string& path) {
    auto res = client().Get(path.c_str(), amiga);
    EXPECT_EQ(res->status, 200) << res->body;
    const auto body = json::parse(res->body);
    json out = json::array();
    for (const auto& item : body.at("data")) out.push_back(item.at("id"));
    return out;
  };
  // The second user's own "Ensaio alheio" must not appear: the list holds what others share, not
  // what the user owns. The shared event is absent too, since each kind has its own list.
  EXPECT_EQ(list("/api/albuns/compartilhados?page=1&perPage=24"), json::array({shared.id}));
  EXPECT_EQ(list("/api/events/eventos-participantes?page=1&perPage=24"), json::array({event.id}));
  // A user it is shared with may read it; a stranger's target stays refused.
  EXPECT_EQ(client().Get(("/api/albuns/" + shared.id).c_str(), amiga)->status, 200);
  // The answer is 403 and not 404, so a target that exists but belongs to someone else can be told
  // from an unknown id.
  EXPECT_EQ(client().Get(("/api/albuns/" + album_.id).c_str(), amiga)->status, 403);
}

// Callers have to read the two kinds differently: an album sits under "data", while an event's
// members are at the top level.
TEST_F(FakeInterfaceRoutesTest, OneTargetIsEnvelopedForAlbumsAndBareForEvents) {
  auto album = json::parse(get("/api/albuns/" + album_.id)->body);
  EXPECT_EQ(album.at("data").at("id"), album_.id);
  EXPECT_TRUE(album.at("data").at("id").is_string());
  // The cover is an inline SVG data URI, so showing it needs no further request.
  EXPECT_TRUE(album["data"].at("capa").get<std::string>().starts_with("data:image/svg+xml,"));
  auto event = json::parse(get("/api/events/" + event_.id)->body);
  EXPECT_EQ(event.at("id"), event_.id);
  EXPECT_FALSE(event.contains("data"));
  // From here albums are answered without the envelope, so the enveloped checks have to come
  // first.
  fake_.set_shapes({.album_bare = true});
  EXPECT_EQ(json::parse(get("/api/albuns/" + album_.id)->body).at("id"), album_.id);
  EXPECT_EQ(get("/api/albuns/99999")->status, 404);
  // An album id under the events segment is not an event.
  EXPECT_EQ(get("/api/events/" + album_.id)->status, 404);
}

// Figures are counted from the stored media unless the target was seeded with an "estatisticas"
// member in its extra data, whose values then show in the reply.
TEST_F(FakeInterfaceRoutesTest, StatisticsCountTheTargetsMediaAndTakeSeededFigures) {
  const auto folder = fake_.add_folder(album_.id, MediaKind::photo, "Festa");
  fake_.add_media(album_.id, MediaKind::photo, folder.id, FakeService::photo_item("a.jpg"));
  // One photo lies in the folder and one at the root; total_fotos is 2 only if both places are
  // counted.
  fake_.add_media(album_.id, MediaKind::photo, std::nullopt, FakeService::photo_item("b.jpg"));
  auto stats = json::parse(get("/api/albuns/" + album_.id + "/estatisticas")->body).at("data");
  EXPECT_EQ(stats.at("total_fotos"), 2);
  EXPECT_EQ(stats.at("total_pastas_fotos"), 1);
  // With no sales the average is still a full money object holding a zero, not null or a missing
  // member.
  EXPECT_EQ(stats.at("ticket_medio"),
            json({{"default", 0.0}, {"formatted", "R$ 0,00"}, {"currency", "BRL"}}));
  auto seeded =
      fake_.add_target({.title = "Vendido", .extra = {{"estatisticas", {{"total_vendas", 7}}}}});
  EXPECT_EQ(json::parse(get("/api/albuns/" + seeded.id + "/estatisticas")->body)
                .at("data")
                .at("total_vendas"),
            7);
}

// Ids travel as text although the fake stores them as numbers, and a refused request must leave
// the media untouched.
TEST_F(FakeInterfaceRoutesTest, MediaDeletionTakesIdsAsTextAndRemovesThem) {
  const auto kept =
      fake_.add_media(album_.id, MediaKind::photo, std::nullopt, FakeService::photo_item("a.jpg"));
  const auto gone =
      fake_.add_media(album_.id, MediaKind::photo, std::nullopt, FakeService::photo_item("b.jpg"));
  const auto video =
      fake_.add_media(album_.id, MediaKind::video, std::nullopt, FakeService::video_item("v.mp4"));
  const std::string path = "/api/albuns/" + album_.id + "/midias/excluir";
  // The refused bodies are one without any list, one with an empty list, one with a numeric id,
  // and one where an unknown member stands beside a list of text ids.
  struct Case {
    json body;
    int status;
  } refused[] = {
      {json::object(), 422},
      {{{"fotos", json::array()}}, 422},
      {{{"fotos", {gone.at("id")}}}, 422},  // a number, not text
      {{{"fotos", {"1"}}, {"outros", {"2"}}}, 422},
  };
  for (const auto& c : refused) EXPECT_EQ(post_json(path, c.body)->status, c.status) << c.body;
  // Both photos are still there, although one refused body named a real id as a number.
  EXPECT_EQ(fake_.media(album_.id, MediaKind::photo).size(), 2u);
  // dump() writes the numeric id as its digits, so an id of 12 is sent as "12". Photos and videos
  // can go in one request.
  const auto ok =
      post_json(path, {{"fotos", {gone.at("id").dump()}}, {"videos", {video.at("id").dump()}}});
  EXPECT_EQ(ok->status, 200) << ok->body;
  const auto photos = fake_.media(album_.id, MediaKind::photo);
  ASSERT_EQ(photos.size(), 1u);
  // Checking the id and not just the count shows that the named photo went and the other stayed.
  EXPECT_EQ(photos[0].at("id"), kept.at("id"));
  EXPECT_THAT(fake_.media(album_.id, MediaKind::video), IsEmpty());
}

// The same credentials are sent twice, with only the reply shape switched between the two calls.
TEST_F(FakeInterfaceRoutesTest, SignInAnswersEitherShape) {
  const json credentials = {{"email", "foto@example.com"}, {"password", "senha-secreta"}};
  // No Authorization header is sent, since this call is what hands out the token.
  auto res = client().Post("/api/login", {{"Accept", "application/json"}}, credentials.dump(),
                           "application/json");
  auto body = json::parse(res->body);
  EXPECT_EQ(body.at("data").at("token"), fake_.token());
  EXPECT_EQ(body["data"].at("user").at("email"), "foto@example.com");
  fake_.set_shapes({.login_bare = true});
  res = client().Post("/api/login", {{"Accept", "application/json"}}, credentials.dump(),
                      "application/json");
  body = json::parse(res->body);
  EXPECT_EQ(body.at("token"), fake_.token());
  EXPECT_FALSE(body.contains("data"));
}

// A browser asks permission with a preflight before it sends an Authorization header across
// origins, and it hides replies that lack the CORS headers from the page.
TEST_F(FakeInterfaceRoutesTest, CallsFromAPageCarryCorsHeaders) {
  const std::string origin = "http://127.0.0.1:41234";
  auto preflight =
      client().Options("/api/user", {{"Origin", origin},
                                     {"Access-Control-Request-Method", "GET"},
                                     {"Access-Control-Request-Headers", "authorization"}});
  // Stops here if no reply arrived, because the next lines dereference it.
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  // The caller's own origin is echoed, not a wildcard.
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), origin);
  EXPECT_THAT(preflight->get_header_value("Access-Control-Allow-Headers"),
              HasSubstr("authorization"));
  // Preflights stay out of the request log, so tests that count calls need not allow for them.
  EXPECT_TRUE(fake_.requests_matching("OPTIONS *").empty());

  // An injected fault must carry the CORS headers too; without them a page would see a failed
  // request instead of the 429.
  fake_.add_fault(Fault("GET /api/user").status(429).header("Retry-After", "30"));
  auto headers = auth();
  headers.emplace("Origin", origin);
  auto limited = client().Get("/api/user", headers);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->get_header_value("Access-Control-Allow-Origin"), origin);
  // A browser lets a page's script read Retry-After across origins only when this header names it.
  EXPECT_EQ(limited->get_header_value("Access-Control-Expose-Headers"), "Retry-After");
  EXPECT_EQ(limited->get_header_value("Retry-After"), "30");
  // The back end's own calls send no Origin and get no CORS headers.
  EXPECT_FALSE(get("/api/user")->has_header("Access-Control-Allow-Origin"));
}

}  // namespace
}  // namespace tovrel::fake
