// Serving the embedded interface: one request for the entry page and one for the largest
// script, from an interface build the size of the real one (about 6.4 MB in 119 files, a 740 KB
// entry module), next to plain brotli decoding and a copy of the same bytes. The setup reports
// what the embedder stores per MiB of files, which is what the executable grows by, and writes
// the synthetic build output under test-work so that it can be embedded for a size check. The
// program's own table is served too, through the blob the executable carries.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "asset-embed/bundle.hpp"
#include "context/app_config.hpp"
#include "context/asset_server.hpp"
#include "context/asset_table.hpp"

namespace {

using namespace tovrel;
using tools::assets::SourceFile;

constexpr const char* kEntryModule = "/assets/index-Bq3xR7mZ.js";

// Text shaped like minified module code: statements drawn from a pool, as bundled modules repeat
// their idioms, with a fresh name or number now and then.
std::string pseudo_code(std::mt19937& rng, std::size_t bytes) {
  static const std::vector<std::string> words = {
      "function",      "return", "const",    "let",       "if",      "else",     "for",
      "new",           "this",   "null",     "true",      "false",   "await",    "async",
      "import",        "export", "class",    "extends",   "typeof",  "useState", "useEffect",
      "createElement", "props",  "children", "className", "onClick", "invoke",   "listen",
      "target",        "upload", "queue",    "status",    "pending", "failed",   "album",
      "evento",        "length", "map",      "filter",    "reduce",  "Promise",  "then",
      "catch",         "JSON",   "stringify"};
  static const char* punct[] = {"(",  ")",  "{",  "}", ";", ",", ".", "=",
                                "=>", "&&", "||", "?", ":", "[", "]"};
  static const std::vector<std::string> pool = [] {
    std::mt19937 g(7);
    std::uniform_int_distribution<std::size_t> word(0, words.size() - 1);
    std::uniform_int_distribution<int> pick(0, 14);
    std::vector<std::string> p;
    for (int i = 0; i < 3000; ++i) {
      std::string statement;
      const int tokens = 4 + static_cast<int>(g() % 14);
      for (int t = 0; t < tokens; ++t) statement += g() % 2 ? words[word(g)] : punct[pick(g)];
      p.push_back(statement + ";");
    }
    return p;
  }();
  std::uniform_int_distribution<std::size_t> statement(0, pool.size() - 1);
  std::string out;
  out.reserve(bytes + 64);
  while (out.size() < bytes) {
    out += pool[statement(rng)];
    if (rng() % 3 == 0)
      out += fmt::format("var {}{}={};", static_cast<char>('a' + rng() % 26), rng() % 100,
                         rng() % 10000);
  }
  out.resize(bytes);
  return out;
}

std::string source_map(std::mt19937& rng, std::size_t bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string mappings;
  std::uniform_int_distribution<int> c(0, 63);
  // Mappings repeat short segments ("AAAA", "CAAC", ...) more than they vary.
  std::vector<std::string> segments;
  for (int i = 0; i < 40; ++i) {
    std::string seg;
    for (int k = 0; k < 4; ++k) seg += alphabet[c(rng) % 12];
    segments.push_back(seg);
  }
  while (mappings.size() < bytes / 4)
    mappings += segments[rng() % segments.size()] + (rng() % 5 ? "," : ";");
  return fmt::format(
      R"({{"version":3,"sources":["../src/x.tsx"],"sourcesContent":["{}"],"mappings":"{}"}})",
      pseudo_code(rng, bytes - mappings.size() - 80), mappings);
}

std::vector<SourceFile> synthetic_dist() {
  std::mt19937 rng(47);
  std::vector<SourceFile> files;
  files.push_back(
      {"/index.html",
       fmt::format(
           "<!doctype html>\n<html lang=\"pt-BR\">\n  <head>\n    <meta charset=\"UTF-8\" />\n"
           "    <title>Tovrel Uploader</title>\n    <script type=\"module\" crossorigin "
           "src=\"{}\"></script>\n  </head>\n  <body>\n    <div id=\"root\"></div>\n  "
           "</body>\n</html>\n",
           kEntryModule)});
  files.push_back({kEntryModule, pseudo_code(rng, 739640)});
  files.push_back({"/assets/index-Bq3xR7mZ.js.map", source_map(rng, 2800000)});
  // 57 more modules and their maps: 553 KB of code, 2.1 MB of maps.
  for (int i = 0; i < 57; ++i) {
    const std::size_t size = 2000 + static_cast<std::size_t>(i) * 320;
    files.push_back({fmt::format("/assets/chunk{:02}-a1b2c3d4.js", i), pseudo_code(rng, size)});
    files.push_back(
        {fmt::format("/assets/chunk{:02}-a1b2c3d4.js.map", i), source_map(rng, size * 4)});
  }
  files.push_back({"/assets/index-C7mW2qLx.css", pseudo_code(rng, 63749)});
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::uniform_int_distribution<int> byte(0, 255);
  while (png.size() < 158828) png += static_cast<char>(byte(rng));
  files.push_back({"/logo-tovrel.png", png});
  return files;
}

struct Served {
  std::vector<SourceFile> files;
  tools::assets::Bundle bundle;
  std::vector<context::AssetEntry> entries;
  std::vector<std::string_view> scripts;
  std::unique_ptr<context::AssetTable> table;
  std::unique_ptr<context::AssetServer> server;
};

const Served& served() {
  static const Served s = [] {
    Served out;
    out.files = synthetic_dist();
    const auto start = std::chrono::steady_clock::now();
    auto bundle = tools::assets::bundle_files(out.files, {});
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!bundle) {
      std::fprintf(stderr, "bundle failed: %s\n", bundle.error().c_str());
      std::abort();
    }
    out.bundle = std::move(*bundle);
    for (const auto& f : out.bundle.files)
      out.entries.push_back({f.key, f.offset, f.stored_size, f.size, f.mime});
    out.scripts.assign(out.bundle.script_sources.begin(), out.bundle.script_sources.end());
    out.table = std::make_unique<context::AssetTable>("synthetic", out.entries, out.bundle.stamp,
                                                      out.bundle.blob, out.scripts,
                                                      std::span<const context::PageHashes>());
    out.server = std::make_unique<context::AssetServer>(
        *out.table, context::app_config(), [] { return std::string("http://127.0.0.1:8080/api"); });
    const double raw_mib = static_cast<double>(out.bundle.total_size) / (1 << 20);
    std::fprintf(
        stderr,
        "synthetic interface: %zu files, %.2f MiB; stored %zu bytes (%.0f KiB per MiB of files); "
        "embedded in %.1f s\n",
        out.files.size(), raw_mib, out.bundle.blob.size(),
        out.bundle.blob.size() / 1024.0 / raw_mib, seconds);
    const auto dir = std::filesystem::path(TOVREL_TEST_WORK_DIR) / "bench-asset-serve" / "dist";
    for (const auto& f : out.files) {
      const auto path = dir / f.key.substr(1);
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary)
          .write(f.bytes.data(), static_cast<std::streamsize>(f.bytes.size()));
    }
    std::fprintf(stderr, "written to %s\n", dir.c_str());
    return out;
  }();
  return s;
}

const SourceFile& largest_script() {
  const auto& files = served().files;
  return *std::find_if(files.begin(), files.end(),
                       [](const SourceFile& f) { return f.key == kEntryModule; });
}

void BM_ServeEntryPage(benchmark::State& state) {
  const auto& server = *served().server;
  for (auto _ : state) {
    auto r = server.serve("/albums?tab=1");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ServeEntryPage)->Unit(benchmark::kMillisecond);

void BM_ServeLargestScript(benchmark::State& state) {
  const auto& server = *served().server;
  for (auto _ : state) {
    auto r = server.serve(kEntryModule);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * largest_script().bytes.size()));
}
BENCHMARK(BM_ServeLargestScript)->Unit(benchmark::kMillisecond);

void BM_ServeLargestScriptPassThrough(benchmark::State& state) {
  const auto& server = *served().server;
  for (auto _ : state) {
    auto r = server.serve(kEntryModule, context::ServeOptions{.brotli_passthrough = true});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ServeLargestScriptPassThrough)->Unit(benchmark::kMillisecond);

// The program's own table (web-ui/dist, or the fixture without it), read through the blob the
// executable carries: the largest script it holds.
void BM_ServeEmbeddedLargestScript(benchmark::State& state) {
  const auto& table = context::embedded_app().assets;
  const context::AssetEntry* largest = nullptr;
  for (const auto& e : table.entries()) {
    if (e.mime == "text/javascript" && (largest == nullptr || e.size > largest->size)) largest = &e;
  }
  if (largest == nullptr) {
    state.SkipWithError("no script embedded");
    return;
  }
  const context::AssetServer server(table, context::app_config());
  const std::string key(largest->key);
  for (auto _ : state) {
    auto r = server.serve(key);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(fmt::format("{} ({} bytes) from {}", key, largest->size, table.label()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largest->size));
}
BENCHMARK(BM_ServeEmbeddedLargestScript)->Unit(benchmark::kMillisecond);

// Baseline: brotli alone, decoding the same stream into a buffer of the known size.
void BM_BrotliDecodeLargestScript(benchmark::State& state) {
  const auto& s = served();
  const auto* entry = s.table->find(kEntryModule);
  const std::string_view stream = s.table->stored(*entry);
  for (auto _ : state) {
    std::string out(entry->size, '\0');
    std::size_t size = out.size();
    BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()),
                            &size, reinterpret_cast<std::uint8_t*>(out.data()));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * entry->size));
}
BENCHMARK(BM_BrotliDecodeLargestScript)->Unit(benchmark::kMillisecond);

// Floor: copying the uncompressed bytes, as a table of plain files would.
void BM_CopyLargestScript(benchmark::State& state) {
  const std::string& bytes = largest_script().bytes;
  for (auto _ : state) {
    std::string out(bytes);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CopyLargestScript)->Unit(benchmark::kMillisecond);

}  // namespace
