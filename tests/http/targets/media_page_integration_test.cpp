/*
 * Tests the fetch of a single media page from a fake HTTP service: the request sent, the decoding
 * of the reply and the handling of failures. The fixture holds an album and an event so that both
 * URL forms can be requested. Faults queued on a listing route shape the replies, and the recorded
 * waits and request log show whether a failure was retried or returned at once. The last test
 * looks at the shared request beneath the page functions, which the folder walk also relies on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/targets/media_page.hpp"
#include "support/fake_api.hpp"
#include "support/token.hpp"

namespace tovrel::http::targets {
namespace {

using namespace std::chrono_literals;
using fake::MediaKind;

// The folder belongs to the event, so album tests list the root with std::nullopt.
class MediaPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    album_ = fake_->add_target({.title = "Casamento"});
    event_ = fake_->add_target({.kind = fake::TargetKind::evento, .title = "Maratona"});
    folder_ = fake_->add_folder(event_.id, MediaKind::photo, "Largada");
  }

  // Builds the pattern that ties a fault or a log query to one target. The trailing star also
  // admits a folder id after "listar".
  std::string listing_route(const fake::Target& t, const char* media) const {
    return std::string("GET /api/") + (t.kind == fake::TargetKind::evento ? "events/" : "albuns/") +
           t.id + "/" + media + "/listar*";
  }

  test::FakeApi fake_;
  // Depends on fake_ being declared above it, since its initialiser asks the fake for the token.
  test::ScopedToken token_{fake_->token()};
  test::RecordedWaits waits_;
  fake::Target album_;
  fake::Target event_;
  fake::Folder folder_;
};

TEST_F(MediaPageTest, PhotoPageOfAFolder) {
  fake_->set_shapes({.listing_enveloped = true});
  fake_->add_media(event_.id, MediaKind::photo, folder_.id, fake::FakeService::photo_item("a.jpg"));
  // This item cannot be decoded as a photo. It is skipped without failing the page, yet it still
  // counts in the total of 3, so the total may exceed the items returned.
  fake_->add_media(event_.id, MediaKind::photo, folder_.id, {{"id", "broken"}});
  fake_->add_media(event_.id, MediaKind::photo, folder_.id, fake::FakeService::photo_item("b.jpg"));

  auto page = get_photos_page(event_.id, "evento", folder_.id, 1, 50);
  ASSERT_TRUE(page.has_value()) << page.error();
  ASSERT_EQ(page->items.size(), 2u) << "the unreadable item is left out";
  EXPECT_EQ(page->items[0].nome, "a.jpg");
  EXPECT_EQ(page->items[0].preco_cents, 1250);
  EXPECT_EQ(page->items[0].id_pasta, folder_.id);
  EXPECT_EQ(page->items[1].nome, "b.jpg");
  EXPECT_EQ(page->total, 3);

  const auto log = fake_->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path,
            "/api/events/" + event_.id + "/fotos/listar/" + std::to_string(folder_.id));
  EXPECT_EQ(log[0].query, "page=1&perPage=50");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + fake_->token());
  EXPECT_EQ(log[0].header("Accept"), "application/json");
}

// With one video and one item per page, page 2 lies past the end. That is a success with no items,
// and the total stays 1.
TEST_F(MediaPageTest, BareVideoPageAndOneConnectionPerRequest) {
  fake_->add_media(album_.id, MediaKind::video, std::nullopt,
                   fake::FakeService::video_item("v.mp4"));
  for (int page_number : {1, 2}) {
    auto page = get_videos_page(album_.id, "album", std::nullopt, page_number, 1);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->total, 1);
    EXPECT_EQ(page->items.size(), page_number == 1 ? 1u : 0u);
  }
  auto first = fake_->requests();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].path, "/api/albuns/" + album_.id + "/videos/listar");
  EXPECT_NE(first[0].connection, first[1].connection) << "no connection is reused";
}

// A 404 is returned at once with its plain text, while a 500 is retried and its last error is
// wrapped with the retry count and operation name.
TEST_F(MediaPageTest, StatusFailures) {
  auto missing = get_photos_page("77", "album", std::nullopt, 1, 50);
  EXPECT_EQ(missing, std::unexpected(std::string(
                         "GET albuns/77/fotos/listar?page=1&perPage=50: status 404 Not Found")));
  EXPECT_TRUE(waits_.waits().empty()) << "a 404 is not retried";

  // The fault must hold for every attempt; a single one would let the first retry succeed.
  fake_->add_fault(fake::Fault(listing_route(album_, "fotos")).always().status(500, "boom"));
  auto failing = get_photos_page(album_.id, "album", std::nullopt, 1, 50);
  EXPECT_EQ(failing,
            std::unexpected("Failed after 3 retries (get_photos_page): GET albuns/" + album_.id +
                            "/fotos/listar?page=1&perPage=50: status 500 Internal "
                            "Server Error"));
  // The exact doubling shows that no jitter is added under RecordedWaits. Three waits go with the
  // four requests counted below.
  EXPECT_EQ(waits_.waits(), (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms}));
  EXPECT_EQ(fake_->requests_matching(listing_route(album_, "fotos")).size(), 4u);
}

// Each attempt uses up one fault in the order added, so the four attempts meet broken JSON, a
// missing data field, a wrong data type and a slow reply. Only the last failure appears in the
// final error, so the delay must stay last.
TEST_F(MediaPageTest, BrokenRepliesAndTimeOutsAreRetried) {
  const std::string route = listing_route(album_, "fotos");
  fake_->add_fault(fake::Fault(route).body(R"({"data": [)"));
  fake_->add_fault(fake::Fault(route).body(R"({"success": true})"));
  fake_->add_fault(fake::Fault(route).body(R"({"success": true, "data": [1]})"));
  fake_->add_fault(fake::Fault(route).delay(1500ms));
  auto page = get_photos_page(album_.id, "album", std::nullopt, 1, 50);
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().starts_with("Failed after 3 retries (get_photos_page): GET albuns/" +
                                       album_.id + "/fotos/listar?page=1&perPage=50: timed out"))
      << page.error();

  fake_->clear_faults();
  // A single broken reply is cured by the first retry, which shows that a parse failure counts as
  // transient.
  fake_->add_fault(fake::Fault(route).body(R"({"data": [)"));
  EXPECT_TRUE(get_photos_page(album_.id, "album", std::nullopt, 1, 50).has_value());
}

// Pins the message of each malformed reply, which the previous test cannot see because only its
// last error survives.
TEST_F(MediaPageTest, EachAttemptFailureText) {
  const std::string route = listing_route(album_, "fotos");
  struct Case {
    std::string body;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {R"({"data": [)", "Parse JSON: "},
      {R"({"success": true})", "Estrutura de resposta inválida: falta 'data'"},
      {R"({"success": true, "data": [1]})", "Estrutura de resposta inválida: falta 'data' array"},
  };
  for (const auto& c : cases) {
    // The previous row's fault never expires, so it has to be removed before the next body is set.
    fake_->clear_faults();
    fake_->add_fault(fake::Fault(route).always().body(c.body));
    auto page = get_photos_page(album_.id, "album", std::nullopt, 1, 50);
    ASSERT_FALSE(page.has_value()) << c.body;
    // Only the start is compared, because a parse error goes on with further detail.
    EXPECT_TRUE(
        page.error().starts_with("Failed after 3 retries (get_photos_page): " + c.error_start))
        << page.error();
  }
}

// Both failures occur before anything is sent, but they differ: a refused id returns at once,
// while a missing token goes through all the retries and comes back wrapped.
TEST_F(MediaPageTest, RefusedIdsAndLogoutSendNothing) {
  EXPECT_EQ(get_photos_page("..", "album", std::nullopt, 1, 50),
            std::unexpected(std::string("Identificador inválido para URL: '..'")));
  EXPECT_TRUE(waits_.waits().empty());

  const auto data = test::fresh_dir("data");
  // Points the data directory at an empty place, so that a token file stored on the machine
  // running the test cannot be found once the token is unset.
  test::ScopedEnv xdg("XDG_DATA_HOME", data.string());
  token_.set(std::nullopt);
  auto page = get_videos_page(album_.id, "album", std::nullopt, 1, 50);
  EXPECT_EQ(page,
            std::unexpected(std::string(
                "Failed after 3 retries (get_videos_page): Arquivo de token não encontrado")));
  EXPECT_TRUE(fake_->requests().empty());
}

// Keeps the raw items apart from the usable ones: the page holds two, but media_items returns one,
// because "arquivo" is not accepted as a name. The walk needs the raw count to tell whether a page
// was full.
TEST_F(MediaPageTest, SharedRequestCountsRawItemsForTheWalk) {
  fake_->add_media(album_.id, MediaKind::photo, std::nullopt, {{"nome_arquivo", "x.jpg"}});
  fake_->add_media(album_.id, MediaKind::photo, std::nullopt, {{"arquivo", "y.jpg"}});
  // The qualification is needed because the using-declaration above makes a plain MediaKind mean
  // the fake's type.
  auto page = fetch_media_page({album_.id, "album", targets::MediaKind::Photo, std::nullopt, 1, 10},
                               "get_photos_from_folder");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->items.size(), 2u);
  const auto names = media_items(*page);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].nome, "x.jpg");
  EXPECT_EQ(page->meta.total, 2);
}

}  // namespace
}  // namespace tovrel::http::targets
