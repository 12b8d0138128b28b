// normalize_dynamic on a typical upload error text (the rules run for every report).
#include <benchmark/benchmark.h>

#include <string>

#include "observability/dedupe.hpp"

namespace {

// Times the text normalizer alone on one long error message, then the identity of a whole report
// whose single exception carries that message. The text mixes many kinds of changing detail, among
// them a UUID, a URL with a query, sizes, durations, JSON and XML, so one call meets them all.
const std::string kUploadError =
    "[Worker] - Upload falhou file_name=IMG 4521 casamento.jpg folder_id=Some(88123) "
    "upload_id=5f1c2a9e-7b3d-4c1e-9a2f-1d2e3f4a5b6c url=https://bucket.s3.amazonaws.com/u/1/"
    "IMG_4521.jpg?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Date=20250301T120000Z parte 3 de 12 "
    "após 30s: 12.5 MB enviados em 4,2 segundos; resposta {\"erro\":{\"codigo\":500},\"ok\":false} "
    "<?xml version=\"1.0\"?><Error><RequestId>4442587FB7D0A2F9</RequestId></Error>";

void BM_NormalizeUploadError(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(tovrel::observability::normalize_dynamic(kUploadError));
}
BENCHMARK(BM_NormalizeUploadError);

void BM_ReportIdentity(benchmark::State& state) {
  // Filled once before the loop, so copying the strings is not part of the timing.
  tovrel::observability::ReportEvent event;
  event.logger = "upload.worker";
  event.exceptions.push_back({"Worker", kUploadError});
  for (auto _ : state) benchmark::DoNotOptimize(tovrel::observability::report_identity(event));
}
BENCHMARK(BM_ReportIdentity);

}  // namespace
