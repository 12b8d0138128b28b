#include <gtest/gtest.h>

#include "context/asset_server.hpp"
#include "context/csp.hpp"
#include "context/fixture_files.hpp"
#include "support/fixture_assets.hpp"

namespace tovrel::context {
namespace {

TEST(EmbeddedFixture, EveryFileRoundTripsByteForByte) {
  const auto& table = embedded_fixture().assets;
  ASSERT_TRUE(table.validate().has_value()) << table.validate().error();
  const auto files = test::fixture_files();
  ASSERT_EQ(table.entries().size(), files.size());
  for (const auto& [key, bytes] : files) {
    const AssetEntry* entry = table.find(key);
    ASSERT_NE(entry, nullptr) << key;
    EXPECT_EQ(entry->size, bytes.size()) << key;
    EXPECT_LT(entry->stored_size, entry->size + 16) << key;
    const auto read = table.read(*entry);
    ASSERT_TRUE(read.has_value()) << key;
    EXPECT_TRUE(*read == bytes) << key << " differs after decompression";
    EXPECT_EQ(entry->mime, asset_mime_type(key, bytes)) << key;
  }
}

TEST(EmbeddedFixture, RecordsOneHashSourcePerScriptAndNoneForOtherFiles) {
  const auto& table = embedded_fixture().assets;
  std::vector<std::string> expected;
  for (const auto& [key, bytes] : test::fixture_files()) {
    if (key.ends_with(".js")) expected.push_back(sha256_source(bytes));
  }
  ASSERT_EQ(expected.size(), 2u);
  const auto recorded = table.script_hash_sources();
  EXPECT_EQ(std::vector<std::string>(recorded.begin(), recorded.end()), expected);
  // The entry page has no inline script of its own.
  EXPECT_EQ(table.hash_sources(kEntryPageKey).size(), expected.size());
}

TEST(EmbeddedFixture, DefaultIconIs32By32Rgba) {
  const auto& icon = embedded_fixture().default_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.pixels.size(), 4096u);
  // The corner is transparent, the centre opaque.
  EXPECT_EQ(static_cast<unsigned char>(icon.pixels[3]), 0u);
  EXPECT_EQ(static_cast<unsigned char>(icon.pixels[(16 * 32 + 16) * 4 + 3]), 255u);
}

TEST(AssetTable, ValidateRefusesWhatABrokenBuildWouldEmbed) {
  const auto& good = embedded_fixture().assets;
  const std::vector<AssetEntry> entries(good.entries().begin(), good.entries().end());
  std::string blob(32, 's');
  for (const auto& e : entries) blob += good.stored(e);
  const std::string_view stamp(blob.data(), 32);

  std::vector<AssetEntry> outside = entries;
  outside.back().stored_size += 1;
  std::vector<AssetEntry> unsorted = entries;
  std::swap(unsorted[0], unsorted[1]);
  std::vector<AssetEntry> no_entry_page;
  for (const auto& e : entries) {
    if (e.key != kEntryPageKey) no_entry_page.push_back(e);
  }
  const std::string other_stamp(32, 'x');

  struct Case {
    const char* name;
    std::span<const AssetEntry> entries;
    std::string_view stamp;
    std::string_view error_part;
  };
  const Case cases[] = {
      {"index of another build", entries, other_stamp, "não corresponde"},
      {"stream past the blob", outside, stamp, "fora do blob"},
      {"keys out of order", unsorted, stamp, "fora de ordem"},
      {"no entry page", no_entry_page, stamp, "/index.html"},
  };
  EXPECT_TRUE(AssetTable("ok", entries, stamp, blob, {}, {}).validate().has_value());
  for (const auto& c : cases) {
    const auto result = AssetTable("broken", c.entries, c.stamp, blob, {}, {}).validate();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().find(c.error_part), std::string::npos)
        << c.name << ": " << result.error();
  }
}

TEST(AssetTable, CutStreamOrWrongSizeIsAnErrorNotGarbage) {
  const auto& good = embedded_fixture().assets;
  const AssetEntry* index = good.find(kEntryPageKey);
  ASSERT_NE(index, nullptr);
  std::string blob(32, 's');
  blob += std::string(good.stored(*index));
  const AssetEntry entries[] = {
      {kEntryPageKey, 0, index->stored_size - 1, index->size, "text/html"},
      {"/longer", 0, index->stored_size, index->size + 1, "text/html"}};
  const AssetTable table("corrupt", entries, std::string_view(blob.data(), 32), blob, {}, {});
  EXPECT_FALSE(table.read(entries[0]).has_value());
  EXPECT_FALSE(table.read(kEntryPageKey).has_value());
  EXPECT_FALSE(table.read(entries[1]).has_value());
}

}  // namespace
}  // namespace tovrel::context
