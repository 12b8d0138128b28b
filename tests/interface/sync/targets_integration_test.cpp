// The target commands and the pushes of statistics, photos and videos from the interface.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "interface/sync/sync_fixture.hpp"

namespace tovrel::interface::sync {
namespace {

using nlohmann::json;

// Supplies complete sample records that each test then bends: fields are added, replaced or erased
// to reach one rule at a time. Results are read back by SQL, so the checks do not depend on the
// commands' own readers.
class TargetCommandsTest : public test::SyncCommandsTest {
 protected:
  // A null slug is left out of the arguments, which stands for a caller that knows no slug.
  json ensure(const char* id, const char* name, json slug = nullptr, const char* type = "album") {
    json args = {{"targetId", id}, {"targetType", type}, {"targetName", name}};
    if (!slug.is_null()) args["slug"] = slug;
    return ok("ensure_target_exists", args);
  }
  // Joins kind, name and slug into one string. COALESCE is needed because a NULL slug would turn
  // the whole SQL concatenation into NULL.
  std::string stored(const char* id) {
    const auto rows = db->texts(std::string("SELECT type || '|' || name || '|' || "
                                            "COALESCE(slug, '-') FROM targets WHERE id = '") +
                                id + "'");
    return rows.empty() ? "<none>" : rows.front();
  }

  // Has no id_pasta, so a photo belongs to the root unless extra says otherwise.
  static json photo(const std::string& nome, json extra = json::object()) {
    json p = {{"id", 1},           {"nome", nome},       {"mini_url", "m"},
              {"med_url", "d"},    {"preco_cents", 990}, {"capa_album", false},
              {"created_at", "c"}, {"updated_at", "u"}};
    p.update(extra);
    return p;
  }
  // Leaves out thumbnail_url and duracao, which the push accepts as absent.
  static json video(const std::string& nome) {
    return {{"id", 2},          {"nome", nome},      {"arquivo_url", "a"},
            {"preco_cents", 0}, {"tamanho", 2048},   {"processing", true},
            {"id_pasta", 9},    {"created_at", "c"}, {"updated_at", "u"}};
  }
  // Omits total_pastas_fotos, the optional count that the statistics test adds and then drops.
  static json stats() {
    return {{"total_fotos", 10},           {"total_videos", 2},
            {"total_vendas", 3},           {"numero_fotos_vendidas", 4},
            {"numero_videos_vendidos", 1}, {"total_visitas", 99},
            {"venda_total_cents", 500},    {"venda_total_geral_cents", 600},
            {"ticket_medio_cents", 50},    {"has_comissao", true}};
  }
};

TEST_F(TargetCommandsTest, PlaceholdersNeverReplaceARealNameAndKindAndDeletionStay) {
  EXPECT_EQ(ensure("t1", "Sem título"), nullptr);
  EXPECT_EQ(stored("t1"), "album|Sem título|-");
  // The real name replaces the placeholder. The next call brings a placeholder, another kind and
  // no slug, and changes none of the three stored values.
  ensure("t1", "Casamento", "casamento");
  ensure("t1", "Sem título", nullptr, "evento");
  EXPECT_EQ(stored("t1"), "album|Casamento|casamento");
  // "Álbum Novo" counts as a placeholder too, so "Sem título" may replace it. The slug is stored
  // even though the name that comes with it is a placeholder.
  ensure("t2", "Álbum Novo");
  ensure("t2", "Sem título", "novo");
  EXPECT_EQ(stored("t2"), "album|Sem título|novo");

  exec("UPDATE targets SET deleted_at = datetime('now') WHERE id = 't1'");
  // Renaming a target marked as deleted does not revive it: the name changes, deleted_at stays
  // set, and the cache lookup still returns the row.
  ensure("t1", "Casamento 2");
  const auto reply = call("get_target_from_cache", {{"targetId", "t1"}});
  EXPECT_EQ(reply.text, R"({"id":"t1","type":"album","name":"Casamento 2","slug":"casamento"})");
  EXPECT_EQ(db->texts("SELECT CAST(deleted_at IS NOT NULL AS TEXT) FROM targets WHERE id = 't1'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(ok("get_target_from_cache", {{"targetId", "nunca"}}), nullptr);

  const json bad = failed("ensure_target_exists",
                          {{"targetId", "t3"}, {"targetType", "pasta"}, {"targetName", "x"}});
  EXPECT_TRUE(bad["Database"].get<std::string>().starts_with(
      "Erro ao criar/atualizar target: CHECK constraint failed"))
      << bad;
}

TEST_F(TargetCommandsTest, StatisticsReplaceTheRowAndNeedTheTarget) {
  // No target t1 exists yet, so the foreign key refuses the statistics; the push does not create
  // the target itself.
  const json missing = failed("sync_target_stats", {{"targetId", "t1"}, {"stats", stats()}});
  EXPECT_EQ(missing, json({{"Database",
                            "Erro ao sincronizar stats: FOREIGN KEY constraint "
                            "failed"}}));
  ensure("t1", "A");
  json with_folders = stats();
  with_folders["total_pastas_fotos"] = 5;
  EXPECT_EQ(ok("sync_target_stats", {{"targetId", "t1"}, {"stats", with_folders}}), nullptr);
  // Makes the stored total 11, so reading 10 afterwards proves that the second push rewrote the
  // value.
  exec("UPDATE target_metrics SET total_fotos = total_fotos + 1");
  EXPECT_EQ(ok("sync_target_stats", {{"targetId", "t1"}, {"stats", stats()}}), nullptr);
  // The folder count of 5 from the first push is gone, so a push replaces the row instead of
  // merging into it. The last number is the lifetime in seconds: statistics expire 300 seconds
  // after the sync.
  EXPECT_EQ(db->texts("SELECT total_fotos || '|' || COALESCE(total_pastas_fotos, 'null') || '|' || "
                      "has_comissao || '|' || total_visitas || '|' || "
                      "(strftime('%s', expires_at) - strftime('%s', last_synced_at)) "
                      "FROM target_metrics"),
            std::vector<std::string>{"10|null|1|99|300"});

  json no_total = stats();
  no_total.erase("total_fotos");
  // A missing required field fails while the arguments are read, so the error is a plain string
  // and not an object with a Database key.
  EXPECT_EQ(failed("sync_target_stats", {{"targetId", "t1"}, {"stats", no_total}}),
            "invalid args `stats` for command `sync_target_stats`: missing field `total_fotos`");
}

TEST_F(TargetCommandsTest, MediaPushesStoreEveryItemOrNothing) {
  ensure("t1", "A");
  json photos = json::array();
  for (int i = 0; i < 250; ++i) photos.push_back(photo("f" + std::to_string(i) + ".jpg"));
  // Null and absent folder ids are both stored as 0. Only item 8 goes elsewhere, which leaves 249
  // of the 250 photos in folder 0.
  photos[7]["id_pasta"] = nullptr;
  photos[8]["id_pasta"] = 4;
  EXPECT_EQ(ok("sync_target_photos", {{"targetId", "t1"}, {"photos", photos}}), 250);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM target_midias WHERE folder_id = 0 AND "
                                 "media_type = 'photo' AND file_size IS NULL"),
            249);
  // Pushing a known file name updates its row, as the single price read back shows. The returned
  // number counts the items pushed, not the rows added.
  EXPECT_EQ(
      ok("sync_target_photos",
         {{"targetId", "t1"}, {"photos", json::array({photo("f1.jpg", {{"preco_cents", 1}})})}}),
      1);
  EXPECT_EQ(
      db->texts("SELECT CAST(price_cents AS TEXT) FROM target_midias WHERE file_name = 'f1.jpg'"),
      std::vector<std::string>{"1"});
  EXPECT_EQ(
      ok("sync_target_videos", {{"targetId", "t1"}, {"videos", json::array({video("v.mp4")})}}), 1);
  EXPECT_EQ(db->texts("SELECT media_type || '|' || folder_id || '|' || file_size || '|' || "
                      "processing FROM target_midias WHERE file_name = 'v.mp4'"),
            std::vector<std::string>{"video|9|2048|1"});
  EXPECT_EQ(ok("sync_target_videos", {{"targetId", "t1"}, {"videos", json::array()}}), 0);

  // Each case pairs one malformed item with the ending of its expected error message.
  const struct {
    const char* command;
    const char* key;
    json bad;
    const char* detail;
  } refused[] = {
      {"sync_target_photos", "photos",
       [] {
         json p = photo("x.jpg");
         p.erase("nome");
         return p;
       }(),
       "missing field `nome`"},
      {"sync_target_photos", "photos", photo("x.jpg", {{"capa_album", 1}}),
       "invalid type: integer `1`, expected a boolean for field `capa_album`"},
      {"sync_target_videos", "videos",
       [] {
         json v = video("x.mp4");
         v.erase("tamanho");
         return v;
       }(),
       "missing field `tamanho`"},
      {"sync_target_videos", "videos", 5, "invalid type: integer `5`, expected struct VideoSync"},
  };
  const auto before = scalar<std::int64_t>("SELECT COUNT(*) FROM target_midias");
  for (const auto& c : refused) {
    const bool photos_side = std::string(c.key) == "photos";
    // The bad item sits between two good ones, so storing items one by one would leave ok1 behind
    // and change the row count.
    json list = json::array({photos_side ? photo("ok1.jpg") : video("ok1.mp4"), c.bad,
                             photos_side ? photo("ok2.jpg") : video("ok2.mp4")});
    EXPECT_EQ(
        failed(c.command, {{"targetId", "t1"}, {c.key, list}}),
        std::string("invalid args `") + c.key + "` for command `" + c.command + "`: " + c.detail);
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM target_midias"), before);

  // A duplicated key in a pushed record is refused with the whole call.
  std::optional<ipc::Reply> doubled;
  // Sent as raw text because a json object cannot hold the same key twice.
  ipc.dispatcher().dispatch_text(
      "sync_target_photos",
      R"({"targetId":"t1","photos":[{"id":1,"id":2,"nome":"d.jpg","mini_url":"m","med_url":"d",)"
      R"("preco_cents":1,"capa_album":false,"created_at":"c","updated_at":"u"}]})",
      [&](ipc::Reply r) { doubled = std::move(r); });
  // Also shows that the reply arrived before dispatch_text returned; otherwise the reads below
  // would touch an empty optional.
  ASSERT_TRUE(doubled.has_value());
  EXPECT_EQ(doubled->json,
            R"("invalid args `targetId` for command `sync_target_photos`: duplicate field `id`")");
  EXPECT_FALSE(doubled->ok);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM target_midias"), before);

  // The photo is well formed, so it passes the argument checks and fails only at the insert, which
  // gives a Database error.
  const json unknown = failed("sync_target_photos",
                              {{"targetId", "nada"}, {"photos", json::array({photo("x.jpg")})}});
  EXPECT_EQ(unknown, json({{"Database", "Erro ao inserir foto: FOREIGN KEY constraint failed"}}));
}

}  // namespace
}  // namespace tovrel::interface::sync
