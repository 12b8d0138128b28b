/*
 * Drives the sync of remote folders and media against the fake web service and a user database,
 * and reads the outcome from rows, progress events, request counts and logs. A test either calls
 * the actor directly on its own thread through sync(), or starts a second actor on a loop thread
 * and sends it messages, with the answer coming back through a oneshot. Both ways share the app
 * handle, the channel, the database and the service. The loop ends only when the channel is
 * closed, so teardown closes it before joining and releases the database last.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "actors/monitoring/sync_actor/actor.hpp"
#include "database/repositories/folder_batch.hpp"
#include "database/repositories/targets.hpp"
#include "runtime/oneshot.hpp"
#include "support/eventually.hpp"
#include "support/fake_api.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/token.hpp"
#include "support/user_db.hpp"

namespace tovrel::actors::monitoring::sync_actor {
namespace {

using namespace std::chrono_literals;
using fake::FakeService;
using fake::MediaKind;
using Strings = std::vector<std::string>;
namespace repo = database::repositories;

class SyncActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = test::UserDb::open("sync_actor");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db_.emplace(std::move(*opened));
    album_ = add_target({.title = "Casamento"});
  }

  // Registers the target at the service first, then stores the local row under the id the service
  // gave, so both sides agree. The title is dereferenced, so the caller must set one.
  fake::Target add_target(fake::Target t) {
    auto added = fake_->add_target(std::move(t));
    const char* type = added.kind == fake::TargetKind::evento ? "evento" : "album";
    EXPECT_TRUE(repo::ensure_target_exists(added.id, type, *added.title, {}).has_value());
    return added;
  }
  void exec(std::string_view sql, const database::Params& params = {}) {
    auto r = db_->conn()->execute(sql, params);
    // A failed assertion here returns from exec only; the test goes on with its next line.
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  Strings rows(std::string_view sql) const { return db_->texts(sql); }
  std::string one(std::string_view sql) const {
    auto r = rows(sql);
    // No row or several rows give "?", so a wrong row count fails the caller's comparison instead
    // of indexing an empty vector.
    return r.size() == 1 ? r[0] : "?";
  }
  std::expected<SyncStats, std::string> sync(const fake::Target& t, bool verify = true) {
    const char* type = t.kind == fake::TargetKind::evento ? "evento" : "album";
    return actor_.sync_target_with_stats(t.id, type, verify);
  }
  std::size_t listings(const fake::Target& t) {
    // The wildcards take in albums and events, photos and videos. The count covers the target's
    // whole life, so a test that needs a fresh count needs a fresh target.
    return fake_->requests_matching("GET /api/*/" + t.id + "/*/listar*").size();
  }
  Strings progress_messages() const {
    Strings out;
    for (const auto& e : app_->events_named("monitoring-progress")) {
      out.push_back(e.payload["message"].get<std::string>());
    }
    return out;
  }

  static SyncActorDeps no_wait() {
    SyncActorDeps deps;
    // SetUp has already opened the database, so the wait is replaced by a function that returns at
    // once.
    deps.wait_for_database = [] {};
    return deps;
  }

  // The message loop on a real thread, ended by closing its channel.
  void start_loop() {
    // This actor reads the same channel that actor_ was given. No test calls run() on actor_, so
    // the loop thread is the only reader and no message is lost to another one.
    loop_ = std::jthread([this] { SyncActor(app_, channel_, {}, no_wait()).run(); });
  }
  // Always asks for an album. If no answer comes within ten seconds the test is marked failed, but
  // a default SyncResult is returned and the caller continues.
  SyncResult ask(const fake::Target& t) {
    auto [reply, answer] = runtime::oneshot<SyncResult>();
    channel_->send(StartSync{.target_id = t.id, .target_type = "album", .reply = std::move(reply)});
    auto result = answer.recv_for(10s);
    EXPECT_TRUE(result.has_value());
    return result.value_or(SyncResult{});
  }
  void TearDown() override {
    // run() is given no stop token, so the stop request a jthread makes when destroyed would not
    // end it. Without the close, the join would wait forever.
    channel_->close();
    if (loop_.joinable()) loop_.join();
    db_.reset();
  }

  test::FakeApi fake_;
  // Declaration order matters from here on: the token is read from fake_, and actor_ below takes
  // app_ and channel_, so each must be declared after what it uses.
  test::ScopedToken token_{fake_->token()};
  test::RecordedWaits waits_;
  std::optional<test::UserDb> db_;
  std::shared_ptr<platform::RecordingAppHandle> app_ =
      std::make_shared<platform::RecordingAppHandle>();
  Sender<SyncMessage> channel_ = runtime::Channel<SyncMessage>::create();
  SyncActor actor_{app_, channel_, {}, no_wait()};
  std::jthread loop_;
  fake::Target album_;
};

TEST_F(SyncActorTest, TreesAndMediaOfEveryFolderPairAreCached) {
  const auto a = fake_->add_folder(album_.id, MediaKind::photo, "A");
  const auto ab = fake_->add_folder(album_.id, MediaKind::photo, "B", a.id);
  const auto va = fake_->add_folder(album_.id, MediaKind::video, "A");
  const auto vab = fake_->add_folder(album_.id, MediaKind::video, "B", va.id);
  const auto vv = fake_->add_folder(album_.id, MediaKind::video, "V");
  for (const char* n : {"r1.jpg", "r2.jpg"}) {
    fake_->add_media(album_.id, MediaKind::photo, std::nullopt, FakeService::photo_item(n));
  }
  fake_->add_media(album_.id, MediaKind::video, std::nullopt, FakeService::video_item("r.mp4"));
  fake_->add_media(album_.id, MediaKind::photo, ab.id, FakeService::photo_item("ab.jpg"));
  fake_->add_media(album_.id, MediaKind::video, vv.id, FakeService::video_item("v.mp4"));
  // A local folder without remote ids gets no pair.
  ASSERT_EQ(repo::cache_missing_target_folders(album_.id, Strings{"local"}), 1u);

  start_loop();
  const SyncResult result = ask(album_);
  EXPECT_TRUE(result.success) << result.error.value_or("");
  // Folders of the two trees are matched by path: A and A/B exist in both and V only among the
  // videos, which makes 3 and not 5. The row "local" is not counted.
  EXPECT_EQ(result.folders_synced, 3u);
  // Pairs: root (2 + 1), A (0 + 0), A/B (1 + 0), V (the root photos again: 2, its video: 1).
  EXPECT_EQ(result.midias_synced, 7u);
  // A dash stands for NULL. Parent 0 means directly under the root, as for A, while V has no photo
  // folder and so neither a photo id nor a photo parent.
  EXPECT_EQ(rows("SELECT local_path || '|' || nome || '|' || IFNULL(remote_id_foto, '-') || '|' ||"
                 " IFNULL(remote_id_video, '-') || '|' || IFNULL(id_pai_foto, '-') || '|' || "
                 "IFNULL(id_pai_video, '-') FROM target_folders ORDER BY local_path"),
            (Strings{fmt::format("A|A|{}|{}|0|0", a.id, va.id),
                     fmt::format("A/B|B|{}|{}|{}|{}", ab.id, vab.id, a.id, va.id),
                     fmt::format("V|V|-|{}|-|0", vv.id), "local|local|-|-|0|0"}));
  // Seven items were counted but five rows remain: the root photos listed again for V fall on the
  // rows already stored under folder 0.
  EXPECT_EQ(rows("SELECT folder_id || ':' || file_name || ':' || media_type FROM target_midias "
                 "ORDER BY folder_id, file_name"),
            (Strings{"0:r.mp4:video", "0:r1.jpg:photo", "0:r2.jpg:photo",
                     fmt::format("{}:ab.jpg:photo", ab.id), fmt::format("{}:v.mp4:video", vv.id)}));

  const auto events = app_->events_named("monitoring-progress");
  // One event comes before any pair is done, then one for each of the four pairs: the root, A, A/B
  // and V.
  ASSERT_EQ(events.size(), 5u);
  // The raw string needs the x delimiter because the message itself contains a closing parenthesis
  // followed by a quote, which would end a plain one. Doubled braces are literal braces for fmt.
  EXPECT_EQ(events[0].payload.dump(),
            fmt::format(R"x({{"target_id":"{}","phase":"syncing","message":"Sincronizando )x"
                        R"x(mídias remotas (0/4 pastas)","folders_total":4,"folders_synced":0,)x"
                        R"x("midias_synced":0}})x",
                        album_.id));
  std::uint64_t stored = 0;
  for (std::size_t i = 1; i < events.size(); ++i) {
    const auto& p = events[i].payload;
    EXPECT_EQ(p["message"], fmt::format("Sincronizando mídias remotas ({}/4 pastas)", i));
    EXPECT_EQ(p["folders_synced"], i);
    EXPECT_EQ(p["folders_total"], 4);
    // The media count may stand still between two events, since a pair can be empty as A is; only
    // the final sum is fixed.
    EXPECT_GE(p["midias_synced"].get<std::uint64_t>(), stored);
    stored = p["midias_synced"].get<std::uint64_t>();
  }
  EXPECT_EQ(stored, 7u);

  // Again: the same rows and count, names kept, nothing new stored twice.
  exec("UPDATE target_folders SET nome = 'Meu nome' WHERE local_path = 'A/B'");
  const SyncResult again = ask(album_);
  EXPECT_EQ(again.folders_synced, 3u);
  EXPECT_EQ(again.midias_synced, 7u);
  EXPECT_EQ(one("SELECT nome FROM target_folders WHERE local_path = 'A/B'"), "Meu nome");
  EXPECT_EQ(one("SELECT CAST(COUNT(*) AS TEXT) FROM target_midias"), "5");
}

TEST_F(SyncActorTest, WhenTheMediaStepIsSkipped) {
  struct Case {
    const char* what;
    fake::TargetKind kind;
    bool verify;
    // Goes into target_metrics as total_fotos; with none, the target gets no metrics row at all.
    std::optional<int> stored_total;
    std::optional<std::string> skip_message;  // none: the media step runs
  };
  // The limit is inclusive: an album with 1000 photos still has its media listed and one with 1001
  // does not. The event with 50000 shows that the limit is for albums alone.
  const std::vector<Case> cases = {
      {"verification off", fake::TargetKind::album, false, std::nullopt,
       "Verificação de mídias remotas pulada"},
      {"an album at the limit", fake::TargetKind::album, true, 1000, std::nullopt},
      {"an album above it", fake::TargetKind::album, true, 1001,
       "Album com 1001 fotos; pulando sync remoto de midias"},
      {"an album without statistics", fake::TargetKind::album, true, std::nullopt, std::nullopt},
      {"an event is never skipped", fake::TargetKind::evento, true, 50000, std::nullopt},
  };
  for (const auto& c : cases) {
    // The app handle is shared by all cases, and the checks below read the first event as this
    // case's own.
    app_->clear();
    const auto t = add_target({.kind = c.kind, .title = std::string(c.what)});
    fake_->add_folder(t.id, MediaKind::photo, "P");
    fake_->add_media(t.id, MediaKind::photo, std::nullopt, FakeService::photo_item("x.jpg"));
    if (c.stored_total) {
      exec("INSERT INTO target_metrics (target_id, total_fotos) VALUES (?1, ?2)",
           {t.id, *c.stored_total});
    }
    auto synced = sync(t, c.verify);
    ASSERT_TRUE(synced.has_value()) << c.what << ": " << synced.error();
    // The folder P is counted in every case, so skipping the media step leaves the folder step in
    // place.
    EXPECT_EQ(synced->folders, 1u) << c.what;
    if (c.skip_message) {
      EXPECT_EQ(synced->midias, 0u) << c.what;
      EXPECT_EQ(listings(t), 0u) << c.what;
      ASSERT_EQ(app_->events().size(), 1u) << c.what;
      EXPECT_EQ(app_->events()[0].payload.dump(),
                fmt::format(R"({{"target_id":"{}","phase":"syncing","message":"{}",)"
                            R"("folders_total":0,"folders_synced":0,"midias_synced":0}})",
                            t.id, *c.skip_message))
          << c.what;
    } else {
      // The root pair lists x.jpg; the folder pair lists its own (none) and the root videos.
      EXPECT_EQ(synced->midias, 1u) << c.what;
      // Two pairs, each asking once for photos and once for videos, give 2 x 2 = 4 requests.
      EXPECT_EQ(listings(t), 4u) << c.what;
      EXPECT_EQ(progress_messages().front(), "Sincronizando mídias remotas (0/2 pastas)") << c.what;
    }
  }
}

TEST_F(SyncActorTest, AnUnreadablePhotoTotalKeepsTheMediaStep) {
  // Without the table the read of the total fails, which differs from finding no row: it leaves a
  // warning, and the sync then goes on as if under the limit.
  exec("DROP TABLE target_metrics");
  test::LogCapture logs;
  auto synced = sync(album_);
  ASSERT_TRUE(synced.has_value()) << synced.error();
  EXPECT_EQ(logs->matching("[SyncActor] - nao foi possivel ler total de fotos local; mantendo "
                           "deduplicacao remota")
                .size(),
            1u);
  // The album has no folders, so only the root pair is listed: one photo request and one video
  // request.
  EXPECT_EQ(listings(album_), 2u);
}

TEST_F(SyncActorTest, FailedTreesWriteNothingAndRunTheirReaction) {
  // An active monitoring gives the reactions something to change, so that a pause, or the lack of
  // one, can be seen in its status.
  exec("INSERT INTO monitorings (target_id, root_path, status) VALUES (?1, '/r', 'active')",
       {album_.id});
  fake_->add_folder(album_.id, MediaKind::photo, "P");
  fake_->add_folder(album_.id, MediaKind::video, "V");
  const std::string photo_tree = "GET /api/albuns/" + album_.id + "/fotos/pastas";
  const std::string video_tree = "GET /api/albuns/" + album_.id + "/videos/pastas";
  test::LogCapture logs;
  start_loop();

  // The photo tree's error wins over the video tree's.
  fake_->add_fault(fake::Fault(photo_tree).status(422, R"({"message":"inválido"})"));
  fake_->add_fault(fake::Fault(video_tree).status(403, R"({"message":"proibido"})"));
  SyncResult failed = ask(album_);
  EXPECT_FALSE(failed.success);
  EXPECT_TRUE(failed.error.value_or("").starts_with("HTTP 422 ")) << failed.error.value_or("");
  EXPECT_EQ(failed.folders_synced, 0u);

  // Unreadable trees: a repeated key, a text id.
  for (const char* body :
       {R"({"data": {"id": 1, "id": 2, "nome": "Fotos", "parents": [], "children": []}})",
        R"({"data": {"id": 1, "nome": "Fotos", "parents": [{"id": "7", "nome": "P",)"
        R"( "path": "P", "parent_id": 0}], "children": []}})"}) {
    // The fault stays until cleared, so a repeated read would meet the same body. It is cleared
    // after each turn so that it cannot hide the next body or the refused access further down.
    fake_->add_fault(fake::Fault(photo_tree).always().body(body));
    failed = ask(album_);
    EXPECT_FALSE(failed.success) << body;
    fake_->clear_faults();
  }
  // By the second body only the photo tree is at fault, yet the readable video tree's folder V is
  // not stored either: one bad tree keeps both out.
  EXPECT_EQ(one("SELECT CAST(COUNT(*) AS TEXT) FROM target_folders"), "0");
  EXPECT_EQ(listings(album_), 0u);
  EXPECT_EQ(one("SELECT status FROM monitorings"), "active") << "no reaction to plain failures";

  // Access refused: the monitoring is paused before the answer comes.
  fake_->set_access_denied(album_.id, true);
  failed = ask(album_);
  EXPECT_EQ(failed.error, "AccessDenied");
  EXPECT_EQ(one("SELECT status FROM monitorings"), "paused");

  // The target is gone by the time the trees are read: it is marked deleted before the answer.
  fake_->set_target_deleted(album_.id, true);
  // Access is still refused on this album, so the answer also shows that deletion prevails when
  // both hold.
  failed = ask(album_);
  EXPECT_EQ(failed.error, "TargetNotFound");
  EXPECT_EQ(one("SELECT CAST(deleted_at IS NOT NULL AS TEXT) FROM targets"), "1");
  EXPECT_EQ(one("SELECT CAST(COUNT(*) AS TEXT) FROM target_folders"), "0");
}

TEST_F(SyncActorTest, AnswersGoneOrAbsentAndDetachedRequests) {
  test::LogCapture logs;
  start_loop();
  // The receiver is destroyed before the request is sent, so the actor finds nobody to answer once
  // its sync is done.
  auto dropped = runtime::oneshot<SyncResult>();
  { auto gone = std::move(dropped.second); }
  channel_->send(
      StartSync{.target_id = album_.id, .target_type = "album", .reply = std::move(dropped.first)});
  channel_->send(StartSync{.target_id = album_.id, .target_type = "album"});
  // The id ".." is rejected as unfit for a URL, which makes this sync fail without a fault at the
  // service. With no reply to carry the error, it can be seen only in the log.
  channel_->send(StartSyncDetached{.target_id = "..", .target_type = "evento"});
  // Sent last as a marker: the loop takes messages in order, so once this one's log line appears
  // the three syncs before it have ended and their lines can be counted without further waiting.
  channel_->send(SyncCompleted{.target_id = album_.id});
  const std::string closed =
      "[SyncActor] - callback channel fechado (coordenador pode ter sido dropado)";
  ASSERT_TRUE(test::eventually(
      [&] { return !logs->matching("[Sync] Sincronização concluída").empty(); }, 10s));
  EXPECT_EQ(logs->matching(closed).size(), 1u) << "only the dropped receiver is warned about";
  // Both album syncs count as successes, the one whose receiver was gone included: a lost answer
  // does not turn the sync into a failure.
  EXPECT_EQ(logs->matching("[SyncActor] - sync concluída com sucesso").size(), 2u);
  const auto detached = logs->matching("[SyncActor] - deu erro na sync");
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_EQ(telemetry::value_text(detached[0].find("target_type")->value), "evento");
  EXPECT_EQ(telemetry::value_text(detached[0].find("error")->value),
            "Identificador inválido para URL: '..'");
  EXPECT_EQ(telemetry::value_text(detached[0].find("target")->value), "monitoring.sync");
}

TEST_F(SyncActorTest, ARequestThatThrowsDropsItsReplyAndTheLoopGoesOn) {
  SyncActorDeps deps = no_wait();
  // Called when a sync fails; throwing here lets an exception escape from the handling of the
  // request, before any reply has been sent.
  deps.on_sync_error = [](const std::string&, const std::string&) {
    throw std::runtime_error("reação falhou");
  };
  loop_ = std::jthread([this, deps] { SyncActor(app_, channel_, {}, deps).run(); });
  test::LogCapture logs;
  auto [reply, answer] = runtime::oneshot<SyncResult>();
  channel_->send(StartSync{.target_id = "..", .target_type = "album", .reply = std::move(reply)});
  // The unsent reply is destroyed as the exception unwinds, so the asker learns at once that no
  // answer will come, instead of waiting out the ten seconds.
  EXPECT_EQ(answer.recv_for(10s).error(), runtime::RecvError::Dropped);
  // The same loop thread serves this request, which shows that the exception ended one request and
  // not the loop.
  EXPECT_TRUE(ask(album_).success);
  const auto failed = logs->matching("[SyncActor] - deu erro na sync");
  // One line is for the failed sync and one for the exception from its reaction; the later carries
  // the exception's text.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(telemetry::value_text(failed[1].find("error")->value), "reação falhou");
}

}  // namespace
}  // namespace tovrel::actors::monitoring::sync_actor
