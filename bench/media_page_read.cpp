// A 500-item photo page of the remote listing read into cache records, next to parsing the same
// body alone; the record reading should cost at most half again the parse.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "http/targets/media_page.hpp"

namespace {

using namespace tovrel::http::targets;

// Measures reading a media page into photo records against a bare JSON parse of the identical
// text. The page is built in memory, with its items under data.data beside a meta block, and
// serialized once. Both benchmarks then borrow the same string, so their byte rates compare
// directly and the cost of building it stays outside the timed loops.
std::string make_page(int count) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    items.push_back({
        {"id", 100000 + i},
        {"nome", fmt::format("IMG_{:05}.jpg", i)},
        {"mini_url", fmt::format("https://cdn.example/mini/{}.jpg", i)},
        {"med_url", fmt::format("https://cdn.example/med/{}.jpg", i)},
        {"arquivo_url", fmt::format("https://cdn.example/file/{}.jpg", i)},
        {"preco", {{"default", 19.9}}},
        {"capa_album", i == 0},
        {"id_pasta", 55},
        {"created_at", "2024-05-01T12:00:00.000000Z"},
        {"updated_at", "2024-05-01T12:00:00.000000Z"},
        {"likes", 3},
    });
  }
  // per_page follows count, but last_page and total are fixed and fit only a count of 500: 2000 /
  // 500 = 4 pages. Change them together with the count.
  const nlohmann::json reply = {
      {"success", true},
      {"data",
       {{"data", items}, {"meta", {{"last_page", 4}, {"total", 2000}, {"per_page", count}}}}},
  };
  return reply.dump();
}

const std::string& page_body() {
  // Built on the first call and kept until exit, so the returned reference stays valid.
  static const std::string body = make_page(500);
  return body;
}

void BM_ParseBodyOnly(benchmark::State& state) {
  const std::string& body = page_body();
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseBodyOnly)->Unit(benchmark::kMicrosecond);

void BM_ReadPhotoRecords(benchmark::State& state) {
  const std::string& body = page_body();
  for (auto _ : state) {
    auto page = read_media_page(body);
    if (!page) {
      state.SkipWithError(page.error().c_str());
      break;
    }
    auto photos = photo_records(*page);
    // A reader that dropped records would look faster, so the count must match the 500 items asked
    // of make_page.
    if (photos.size() != 500) std::abort();
    benchmark::DoNotOptimize(photos);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadPhotoRecords)->Unit(benchmark::kMicrosecond);

}  // namespace
