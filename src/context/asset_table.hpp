#pragma once
// The interface's files as the build embedded them: one brotli stream per file in a single blob,
// an index sorted by key, and the content-security hash sources of the scripts and pages.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::context {

struct AssetEntry {
  std::string_view key;       // "/index.html", "/assets/index-<hash>.js"
  std::uint64_t offset;       // of the stored stream in the blob
  std::uint64_t stored_size;  // bytes of the brotli stream
  std::uint64_t size;         // bytes of the file
  std::string_view mime;      // content type, decided when the build embedded the file
};

// The hash sources of the inline scripts of one HTML page.
struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> sources;
};

// 8-bit RGBA pixels, row by row.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string_view pixels;
};

class AssetTable {
 public:
  // `label` names the build output that was embedded. `stamp` is what the index expects at the
  // start of `blob`, so that an index paired with a blob of another build is noticed.
  AssetTable(std::string_view label, std::span<const AssetEntry> entries, std::string_view stamp,
             std::string_view blob, std::span<const std::string_view> script_sources,
             std::span<const PageHashes> pages);

  std::string_view label() const { return label_; }
  std::span<const AssetEntry> entries() const { return entries_; }
  // Exact key; none when the table has no such file.
  const AssetEntry* find(std::string_view key) const;
  // The stored brotli stream of an entry.
  std::string_view stored(const AssetEntry& entry) const;
  // The file's bytes, decompressed.
  std::expected<std::string, std::string> read(const AssetEntry& entry) const;
  std::optional<std::string> read(std::string_view key) const;

  // "'sha256-<base64>'" of every script, in key order.
  std::span<const std::string_view> script_hash_sources() const { return scripts_; }
  // The script sources followed by the page's own inline-script sources.
  std::vector<std::string_view> hash_sources(std::string_view html_key) const;

  // The stamp matches, keys are sorted, unique and start with "/", every stream lies inside the
  // blob and the entry page "/index.html" exists.
  std::expected<void, std::string> validate() const;

 private:
  std::string_view label_;
  std::span<const AssetEntry> entries_;
  std::string_view stamp_;
  std::string_view blob_;
  std::span<const std::string_view> scripts_;
  std::span<const PageHashes> pages_;
};

inline constexpr std::string_view kEntryPageKey = "/index.html";

// One build's embedded interface and the default window icon made from icons/32x32.png.
struct EmbeddedBuild {
  AssetTable assets;
  RgbaImage default_icon;
};

// The interface the program was built with (web-ui/dist, or the test fixture without it).
const EmbeddedBuild& embedded_app();

}  // namespace tovrel::context
