#pragma once
// Turns the interface's build output into what the program embeds: one brotli stream per file
// in a blob, the index source that describes it, and the hash sources of scripts and pages.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::tools::assets {

struct BundledFile {
  std::string key;  // "/" + the path inside the build output
  std::string mime;
  std::uint64_t offset = 0;  // of the stream, after the stamp
  std::uint64_t stored_size = 0;
  std::uint64_t size = 0;
  bool script = false;
  std::vector<std::string> inline_script_sources;  // HTML pages only
};

struct Bundle {
  std::vector<BundledFile> files;  // sorted by key
  std::vector<std::string> script_sources;
  std::string stamp;  // SHA-256 of the streams, also the first bytes of the blob
  std::string blob;   // stamp + streams
  std::uint64_t total_size = 0;
};

struct BundleSettings {
  int quality = 11;
  unsigned threads = 4;
};

// One file given by key and bytes, for bundling in memory.
struct SourceFile {
  std::string key;
  std::string bytes;
};

// Every regular file below `dist`; fails without an entry page "index.html" at its top.
std::expected<std::vector<SourceFile>, std::string> read_dist(const std::filesystem::path& dist);
std::expected<Bundle, std::string> bundle_files(std::vector<SourceFile> files,
                                                const BundleSettings& settings);

// The text of every <script> element without a src attribute, in page order.
std::vector<std::string> inline_scripts(std::string_view html);

struct IndexNames {
  std::string symbol;    // prefix of the assembler symbols of the blob and the icon
  std::string function;  // name of the EmbeddedBuild accessor
  std::string label;     // which build output was embedded
};

// The C++ source of the index, for the blob and icon assembled from the `.incbin` source.
std::string index_source(const Bundle& bundle, const IndexNames& names, std::uint32_t icon_side);

// A C++ string literal holding exactly these bytes.
std::string cpp_literal(std::string_view bytes);

}  // namespace tovrel::tools::assets
