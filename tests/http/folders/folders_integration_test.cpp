/*
 * Runs the folder calls against a fake API service and a user database, and checks results,
 * retries, locking and what was really sent. A lookup reads the service's tree, using parent ids
 * from the local cache for deeper levels; a creation looks up first and posts only if nothing was
 * found; ensure_parent_folder_exists adds the missing parents and saves their ids as rows. The
 * tests queue faults before a call and judge it afterwards by the fake's request log, the recorded
 * waits and the log lines. The central rule is that one wanted folder never leads to two at the
 * service, even if replies are lost, late or concurrent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "actors/monitoring/folder_actor/remote_folders.hpp"
#include "database/repositories/folder_batch.hpp"
#include "database/repositories/targets.hpp"
#include "http/folders/create.hpp"
#include "http/folders/helpers.hpp"
#include "http/folders/read.hpp"
#include "support/eventually.hpp"
#include "support/fake_api.hpp"
#include "support/log_capture.hpp"
#include "support/token.hpp"
#include "support/user_db.hpp"

namespace tovrel::http::folders {
namespace {

using namespace std::chrono_literals;
using fake::MediaKind;
namespace repo = database::repositories;
// The cache is read and written on the folder actor's side; the web calls are this folder's.
using actors::monitoring::folder_actor::ensure_parent_folder_exists;

class FoldersTest : public test::UserDbTest {
 protected:
  void SetUp() override {
    test::UserDbTest::SetUp();
    // The album exists on both sides under one id: at the fake service, and in the local database,
    // where the folder rows are later saved under that id.
    album_ = fake_->add_target({.title = "Casamento"});
    ASSERT_TRUE(repo::ensure_target_exists(album_.id, "album", "Casamento", {}).has_value());
  }

  // The parent ids the lookups read, from the album's folder cache as the program reads them.
  CachedFolderId cached() const {
    return actors::monitoring::folder_actor::cached_folder_id(album_.id);
  }

  std::string tree_route(const char* media) const {
    return "GET /api/albuns/" + album_.id + "/" + media + "/pastas";
  }
  // The star at the end also matches creations whose path goes on with a parent id, as in
  // "/fotos/pastas/0".
  std::string post_route(const char* media) const {
    return "POST /api/albuns/" + album_.id + "/" + media + "/pastas*";
  }
  std::optional<repo::FolderRemoteIds> row(const std::string& path) {
    auto ids = repo::get_folder_ids_if_exists(album_.id, path);
    // EXPECT is used because gtest's ASSERT macros need a function returning void. A failed query
    // marks the test as failed and then reads as "no row", so the error is never dereferenced.
    EXPECT_TRUE(ids.has_value()) << ids.error();
    return ids ? *ids : std::nullopt;
  }

  test::FakeApi fake_;
  // Members are initialised in the order they are declared, and this one reads from fake_, so it
  // has to stay below it.
  test::ScopedToken token_{fake_->token()};
  test::RecordedWaits waits_;
  fake::Target album_;
};

TEST_F(FoldersTest, TreeReadsAndTheirFailures) {
  fake_->add_folder(album_.id, MediaKind::photo, "Cerimonia");
  auto photos = get_photo_folders_recursive(album_.id, "album");
  ASSERT_TRUE(photos.has_value()) << photos.error();
  ASSERT_EQ(photos->size(), 1u);
  EXPECT_EQ((*photos)[0].name, "Cerimonia");
  auto videos = get_video_folders_recursive(album_.id, "album");
  ASSERT_TRUE(videos.has_value()) << videos.error();
  EXPECT_TRUE(videos->empty());

  fake_->set_shapes({.tree_bare = true});
  EXPECT_EQ(get_photo_folders_recursive(album_.id, "album").value().size(), 1u);
  fake_->set_shapes({});

  test::LogCapture logs;
  EXPECT_EQ(get_photo_folders_recursive("77", "album"),
            std::unexpected(std::string("TargetNotFound")));
  EXPECT_EQ(
      logs->matching("[FoldersAPI] Target não encontrado (404 validado) ao buscar pastas").size(),
      1u);

  // The album still exists, and this plain 404 keeps its status text. Only the service's own
  // answer for an unknown album, as for id 77 above, becomes TargetNotFound.
  fake_->add_fault(fake::Fault(tree_route("fotos")).status(404, "Not Found"));
  EXPECT_EQ(get_photo_folders_recursive(album_.id, "album"),
            std::unexpected(std::string("HTTP 404 Not Found: Not Found")));

  fake_->set_access_denied(album_.id, true);
  EXPECT_EQ(get_video_folders_recursive(album_.id, "album"),
            std::unexpected(std::string("AccessDenied")));
  fake_->set_access_denied(album_.id, false);
  // Covers every call so far, so it has to stand before the 500 below, which does add waits.
  EXPECT_TRUE(waits_.waits().empty()) << "none of these is retried";

  // Four faults use up the first try and its three retries. The waits between them double: 1000,
  // 2000, then 4000 ms.
  fake_->add_fault(fake::Fault(tree_route("fotos")).times(4).status(500, "boom"));
  EXPECT_EQ(
      get_photo_folders_recursive(album_.id, "album"),
      std::unexpected(std::string(
          "Failed after 3 retries (get_photo_folders): HTTP 500 Internal Server Error: boom")));
  EXPECT_EQ(waits_.waits(), (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms}));
}

TEST_F(FoldersTest, ASlowTreeTimesOutAndIsRetried) {
  // The delay outlasts the client's time limit in this set-up. It hits one request only, so a
  // single recorded wait means that the second try got its answer.
  fake_->add_fault(fake::Fault(tree_route("fotos")).delay(1500ms));
  auto photos = get_photo_folders_recursive(album_.id, "album");
  ASSERT_TRUE(photos.has_value()) << photos.error();
  EXPECT_EQ(waits_.waits().size(), 1u);
}

TEST_F(FoldersTest, RootLookupFoldsAsciiOnly) {
  const auto casamento = fake_->add_folder(album_.id, MediaKind::photo, "Casamento");
  // Written as bytes: C3 89 is the capital É in UTF-8. The escape ends at "v" because that is not
  // a hex digit.
  const auto evora = fake_->add_folder(album_.id, MediaKind::photo, "\xC3\x89vora");
  fake_->add_folder(album_.id, MediaKind::photo, "Festa", casamento.id);

  EXPECT_EQ(
      check_folder_exists_in_api(album_.id, "album", "CASAMENTO", std::nullopt, "photo", cached()),
      casamento.id);
  // "foto" is accepted as another word for the photo kind.
  EXPECT_EQ(check_folder_exists_in_api(album_.id, "album", "\xC3\x89vora", std::nullopt, "foto",
                                       cached()),
            evora.id);
  // C3 A9 is the small é. Only ASCII letters are folded, so CASAMENTO finds Casamento above, but
  // this counts as a different name.
  EXPECT_EQ(check_folder_exists_in_api(album_.id, "album", "\xC3\xA9vora", std::nullopt, "photo",
                                       cached()),
            std::nullopt);
  EXPECT_EQ(
      check_folder_exists_in_api(album_.id, "album", "Festa", std::nullopt, "photo", cached()),
      std::nullopt)
      << "a folder below the root is not a root match";
  // Photo and video folders live in separate trees, so the photo folder of this name is no match
  // for a video lookup.
  EXPECT_EQ(
      check_folder_exists_in_api(album_.id, "album", "Casamento", std::nullopt, "video", cached()),
      std::nullopt);
}

TEST_F(FoldersTest, LookupFailuresAnswerNone) {
  test::LogCapture logs;
  // The fault has no end, so it outlasts the retries and the lookup really fails.
  fake_->add_fault(fake::Fault(tree_route("fotos")).always().status(500, "boom"));
  EXPECT_EQ(check_folder_exists_in_api(album_.id, "album", "A", std::nullopt, "photo", cached()),
            std::nullopt);
  EXPECT_EQ(check_folder_exists_in_api(album_.id, "album", "A", std::nullopt, "photos", cached()),
            std::nullopt);
  // A failed lookup answers nullopt just like a folder that is not there, so that a creation can
  // go on. The warning is the only place where the two differ, and its entries follow the order of
  // the calls: first the 500, then the unknown kind.
  const auto warnings =
      logs->matching("[FoldersAPI] Erro ao verificar pasta na API, continuando com criação");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(telemetry::value_text(warnings[0].find("error")->value),
            "Failed after 3 retries (find_folder_by_name): HTTP 500 Internal Server Error: boom");
  EXPECT_EQ(telemetry::value_text(warnings[1].find("error")->value),
            "media_type inválido: 'photos' (deve ser 'photo'/'foto' ou 'video')");
}

TEST_F(FoldersTest, LevelLookupNeedsTheParentOfItsOwnKindCached) {
  // Both trees have an "A" with a child that matches "Sub" in any case, so an answer taken from
  // the wrong tree would show up as a wrong id.
  const auto photo_parent = fake_->add_folder(album_.id, MediaKind::photo, "A");
  const auto video_parent = fake_->add_folder(album_.id, MediaKind::video, "A");
  fake_->add_folder(album_.id, MediaKind::photo, "sub", photo_parent.id);
  const auto video_sub = fake_->add_folder(album_.id, MediaKind::video, "Sub", video_parent.id);

  test::LogCapture logs;
  // With no parent id in the cache there is nothing to compare the tree against, so the lookup
  // gives up before it sends a request.
  EXPECT_EQ(check_folder_exists_in_api(album_.id, "album", "Sub", "A", "photo", cached()),
            std::nullopt);
  EXPECT_FALSE(
      logs->matching("[FoldersAPI] Nenhum parent_id encontrado no cache para verificar subpasta")
          .empty());
  EXPECT_TRUE(fake_->requests().empty());

  // After path and name come the photo id, left empty here, and the video id. From now on the
  // cache knows "A" for videos only.
  ASSERT_TRUE(repo::save_folder_to_cache(album_.id, "A", "A", std::nullopt, video_parent.id,
                                         std::nullopt, std::nullopt)
                  .has_value());
  EXPECT_EQ(check_folder_exists_in_api(album_.id, "album", "Sub", "A", "photo", cached()),
            std::nullopt)
      << "the photo tree's parent is not cached";
  EXPECT_EQ(check_folder_exists_in_api(album_.id, "album", "SUB", "A", "videos", cached()),
            video_sub.id);
  // The two lookups made since the row was saved read both trees, which gives 2 each; the first
  // lookup, without a cached parent, adds nothing.
  EXPECT_EQ(fake_->requests_matching(tree_route("fotos")).size(), 2u) << "both trees each time";
  EXPECT_EQ(fake_->requests_matching(tree_route("videos")).size(), 2u);

  // With only the video parent known, the photo folder is created, under the given parent.
  auto created = create_single_folder_for_media(photo_parent.id, album_.id, "album", "photo", "Sub",
                                                "A", cached());
  ASSERT_TRUE(created.has_value()) << created.error();
  const auto posts = fake_->requests_matching(post_route("fotos"));
  ASSERT_EQ(posts.size(), 1u);
  // The parent comes from the id passed in, although the cache holds no photo id for "A".
  EXPECT_EQ(posts[0].path,
            "/api/albuns/" + album_.id + "/fotos/pastas/" + std::to_string(photo_parent.id));
  // The body carries the name alone; the parent travels in the path.
  EXPECT_EQ(posts[0].body, R"({"nome":"Sub"})");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
}

TEST_F(FoldersTest, LevelLookupFailuresNamePhotoBeforeVideo) {
  // Both ids are cached, so a failure of either tree counts in the cases below.
  ASSERT_TRUE(repo::save_folder_to_cache(album_.id, "A", "A", 5, 6, std::nullopt, std::nullopt)
                  .has_value());
  struct Case {
    std::vector<fake::Fault> faults;
    std::string error;
  };
  std::vector<Case> cases;
  // The video fault comes first in the list, yet the photo error is the one expected: the report
  // follows a fixed order of kinds.
  cases.push_back({{fake::Fault(tree_route("videos")).status(500, "v"),
                    fake::Fault(tree_route("fotos")).status(503, "f")},
                   "HTTP 503 Service Unavailable: f"});
  cases.push_back(
      {{fake::Fault(tree_route("videos")).status(500, "v")}, "HTTP 500 Internal Server Error: v"});
  cases.push_back({{fake::Fault(tree_route("videos")).body("{}")}, "JSON parse error (video): "});
  // In a level lookup the subscription state is wrapped as a parse error of its kind, while a
  // plain tree read returns AccessDenied alone.
  cases.push_back({{fake::Fault(tree_route("fotos")).body(R"({"data": {"is_subscribed": 0}})")},
                   "JSON parse error (foto): AccessDenied"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A fault that the previous case left unused would otherwise fire in this one.
    fake_->clear_faults();
    for (auto& f : c.faults) fake_->add_fault(f);
    test::LogCapture logs;
    EXPECT_EQ(check_folder_exists_in_api(album_.id, "album", "B", "A", "photo", cached()),
              std::nullopt);
    const auto warnings =
        logs->matching("[FoldersAPI] Erro ao verificar pasta na API, continuando com criação");
    ASSERT_EQ(warnings.size(), 1u);
    // The texts start with the status itself, without "Failed after 3 retries". Each fault hits
    // once, so a second try would have succeeded and left no warning: this lookup does not retry.
    EXPECT_TRUE(telemetry::value_text(warnings[0].find("error")->value).starts_with(c.error))
        << telemetry::value_text(warnings[0].find("error")->value);
  }
}

TEST_F(FoldersTest, CreationReplyShapes) {
  using Created = fake::Shapes::Created;
  for (Created shape : {Created::object, Created::list, Created::bare}) {
    fake_->set_shapes({.folder_created = shape});
    // The name changes with the shape. With the same name again, the lookup before the POST would
    // find the folder of the previous round and nothing would be posted.
    const std::string name = "F" + std::to_string(static_cast<int>(shape));
    auto id = create_single_folder_for_media(std::nullopt, album_.id, "album", "video", name,
                                             std::nullopt, cached());
    ASSERT_TRUE(id.has_value()) << id.error();
    const auto folders = fake_->folders(album_.id, MediaKind::video);
    ASSERT_FALSE(folders.empty());
    // Compares with the newest folder at the service, so an id misread from any of the three reply
    // shapes would show.
    EXPECT_EQ(folders.back().id, *id);
    EXPECT_EQ(folders.back().nome, name);
  }
  EXPECT_EQ(fake_->requests_matching(post_route("videos")).size(), 3u);

  // A good status with no folder in the reply is retried like a server error, and the final text
  // keeps the parse error and the body.
  fake_->add_fault(fake::Fault(post_route("videos")).always().body(R"({"data": []})"));
  auto empty = create_single_folder_for_media(std::nullopt, album_.id, "album", "video", "G",
                                              std::nullopt, cached());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(),
            "Failed after 3 retries (create_folder): JSON parse error: missing field `id`. "
            "Resposta: {\"data\": []}");
}

TEST_F(FoldersTest, CreationFailures) {
  fake_->add_fault(fake::Fault(post_route("fotos")).status(404, "<html>Not Found</html>"));
  EXPECT_EQ(create_single_folder_for_media(std::nullopt, album_.id, "album", "photo", "A",
                                           std::nullopt, cached()),
            std::unexpected(std::string("HTTP 404 (Unverified): <html>Not Found</html>")));
  // One POST only: a 404 is permanent, even when it is not confirmed to be about the album.
  EXPECT_EQ(fake_->requests_matching(post_route("fotos")).size(), 1u);
  // A signed link in the reply never reaches the error text a row stores.
  fake_->add_fault(
      fake::Fault(post_route("fotos"))
          .status(
              404,
              R"({"message":"Pasta pai ausente","link":"https:\/\/s3.example\/a.jpg?expires=9&sig=abc"})"));
  // The body stays raw JSON, so the link still has its slashes written as "\/" and has to be
  // recognised in that form. The query after "?" is masked, while the path and the message stay
  // readable.
  EXPECT_EQ(
      create_single_folder_for_media(std::nullopt, album_.id, "album", "photo", "A", std::nullopt,
                                     cached()),
      std::unexpected(std::string(
          R"(HTTP 404 (Unverified): {"message":"Pasta pai ausente","link":"https:\/\/s3.example\/a.jpg?[REDACTED]"})")));

  fake_->add_fault(fake::Fault(post_route("fotos")).always().status(502, "gateway"));
  EXPECT_EQ(
      create_single_folder_for_media(0, album_.id, "album", "photo", "A", std::nullopt, cached()),
      std::unexpected(
          std::string("Failed after 3 retries (create_folder): HTTP 502 Bad Gateway: gateway")));
  // A parent id of 0 is sent as a real id and is not taken for "no parent".
  EXPECT_EQ(fake_->requests_matching(post_route("fotos")).back().path,
            "/api/albuns/" + album_.id + "/fotos/pastas/0");

  // The endless 502 has to go first, or it would hide the service's own 404 for the deleted album,
  // which is the one that gives TargetNotFound.
  fake_->clear_faults();
  fake_->set_target_deleted(album_.id, true);
  EXPECT_EQ(create_single_folder_for_media(std::nullopt, album_.id, "album", "photo", "A",
                                           std::nullopt, cached()),
            std::unexpected(std::string("TargetNotFound")));
}

TEST_F(FoldersTest, AnExistingFolderIsNotCreatedAgain) {
  const auto existing = fake_->add_folder(album_.id, MediaKind::photo, "Ensaio");
  test::LogCapture logs;
  // The name differs from the existing one only in case. The lookup made under the lock before the
  // POST treats them as the same folder and returns its id.
  EXPECT_EQ(create_single_folder_for_media(std::nullopt, album_.id, "album", "photo", "ensaio",
                                           std::nullopt, cached()),
            existing.id);
  EXPECT_TRUE(fake_->requests_matching(post_route("fotos")).empty());
  EXPECT_EQ(logs->matching("[FoldersAPI] Pasta já existe na API (verificado após lock)").size(),
            1u);
}

TEST_F(FoldersTest, ALostCreationReplyIsFollowedByAReadOfTheTreeNotASecondFolder) {
  struct Case {
    const char* name;
    fake::Fault fault;
  };
  // In all three cases the folder exists at the service but the client gets no usable answer: no
  // reply, a 503 after the work was done, or a reply cut after 4 bytes. Posting again would make a
  // second folder, so the retry has to read the tree first and take the id from there.
  const std::vector<Case> cases = {
      {"Reply lost", fake::Fault(post_route("fotos")).apply_then_fail()},
      {"Answered 503 after creating",
       fake::Fault(post_route("fotos")).apply_then_fail().status(503, "x")},
      {"Reply cut", fake::Fault(post_route("fotos")).cut_reply_after(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the earlier requests so that the POST count below belongs to this case alone.
    fake_->clear_log();
    fake_->add_fault(c.fault);
    auto id = create_single_folder_for_media(std::nullopt, album_.id, "album", "photo", c.name,
                                             std::nullopt, cached());
    std::vector<fake::Folder> named;
    for (const auto& f : fake_->folders(album_.id, MediaKind::photo)) {
      if (f.nome == c.name) named.push_back(f);
    }
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(id, named[0].id);
    EXPECT_EQ(fake_->requests_matching(post_route("fotos")).size(), 1u);
  }

  // A tree that cannot be read after the lost reply sends no second POST either.
  fake_->clear_log();
  fake_->add_fault(fake::Fault(post_route("fotos")).apply_then_fail());
  // The first tree read is the lookup before the POST and works; from the second on, every read
  // fails. The call cannot tell whether the folder exists, so it must end in an error.
  fake_->add_fault(fake::Fault(tree_route("fotos")).nth(2).always().status(503, "x"));
  EXPECT_FALSE(create_single_folder_for_media(std::nullopt, album_.id, "album", "photo", "Cego",
                                              std::nullopt, cached())
                   .has_value());
  EXPECT_EQ(fake_->requests_matching(post_route("fotos")).size(), 1u);
}

// The service holds the creation past the client's limit: the retry's first read of the tree
// comes before the held creation ends, which it does during the retry's waits.
TEST_F(FoldersTest, AHungCreationIsWaitedForNotCreatedTwice) {
  // The gate holds the POST inside the service, so the folder does not appear in the tree until
  // the gate is released.
  fake_->add_fault(fake::Fault(post_route("fotos")).gate("create"));
  // Collects every match instead of stopping at the first, so a duplicate would show up as a size
  // of 2.
  const auto held_folders = [&] {
    std::vector<fake::Folder> named;
    for (const auto& f : fake_->folders(album_.id, MediaKind::photo)) {
      if (f.nome == "Festa") named.push_back(f);
    }
    return named;
  };
  std::vector<std::chrono::milliseconds> waits;
  // Replaces the retry's wait and its number source for this test. The wait hook is where the held
  // creation is let go, and the constant 0 keeps the waits at the exact values checked at the end.
  http::ScopedRetryDeps deps{http::RetryDeps{
      [&](std::stop_token, std::chrono::milliseconds d) {
        waits.push_back(d);
        // Two tree reads mean the lookup before the POST and the first read of the retry. The
        // first wait, after the POST timed out, sees one read and does nothing; the second sees
        // two, releases the gate and stays until the folder is there, so the next read finds it.
        if (fake_->requests_matching(tree_route("fotos")).size() == 2) {
          fake_->release_gate("create");
          EXPECT_TRUE(test::eventually([&] { return !held_folders().empty(); }, 5s));
        }
        return true;
      },
      [](std::uint64_t) -> std::uint64_t { return 0; }}};

  auto id = create_single_folder_for_media(std::nullopt, album_.id, "album", "photo", "Festa",
                                           std::nullopt, cached());
  // Covers a run in which the hook never saw its second read, so that the held request does not
  // stay blocked.
  fake_->release_gate("create");
  // The held creation has ended at the service, whenever it did.
  ASSERT_TRUE(fake_->wait_for_requests(
      [](const std::vector<fake::RecordedRequest>& log) {
        // Every POST has to be answered before folders are counted, or one that finishes late
        // could add a second folder unseen.
        return std::ranges::all_of(log,
                                   [](const auto& r) { return r.method != "POST" || r.answered; });
      },
      5s));
  const auto named = held_folders();
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(id, named[0].id);
  EXPECT_EQ(fake_->requests_matching(post_route("fotos")).size(), 1u);
  // The first wait is the ordinary first step. The second is kHungCreationWait, used because a
  // creation that timed out may still be running at the service.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms, kHungCreationWait}));
}

TEST_F(FoldersTest, ConcurrentCreationsSendOnePost) {
  fake_->add_fault(fake::Fault(post_route("fotos")).gate("create"));
  const auto create = [&] {
    return create_single_folder_for_media(std::nullopt, album_.id, "album", "photo", "Festa",
                                          std::nullopt, cached());
  };
  // The async policy forces a real thread. A deferred call would not start before get(), and no
  // POST would arrive for the next line.
  auto first = std::async(std::launch::async, create);
  // Once this POST has arrived the first call surely holds the lock, so the second one, started
  // afterwards, cannot overtake it.
  ASSERT_TRUE(fake_->wait_for_requests(post_route("fotos"), 1, 5s));
  auto second = std::async(std::launch::async, create);
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(fake_->requests_matching(tree_route("fotos")).size(), 1u)
      << "the second lookup waits for the lock";

  fake_->release_gate("create");
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(b, a);
  EXPECT_EQ(fake_->requests_matching(post_route("fotos")).size(), 1u);
  const auto log = fake_->requests();
  // The three are the first call's lookup, its POST, and the second call's lookup, which finds the
  // new folder and so posts nothing.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[2].method, "GET");
  // The second lookup is answered after the POST, so it could not have read a tree that still
  // lacked the folder.
  EXPECT_LT(log[1].answer_seq, log[2].answer_seq);
}

TEST_F(FoldersTest, EnsureCreatesMissingParentsUnderItsOwnLock) {
  // Creating "A/B" first has to create "A", which happens while the outer call holds its own lock.
  // Running this on another thread lets the bounded wait below report a deadlock by name.
  auto nested = std::async(std::launch::async, [&] {
    return ensure_parent_folder_exists(album_.id, "album", "A/B", "photo");
  });
  ASSERT_EQ(nested.wait_for(20s), std::future_status::ready) << "re-entering its key deadlocked";
  const auto b = nested.get();
  ASSERT_TRUE(b.has_value()) << b.error();

  const auto folders = fake_->folders(album_.id, MediaKind::photo);
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].nome, "A");
  EXPECT_EQ(folders[1].nome, "B");
  EXPECT_EQ(folders[1].parent_id, folders[0].id);
  EXPECT_EQ(folders[1].id, *b);
  // Only photo folders were created, so the second id, the video one, stays empty in both rows.
  EXPECT_EQ(row("A"), (repo::FolderRemoteIds{folders[0].id, std::nullopt}));
  EXPECT_EQ(row("A/B"), (repo::FolderRemoteIds{folders[1].id, std::nullopt}));
  auto rows = repo::get_target_folders(album_.id);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  // The row of "A/B" also stores its parent's photo id, the one that "A" just received from the
  // service.
  EXPECT_EQ((*rows)[1].id_pai_foto, folders[0].id);

  fake_->clear_log();
  EXPECT_EQ(ensure_parent_folder_exists(album_.id, "album", "A/B", "photo"), b);
  EXPECT_TRUE(fake_->requests().empty()) << "a cached path sends nothing";
}

TEST_F(FoldersTest, AVideoOnlyRowGainsItsPhotoId) {
  const auto video = fake_->add_folder(album_.id, MediaKind::video, "Festa");
  // The path is already cached, but for videos only. A row alone is therefore not enough for a
  // photo request; the id of the wanted kind has to be there.
  ASSERT_TRUE(repo::save_folder_to_cache(album_.id, "Festa", "Festa", std::nullopt, video.id,
                                         std::nullopt, std::nullopt)
                  .has_value());
  auto photo = ensure_parent_folder_exists(album_.id, "album", "Festa", "photo");
  ASSERT_TRUE(photo.has_value()) << photo.error();
  // The new photo id joins the row and the video id stays. A save that overwrote the row with
  // empty values would lose the link to the video folder.
  EXPECT_EQ(row("Festa"), (repo::FolderRemoteIds{*photo, video.id}));
  EXPECT_EQ(fake_->folders(album_.id, MediaKind::photo).size(), 1u);
}

TEST_F(FoldersTest, AfterLogoutNothingIsSent) {
  const auto data = test::fresh_dir("data");
  // Points the data directory at an empty place, so that a token file of the user running the
  // tests cannot be picked up once the token is cleared.
  test::ScopedEnv xdg("XDG_DATA_HOME", data.string());
  token_.set(std::nullopt);
  // The missing token is treated as a failure worth retrying, yet each try stops before sending,
  // which the empty request log at the end confirms.
  EXPECT_EQ(get_photo_folders_recursive(album_.id, "album"),
            std::unexpected(std::string(
                "Failed after 3 retries (get_photo_folders): Arquivo de token não encontrado")));
  auto created = ensure_parent_folder_exists(album_.id, "album", "X", "video");
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().ends_with("Arquivo de token não encontrado")) << created.error();
  EXPECT_TRUE(fake_->requests().empty());
}

}  // namespace
}  // namespace tovrel::http::folders
