// Creating and copying albums and events against the fake web service, with the local target
// each one registers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "interface/sync/sync_fixture.hpp"
#include "support/fake_api.hpp"
#include "support/log_capture.hpp"
#include "support/test_dirs.hpp"
#include "support/token.hpp"

namespace tovrel::interface::sync {
namespace {

using fake::Fault;
using nlohmann::json;

// Runs the create and clone commands for albums and events against a fake web service and checks
// three things together: the reply, the request that was sent and the row left in the local
// targets table. The service is called first and the local row is written from its reply, so a
// failed request or an unreadable reply leaves the table as it was, while a local failure comes
// too late to undo the remote copy. Faults and reply shapes are set on the fake just before the
// call they are meant for.
class AlbumCommandsTest : public test::SyncCommandsTest {
 protected:
  std::string target_row(const std::string& id) {
    const auto rows = db->texts(
        "SELECT type || '|' || name || '|' || COALESCE(slug, '-') FROM "
        "targets WHERE id = '" +
        id + "'");
    return rows.empty() ? "<none>" : rows.front();
  }
  std::int64_t target_rows() { return scalar<std::int64_t>("SELECT COUNT(*) FROM targets"); }

  test::FakeApi fake_;
  // Has to stay below fake_: members are built in order of declaration, and this one takes its
  // token from the fake.
  test::ScopedToken token_{fake_->token()};
};

// Comparing the reply as text also fixes the order of its keys and rules out extra ones.
TEST_F(AlbumCommandsTest, CreateSendsTheTypeOrAnEmptyObjectAndRegistersTheAlbum) {
  const auto reply = call("create_album");
  ASSERT_TRUE(reply.ok) << reply.text;
  const json created = reply.value;
  EXPECT_EQ(reply.text, R"({"id":")" + created["id"].get<std::string>() +
                            R"(","title":"Novo álbum","slug":")" +
                            created["slug"].get<std::string>() + R"(","categoria":null})");
  EXPECT_EQ(target_row(created["id"]), "album|Novo álbum|" + created["slug"].get<std::string>());
  // 0 is a real type and is sent as such, while null is the same as leaving the argument out. The
  // three bodies further down are therefore {}, {"tipo":0} and {}.
  EXPECT_EQ(ok("create_album", {{"tipo", 0}})["title"], "Novo álbum");
  EXPECT_EQ(ok("create_album", {{"tipo", nullptr}})["title"], "Novo álbum");

  const auto posts = fake_->requests_matching("POST /api/albuns");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].body, "{}");
  EXPECT_EQ(posts[1].body, R"({"tipo":0})");
  EXPECT_EQ(posts[2].body, "{}");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].header("Accept"), "application/json");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + fake_->token());

  // The fractional number is refused while the arguments are read, so the error is a plain string
  // without a "Network" key and the count of requests stays at three.
  EXPECT_EQ(failed("create_album", {{"tipo", 1.5}}),
            "invalid args `tipo` for command `create_album`: invalid type: floating point `1.5`, "
            "expected i32");
  EXPECT_EQ(fake_->requests_matching("POST /api/albuns").size(), 3u);
}

TEST_F(AlbumCommandsTest, ClonesUnderEitherEnvelopeKeyAndRegistersTheCopy) {
  const auto album = fake_->add_target({.title = "Casamento"});
  const auto event = fake_->add_target(
      {.kind = fake::TargetKind::evento, .title = "Maratona", .categoria = "corrida"});
  // Switches the key under which the fake wraps the cloned album, so both reply shapes have to
  // lead to the same answer and the same local row.
  for (const bool under_album : {false, true}) {
    fake_->set_shapes({.clone_album_key = under_album});
    const json copy = ok("clone_album", {{"albumId", album.id}});
    EXPECT_EQ(copy["title"], "Casamento (cópia)") << under_album;
    EXPECT_NE(copy["id"], album.id);
    EXPECT_EQ(target_row(copy["id"]), "album|Casamento (cópia)|" + copy["slug"].get<std::string>());

    const json event_copy = ok("clone_evento", {{"eventoId", event.id}});
    EXPECT_EQ(event_copy["categoria"], "corrida");
    EXPECT_EQ(target_row(event_copy["id"]),
              "evento|Maratona (cópia)|" + event_copy["slug"].get<std::string>());
  }
  // The wildcard takes in album and event routes. Two passes of one album and one event give four
  // requests, the first two from the first pass.
  const auto clones = fake_->requests_matching("POST /api/*/clone");
  ASSERT_EQ(clones.size(), 4u);
  EXPECT_EQ(clones[0].path, "/api/albuns/" + album.id + "/clone");
  EXPECT_EQ(clones[1].path, "/api/events/" + event.id + "/clone");
  // A clone is posted with no body and no content type, unlike a create, which sends at least an
  // empty object.
  EXPECT_EQ(clones[0].body, "");
  EXPECT_FALSE(clones[0].header("Content-Type").has_value());
}

TEST_F(AlbumCommandsTest, IdsGoAsOnePathSegmentAndDotSegmentsAreRefused) {
  // Sent raw, the slash would split the id into two segments and the question mark would start a
  // query. Encoded, / becomes %2F, ? becomes %3F and % becomes %25, so the whole id stays one
  // segment.
  const auto odd = fake_->add_target({.id = "a/b?c%d", .title = "Estranho"});
  EXPECT_EQ(ok("clone_album", {{"albumId", odd.id}})["title"], "Estranho (cópia)");
  ASSERT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(fake_->requests()[0].path, "/api/albuns/a%2Fb%3Fc%25d/clone");

  // Percent-encoding does not help here: dots stay as they are and an empty id leaves an empty
  // segment, either of which would change the route. These ids are refused before sending, so the
  // count of requests remains 1, though the error is still of the "Network" kind.
  for (const char* id : {"", ".", ".."}) {
    EXPECT_EQ(failed("clone_evento", {{"eventoId", id}}),
              json({{"Network", std::string("Erro ao clonar evento: Identificador inválido para "
                                            "URL: '") +
                                    id + "'"}}));
  }
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(AlbumCommandsTest, StatusAndReplyFailuresStoreNothing) {
  const auto album = fake_->add_target({.title = "Casamento"});
  const auto other = fake_->add_user({.email = "outra@example.com"});
  // Owned by another user, so the fake answers 403 by itself and the first case needs no fault.
  const auto foreign = fake_->add_target({.title = "Alheio", .owner = other.id});
  const std::string clone_route = "POST /api/albuns/" + album.id + "/clone";
  // A clone reply may use `data` or `album` for one and the same field. That is why having both is
  // a duplicate even when both are null, and why the parse errors name `album` although the body
  // said `data`. A create accepts no such gap: its missing `data` is a parse error, where a clone
  // has a message of its own.
  const struct {
    const char* name;
    std::optional<Fault> fault;
    std::string command;
    std::string id;
    std::string error;  // whole message, or its start when it ends with "..."
  } cases[] = {
      {"403 on a clone", std::nullopt, "clone_album", foreign.id,
       "Erro ao clonar álbum: Apenas o dono pode clonar este álbum"},
      {"403 on create", Fault("POST /api/albuns").status(403, "proibido"), "create_album", "",
       "Erro ao criar álbum: HTTP 403 Forbidden: proibido"},
      {"500", Fault(clone_route).status(500, "falhou"), "clone_album", album.id,
       "Erro ao clonar álbum: HTTP 500 Internal Server Error: falhou"},
      {"unreadable body", Fault(clone_route).status(502, "cortado no meio").cut_reply_after(3),
       "clone_album", album.id, "Erro ao clonar álbum: HTTP 502 Bad Gateway: Erro desconhecido"},
      {"HTML", Fault(clone_route).body("<html>oi</html>"), "clone_album", album.id,
       "Erro ao clonar álbum: Erro ao parsear resposta JSON: ..."},
      {"truncated", Fault(clone_route).body(R"({"data": {"id": "9")"), "clone_album", album.id,
       "Erro ao clonar álbum: Erro ao parsear resposta JSON: ..."},
      {"no data", Fault(clone_route).body(R"({"success": true})"), "clone_album", album.id,
       "Erro ao clonar álbum: Resposta sem dados do álbum"},
      {"null data", Fault(clone_route).body(R"({"data": null})"), "clone_album", album.id,
       "Erro ao clonar álbum: Resposta sem dados do álbum"},
      {"both keys", Fault(clone_route).body(R"({"data": null, "album": null})"), "clone_album",
       album.id, "Erro ao clonar álbum: Erro ao parsear resposta JSON: duplicate field `album`"},
      {"no slug", Fault(clone_route).body(R"({"data": {"id": "9"}})"), "clone_album", album.id,
       "Erro ao clonar álbum: Erro ao parsear resposta JSON: missing field `slug` for field `album`"},
      {"numeric id", Fault(clone_route).body(R"({"data": {"id": 9, "slug": "s"}})"), "clone_album",
       album.id,
       "Erro ao clonar álbum: Erro ao parsear resposta JSON: invalid type: integer `9`, "
       "expected a string for field `id` for field `album`"},
      {"create without data", Fault("POST /api/albuns").body(R"({"success": true})"),
       "create_album", "",
       "Erro ao criar álbum: Erro ao parsear resposta JSON: missing field `data`"},
  };
  const std::int64_t before = target_rows();
  test::LogCapture logs;
  for (const auto& c : cases) {
    // Added one at a time because many cases share a route; the check for unused faults after the
    // loop shows that each one was met by its own call.
    if (c.fault) fake_->add_fault(*c.fault);
    json args = json::object();
    if (c.command == "clone_album") args["albumId"] = c.id;
    const json error = failed(c.command, args);
    ASSERT_TRUE(error.contains("Network")) << c.name << ": " << error;
    const std::string message = error["Network"];
    // The parser's own wording is left open: the last three characters are cut off and the rest is
    // compared as a prefix.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.error.substr(0, c.error.size() - 3)))
          << c.name << ": " << message;
    } else {
      EXPECT_EQ(message, c.error) << c.name;
    }
  }
  EXPECT_EQ(target_rows(), before);
  EXPECT_THAT(fake_->unused_faults(), ::testing::IsEmpty());
  // Only a status outside 2xx is logged.
  EXPECT_EQ(logs->matching("Erro ao clonar álbum").size(), 3u);
  // This one is the 403 on create. The three clone entries are the 403, the 500 and the 502; the
  // replies that failed only in parsing logged nothing under these texts.
  EXPECT_EQ(logs->matching("Erro ao criar álbum").size(), 1u);
}

// The placeholder name exists only in the local row, and it gets no copy suffix; the caller still
// sees a null title.
TEST_F(AlbumCommandsTest, AnUntitledCopyIsNamedLocallyButAnsweredWithoutTitle) {
  const auto album = fake_->add_target({.title = std::nullopt});
  const json copy = ok("clone_album", {{"albumId", album.id}});
  EXPECT_EQ(copy["title"], nullptr);
  EXPECT_EQ(target_row(copy["id"]), "album|Sem título|" + copy["slug"].get<std::string>());
}

TEST_F(AlbumCommandsTest, TokenNetworkAndLocalFailures) {
  const auto album = fake_->add_target({.title = "Casamento"});
  {
    // An empty data directory and no token leave nothing to sign in with. Both overrides end with
    // the block, so the calls after it have the token again.
    test::ScopedEnv data_home("XDG_DATA_HOME", test::fresh_dir("no-token").string());
    test::ScopedToken none(std::nullopt);
    const json error = failed("create_album");
    ASSERT_TRUE(error.contains("Network")) << error;
    EXPECT_TRUE(error["Network"].get<std::string>().starts_with("Erro ao criar álbum: ")) << error;
    EXPECT_TRUE(fake_->requests().empty());
  }

  // Without a user database the copy is still made on the service.
  db.reset();
  // The clone is requested before the database is needed, so the error is of the "Database" kind
  // although the service already holds one target more. Repeating the command would make another
  // copy.
  const auto before = fake_->targets().size();
  EXPECT_EQ(failed("clone_album", {{"albumId", album.id}}),
            json({{"Database",
                   "Erro ao salvar álbum clonado: Database não inicializado. Faça "
                   "login primeiro."}}));
  EXPECT_EQ(fake_->targets().size(), before + 1);

  fake_->stop();
  // The database is still gone here, yet the error is "Network", because the request comes first.
  const json down = failed("clone_evento", {{"eventoId", "5"}});
  ASSERT_TRUE(down.contains("Network")) << down;
  EXPECT_TRUE(down["Network"].get<std::string>().starts_with(
      "Erro ao clonar evento: Erro de rede ao clonar evento: connection error: "))
      << down;
}

}  // namespace
}  // namespace tovrel::interface::sync
