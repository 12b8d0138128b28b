// One remote folder of 20,000 photo names (100 pages of 200) listed from the loopback fake and
// stored in the media cache of a real database file, beside a baseline that GETs the same pages
// with a fresh libcurl handle each, parses them with plain nlohmann and stores the names with one
// batch insert. Target: at least 0.8x the baseline's names per second.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "actors/monitoring/sync_actor/media.hpp"
#include "database/connection.hpp"
#include "database/repositories/target_midias.hpp"
#include "database/schema.hpp"
#include "fake-service/fake_service.hpp"
#include "http/targets/folder_media.hpp"
#include "support/token.hpp"

namespace {

using namespace tovrel;

// Compares two ways of bringing a folder's names from a loopback service into target_midias: the
// program's own listing and store functions, and a hand-written curl loop. Both benchmarks share
// one Setup, built on first use, so they work on the same service, album, folder and database
// file. A round clears the cache with the timer paused, then lists, checks the number of names
// against kNames and stores them. A wrong count marks the benchmark as failed instead of giving a
// rate.
constexpr int kNames = 20'000;
// Must divide kNames exactly, because the baseline gets its page count by integer division: 20,000
// / 200 = 100 pages. With 20,100 names it would still ask for 100 pages and miss the last 100
// names.
constexpr int kPageSize = 200;

struct Setup {
  Setup() {
    fake = std::make_unique<fake::FakeService>();
    // Started before its address is exported below. NO_PROXY keeps libcurl from sending the
    // loopback requests through a proxy named in the environment.
    fake->start();
    ::setenv("TOVREL_API_URL", fake->api_url().c_str(), 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    album = fake->add_target({}).id;
    folder = fake->add_folder(album, fake::MediaKind::photo, "Festa").id;
    for (int i = 0; i < kNames; ++i) {
      fake->add_media(album, fake::MediaKind::photo, folder,
                      fake::FakeService::photo_item(fmt::format("IMG_{:05}.jpg", i)));
    }
    // Held as a member so that it outlives the constructor; a local would end before the first
    // listing.
    token = std::make_unique<test::ScopedToken>(fake->token());

    const auto dir = std::filesystem::path(TOVREL_TEST_WORK_DIR) / "bench" / "media_listing";
    // Rows left by an earlier run would otherwise still be in the database when the set-up inserts
    // its target.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = database::Pool::open(dir / std::string(database::DB_FILE_NAME));
    if (!opened) {
      fmt::print(stderr, "pool: {}\n", opened.error());
      std::abort();
    }
    pool = *opened;
    auto conn = pool->get();
    if (!conn || !database::create_all_tables(conn->get()) ||
        !conn->get().execute("INSERT INTO targets (id, type, name) VALUES (?1, 'album', 'B')",
                             {album})) {
      fmt::print(stderr, "schema set-up failed\n");
      std::abort();
    }
    // The baseline's batch insert takes no pool argument and relies on this one, while
    // persist_folder_midias is handed the pool directly.
    database::set_global_pool(pool);
  }

  // Each round stores into an empty cache.
  void clear_cache() const {
    auto conn = pool->get();
    if (!conn || !conn->get().execute("DELETE FROM target_midias")) std::abort();
  }

  std::unique_ptr<fake::FakeService> fake;
  std::unique_ptr<test::ScopedToken> token;
  database::PoolHandle pool;
  std::string album;
  std::int64_t folder = 0;
};

Setup& setup() {
  // Built on the first call and never deleted, so no destructor stops the service or closes the
  // pool while the process exits.
  static auto* s = new Setup();
  return *s;
}

// libcurl may deliver one body in several pieces, hence the append. Returning anything but size *
// count would make it fail the transfer.
std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A new handle for each call means no connection is reused, so every page pays for its own
// connect. The header list is only borrowed: libcurl does not copy it, and the caller frees it
// after the last request. A failed transfer ends the process.
std::string plain_get(const std::string& url, curl_slist* headers) {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  const CURLcode done = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (done != CURLE_OK) std::abort();
  return body;
}

void BM_ListAndStoreFolder(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    // Deleting up to 20,000 rows from the previous round stays out of the measured time.
    state.PauseTiming();
    s.clear_cache();
    state.ResumeTiming();
    auto names = http::targets::get_photos_from_folder("album", s.album, s.folder);
    if (!names || names->size() != kNames) {
      state.SkipWithError("listing failed");
      break;
    }
    // The names are moved away here, so their count has to be checked before this call.
    const auto stored = actors::monitoring::sync_actor::persist_folder_midias(
        s.pool, s.album, s.folder, std::move(*names), http::targets::MediaKind::Photo);
    if (stored != kNames) {
      state.SkipWithError("store failed");
      break;
    }
  }
  // Counts names, not rounds, so the two rates compare directly: 3 rounds give 60,000 items.
  state.SetItemsProcessed(state.iterations() * kNames);
}
BENCHMARK(BM_ListAndStoreFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_BaselineCurlNlohmannOneInsert(benchmark::State& state) {
  auto& s = setup();
  curl_slist* headers =
      curl_slist_append(nullptr, ("Authorization: Bearer " + s.fake->token()).c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  for (auto _ : state) {
    state.PauseTiming();
    s.clear_cache();
    state.ResumeTiming();
    std::vector<std::string> names;
    // Pages are numbered from 1, so the loop runs from 1 to 100 inclusive.
    for (int page = 1; page <= kNames / kPageSize; ++page) {
      const auto body =
          plain_get(fmt::format("{}/albuns/{}/fotos/listar/{}?page={}&perPage={}",
                                s.fake->api_url(), s.album, s.folder, page, kPageSize),
                    headers);
      const auto reply = nlohmann::json::parse(body);
      for (const auto& item : reply["data"]) names.push_back(item["nome"]);
    }
    if (names.size() != kNames ||
        !database::repositories::insert_target_midias_batch(s.album, std::move(names), s.folder)) {
      state.SkipWithError("baseline failed");
      break;
    }
  }
  // Reached after a break as well, so the list is freed on the failure path too.
  curl_slist_free_all(headers);
  state.SetItemsProcessed(state.iterations() * kNames);
}
BENCHMARK(BM_BaselineCurlNlohmannOneInsert)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

}  // namespace
