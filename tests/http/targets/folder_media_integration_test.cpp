/*
 * Tests the walk that reads a folder listing page by page and joins the media names, using a fake
 * HTTP service. Each test fills the folder, may set a reply shape or a fault, and then compares
 * both the names returned and the page numbers requested. The second check matters because the
 * stop rules differ: the reply's meta, a short page, the page cap or a page that keeps failing.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/targets/folder_media.hpp"
#include "support/fake_api.hpp"
#include "support/log_capture.hpp"
#include "support/token.hpp"

namespace tovrel::http::targets {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Gives each test an album with one empty photo folder.
class FolderMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    album_ = fake_->add_target({.title = "Casamento"});
    folder_ = fake_->add_folder(album_.id, fake::MediaKind::photo, "Cerimonia");
  }

  // `count` photos in the folder; the names of those the `nameless` test picks are left out.
  Names fill(int count, const std::function<bool(int)>& nameless = {}) {
    Names named;
    for (int i = 0; i < count; ++i) {
      const std::string name = fmt::format("IMG_{:03}.jpg", i);
      // The test for an empty function comes first because calling an empty std::function throws.
      if (nameless && nameless(i)) {
        fake_->add_media(album_.id, fake::MediaKind::photo, folder_.id, {{"id_pasta", folder_.id}});
      } else {
        fake_->add_media(album_.id, fake::MediaKind::photo, folder_.id,
                         fake::FakeService::photo_item(name));
        // Only named photos are returned, in the order added, which is also the order the listing
        // must keep. Numbering restarts at zero on each call, so a second fill repeats names.
        named.push_back(name);
      }
    }
    return named;
  }
  // Lists the page numbers in request order. Retries are included, so a page that failed and was
  // asked again appears more than once.
  Names pages_asked() {
    Names out;
    for (const auto& r : fake_->requests_matching("GET /api/albuns/*/fotos/listar/*")) {
      out.push_back(r.query_param("page").value_or("?"));
    }
    return out;
  }
  std::expected<Names, std::string> list(FolderListingSettings settings) const {
    return get_photos_from_folder("album", album_.id, folder_.id, settings);
  }

  test::FakeApi fake_;
  // Must stay below fake_: members are initialised in declaration order, and this one reads the
  // fake's token.
  test::ScopedToken token_{fake_->token()};
  test::RecordedWaits waits_;
  fake::Target album_;
  fake::Folder folder_;
};

// Nine photos in pages of three make page 3 full. By item count alone page 4 would be asked too;
// the meta prevents that.
TEST_F(FolderMediaTest, TheMetaLastPageEndsTheListingEvenOnAFullPage) {
  const Names names = fill(9);
  EXPECT_EQ(list({.page_size = 3}), names);
  EXPECT_EQ(pages_asked(), (Names{"1", "2", "3"}));
  EXPECT_EQ(fake_->requests().back().query, "page=3&perPage=3");
}

TEST_F(FolderMediaTest, WithoutMetaTheRawItemCountDecides) {
  fake_->set_shapes({.listing_no_meta = true});
  // Page 1 holds a nameless item: still a full page, so page 2 is asked; the short page 3 ends.
  const Names names = fill(7, [](int i) { return i == 1; });
  EXPECT_EQ(list({.page_size = 3}), names);
  EXPECT_EQ(pages_asked(), (Names{"1", "2", "3"}));

  // An exact multiple ends on the empty page after it.
  fake_->clear_log();
  fill(2);
  // Nine items are now stored and one has no name, hence eight names from three full pages.
  EXPECT_EQ(list({.page_size = 3})->size(), 8u);
  EXPECT_EQ(pages_asked(), (Names{"1", "2", "3", "4"}));
}

// The text total makes the whole meta unusable, so its last_page of 1 does not end the walk and
// the item count decides. The entries 7 and "x" yield no name but still count.
TEST_F(FolderMediaTest, AMetaWithATextTotalCountsAsNoMeta) {
  fake_->add_fault(fake::Fault("GET /api/albuns/*/fotos/listar/*")
                       .body(R"({"success": true, "data": {"data": [7, {"nome": "a.jpg"}, "x",)"
                             R"( {"nome_arquivo": "b.jpg"}], "meta": {"last_page": 1,)"
                             R"( "total": "4"}}})"));
  EXPECT_EQ(list({.page_size = 3}), (Names{"a.jpg", "b.jpg"}));
  EXPECT_EQ(pages_asked(), (Names{"1", "2"})) << "four raw items fill a page of three";
}

TEST_F(FolderMediaTest, APageThatStillFailsDiscardsTheWholeListing) {
  fill(15);
  // The fault covers requests four to seven: page 4 and its three retries. The nine names already
  // read are not returned as a partial list.
  fake_->add_fault(fake::Fault("GET /api/albuns/*/fotos/listar/*").nth(4).times(4).status(503));
  auto listed = list({.page_size = 3});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(),
            fmt::format("Failed after 3 retries (get_photos_from_folder): GET albuns/{}/fotos/"
                        "listar/{}?page=4&perPage=3: status 503 Service Unavailable",
                        album_.id, folder_.id));
  EXPECT_EQ(pages_asked(), (Names{"1", "2", "3", "4", "4", "4", "4"}));
  EXPECT_EQ(waits_.waits().size(), 3u);
}

// With a cap of 4 the walk stops after page 3, giving 9 of the 30 names. This is a success with a
// warning, not an error.
TEST_F(FolderMediaTest, ThePageCapIsNeverAskedAndKeepsTheNamesRead) {
  fake_->set_shapes({.listing_no_meta = true});
  const Names names = fill(30);
  test::LogCapture logs;
  EXPECT_EQ(list({.page_size = 3, .max_pages = 4}), Names(names.begin(), names.begin() + 9));
  EXPECT_EQ(pages_asked(), (Names{"1", "2", "3"}));
  const auto warned =
      logs->matching("[Targets] paginação atingiu o teto defensivo; lista pode estar truncada");
  ASSERT_EQ(warned.size(), 1u);
  // The logged value is the cap, not the three pages actually requested.
  EXPECT_EQ(telemetry::value_text(warned[0].find("pages")->value), "4");
  EXPECT_EQ(telemetry::value_text(warned[0].find("target_id")->value), album_.id);
}

// The first attempt is cut off at 200 ms and the retry answers without the delay, so exactly one
// wait is recorded.
TEST_F(FolderMediaTest, TheSettingsTimeOutEndsASlowAttempt) {
  const Names names = fill(2);
  // Slower than the listing's 200 ms, well within the client's own 1 s.
  fake_->add_fault(fake::Fault("GET /api/albuns/*/fotos/listar/*").delay(600ms));
  EXPECT_EQ(list({.page_size = 3, .timeout = 200ms}), names);
  EXPECT_EQ(waits_.waits().size(), 1u);
}

// Without a folder the path ends at "listar", and without settings the page size is 200.
TEST_F(FolderMediaTest, EventsAndTheRootUseTheirOwnPaths) {
  const auto event = fake_->add_target({.kind = fake::TargetKind::evento, .title = "Corrida"});
  fake_->add_media(event.id, fake::MediaKind::video, std::nullopt,
                   fake::FakeService::video_item("v.mp4"));
  EXPECT_EQ(get_videos_from_folder("evento", event.id, std::nullopt), (Names{"v.mp4"}));
  ASSERT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(fake_->requests()[0].path, "/api/events/" + event.id + "/videos/listar");
  EXPECT_EQ(fake_->requests()[0].query, "page=1&perPage=200");
  // "Evento" is not exactly "evento": the albums form, which the fake refuses for an event.
  EXPECT_FALSE(get_videos_from_folder("Evento", event.id, std::nullopt).has_value());
  EXPECT_EQ(fake_->requests()[1].path, "/api/albuns/" + event.id + "/videos/listar");
}

}  // namespace
}  // namespace tovrel::http::targets
