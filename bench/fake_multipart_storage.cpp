// A 1 GiB multipart upload (21 parts of at most 50 MiB) into the fake's directory storage; the
// peak resident size shows that no more than about one part is held in memory at a time.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fake-service/fake_service.hpp"

namespace {

using json = nlohmann::json;

// Drives a complete multipart upload over HTTP against a FakeService that stores to a directory:
// create the upload, then sign and PUT each part, then complete it with the collected ETags. The
// key and upload id from the first response are needed by the later sign and complete requests.
// Afterwards it records the process's peak memory, stops the service and removes the directory.
void BM_MultipartGibIntoDirectory(benchmark::State& state) {
  const auto dir = std::filesystem::path(TOVREL_TEST_WORK_DIR) / "bench-fake-multipart";
  std::filesystem::remove_all(dir);
  tovrel::fake::FakeService fake(
      {.storage = tovrel::fake::StorageMode::directory, .storage_dir = dir});
  fake.start();
  const auto target = fake.add_target({});
  httplib::Client c("127.0.0.1", fake.port());
  c.set_keep_alive(true);
  const httplib::Headers auth = {{"Authorization", "Bearer " + fake.token()}};
  constexpr std::size_t kTotal = std::size_t{1} << 30;
  constexpr std::size_t kPart = 50 * 1024 * 1024;
  // One buffer serves every part, so the client's share of the peak stays at 50 MiB however many
  // parts are sent.
  const std::string part(kPart, 'p');
  for (auto _ : state) {
    // The auto copies the data object out of the temporary parse result, so it stays valid for the
    // later requests.
    auto created = json::parse(
        c.Post("/api/uploads/create-multipart", auth,
               json({{"album", target.id}, {"arquivo", "big.mp4"}, {"tipo", "video/mp4"}}).dump(),
               "application/json")
            ->body)["data"];
    json parts = json::array();
    int number = 1;
    for (std::size_t sent = 0; sent < kTotal; sent += kPart, ++number) {
      // Twenty full parts make 1,000 MiB, so part 21 carries the remaining 24 MiB.
      const auto size = std::min(kPart, kTotal - sent);
      const auto url = json::parse(c.Post("/api/uploads/sign-part", auth,
                                          json({{"key", created["key"]},
                                                {"partNumber", number},
                                                {"uploadId", created["uploadId"]}})
                                              .dump(),
                                          "application/json")
                                       ->body)["data"]["url"]
                           .get<std::string>();
      // The signed URL is absolute, but the client is already bound to the host, so the base URL
      // is cut off to leave the path and query.
      auto res = c.Put(url.substr(fake.base_url().size()).c_str(), part.data(), size,
                       "application/octet-stream");
      const auto etag = res->get_header_value("ETag");
      parts.push_back(
          {{"ETag", etag}, {"PartNumber", number}, {"content-length", "0"}, {"etag", etag}});
    }
    c.Post(
        "/api/uploads/complete-multipart", auth,
        json({{"key", created["key"]}, {"parts", parts}, {"uploadId", created["uploadId"]}}).dump(),
        "application/json");
  }
  // ru_maxrss is a high-water mark for the whole process and does not fall when memory is freed.
  // Linux reports it in KiB, hence the division by 1,024.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Includes the client's own 50 MiB part buffer.
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  fake.stop();
  std::filesystem::remove_all(dir);
}
// A single iteration keeps the run to one 1 GiB upload.
BENCHMARK(BM_MultipartGibIntoDirectory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
