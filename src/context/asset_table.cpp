/*
 * Looks up and decompresses the embedded interface files. A key leads by binary search to an index
 * entry, whose offset and size select a brotli stream in the blob behind the stamp. The table owns
 * none of this memory. validate() checks what the other methods take for granted, so it belongs
 * before any lookup.
 */
#include "context/asset_table.hpp"

#include <algorithm>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace tovrel::context {

AssetTable::AssetTable(std::string_view label, std::span<const AssetEntry> entries,
                       std::string_view stamp, std::string_view blob,
                       std::span<const std::string_view> script_sources,
                       std::span<const PageHashes> pages)
    : label_(label),
      entries_(entries),
      stamp_(stamp),
      blob_(blob),
      scripts_(script_sources),
      pages_(pages) {}

const AssetEntry* AssetTable::find(std::string_view key) const {
  // The binary search needs entries sorted by key; in an unsorted table it could miss a file that
  // is there.
  const auto it =
      std::lower_bound(entries_.begin(), entries_.end(), key,
                       [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::string_view AssetTable::stored(const AssetEntry& entry) const {
  // Offsets count from the end of the stamp: with a 16-byte stamp, offset 100 is byte 116 of the
  // blob.
  return blob_.substr(stamp_.size() + entry.offset, entry.stored_size);
}

std::expected<std::string, std::string> AssetTable::read(const AssetEntry& entry) const {
  const std::string_view stream = stored(entry);
  // The buffer has exactly the size the index promises. A longer stream fails in the decoder, a
  // shorter one fails the comparison of decoded with entry.size.
  std::string out(entry.size, '\0');
  std::size_t decoded = out.size();
  const auto result =
      BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()),
                              &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) {
    return std::unexpected(fmt::format("fluxo brotli inválido para {}", entry.key));
  }
  return out;
}

std::optional<std::string> AssetTable::read(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  auto bytes = read(*entry);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::vector<std::string_view> AssetTable::hash_sources(std::string_view html_key) const {
  std::vector<std::string_view> out(scripts_.begin(), scripts_.end());
  for (const auto& page : pages_) {
    if (page.key == html_key) out.insert(out.end(), page.sources.begin(), page.sources.end());
  }
  return out;
}

std::expected<void, std::string> AssetTable::validate() const {
  if (blob_.substr(0, stamp_.size()) != stamp_) {
    return std::unexpected("o blob embutido não corresponde ao índice");
  }
  // Cannot wrap below zero, since a blob shorter than the stamp has already failed the comparison
  // above.
  const std::uint64_t body = blob_.size() - stamp_.size();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    if (e.key.empty() || e.key.front() != '/') {
      return std::unexpected(fmt::format("chave sem '/' inicial: {}", e.key));
    }
    if (i > 0 && !(entries_[i - 1].key < e.key)) {
      return std::unexpected(fmt::format("chaves fora de ordem ou repetidas: {}", e.key));
    }
    // Subtracting instead of adding avoids overflow. With a body of 100, offset 90 and size 20,
    // the test is 20 > 10 and the entry is refused.
    if (e.offset > body || e.stored_size > body - e.offset) {
      return std::unexpected(fmt::format("{} fora do blob", e.key));
    }
  }
  if (find(kEntryPageKey) == nullptr)
    return std::unexpected("a página de entrada /index.html falta");
  return {};
}

}  // namespace tovrel::context
