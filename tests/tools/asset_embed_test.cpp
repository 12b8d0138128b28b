/*
 * Follows web files from a build output to the table that serves them. inline_scripts extracts
 * script bodies, bundle_files packs the files into one blob with offsets and hash sources, and a
 * context::AssetTable built from that bundle must give the same bytes back. The other tests cover
 * refused inputs and the C++ literals into which bytes are turned.
 */
#include <gtest/gtest.h>

#include "asset-embed/bundle.hpp"
#include "context/asset_table.hpp"
#include "context/csp.hpp"

namespace tovrel::tools::assets {
namespace {

TEST(AssetEmbed, InlineScriptsAreTheScriptElementsWithoutSource) {
  struct Case {
    std::string html;
    std::vector<std::string> scripts;
  };
  // Only a real src attribute, quoted or not and even on the next line, makes a script external;
  // "data-src" does not. The tag name ignores case but must match whole, so "scripts" and
  // "noscript" are passed over. An empty element yields one empty text, while an unclosed one
  // yields nothing.
  const Case cases[] = {
      {R"(<script type="module" crossorigin src="/assets/index-a.js"></script>)", {}},
      {R"(<script>window.a=1</script>)", {"window.a=1"}},
      {"<SCRIPT type=\"module\">\n import('/x.js')\n</SCRIPT>", {"\n import('/x.js')\n"}},
      {R"(<script data-src="x">one()</script><script src=x></script><script>two()</script>)",
       {"one()", "two()"}},
      {R"(<script
          src="/a.js"></script>)",
       {}},
      {R"(<scripts>no</scripts><noscript>no</noscript>)", {}},
      {R"(<script></script>)", {""}},
      {R"(<script>never closed)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
}

TEST(AssetEmbed, BundleHashesScriptsAndPageScriptsAndKeepsEveryByte) {
  std::vector<SourceFile> files = {
      {"/index.html", "<head><script>boot()</script><script src=/assets/a-1.js></script></head>"},
      {"/assets/a-1.js", "export const a = 1;"},
      {"/assets/b-2.mjs", "export const b = 2;"},
      {"/assets/a-1.js.map", "{\"version\":3}"},
      {"/assets/c-3.css", "a{color:red}"},
      {"/other.html", "<p>no script</p>"},
  };
  const auto bundle = bundle_files(files, BundleSettings{.quality = 5, .threads = 2});
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  // Only the .js and .mjs files are hashed here, in the order given; the source map and the
  // stylesheet are left out.
  EXPECT_EQ(bundle->script_sources,
            (std::vector<std::string>{context::sha256_source("export const a = 1;"),
                                      context::sha256_source("export const b = 2;")}));

  // The inner vectors of inline_sources hold views, so the bundle has to stay alive as long as the
  // table is used.
  std::vector<context::AssetEntry> entries;
  std::vector<std::vector<std::string_view>> inline_sources;
  for (const auto& f : bundle->files) {
    entries.push_back({f.key, f.offset, f.stored_size, f.size, f.mime});
    inline_sources.emplace_back(f.inline_script_sources.begin(), f.inline_script_sources.end());
  }
  std::vector<context::PageHashes> pages;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Only pages with inline scripts get an entry, which here means /index.html alone.
    if (!inline_sources[i].empty()) pages.push_back({entries[i].key, inline_sources[i]});
  }
  const std::vector<std::string_view> scripts(bundle->script_sources.begin(),
                                              bundle->script_sources.end());
  const context::AssetTable table("memory", entries, bundle->stamp, bundle->blob, scripts, pages);
  ASSERT_TRUE(table.validate().has_value()) << table.validate().error();
  // Entries carry a stored size and an original size, and read must return the original bytes
  // whichever form is stored.
  for (const auto& f : files) EXPECT_EQ(table.read(f.key), f.bytes) << f.key;

  const auto index_sources = table.hash_sources("/index.html");
  // Two script files plus the inline boot() make three, with the page's own hash last. /other.html
  // has no inline script and gets just the two shared ones.
  EXPECT_EQ(index_sources.size(), 3u);
  EXPECT_EQ(index_sources.back(), context::sha256_source("boot()"));
  EXPECT_EQ(table.hash_sources("/other.html").size(), 2u);
}

TEST(AssetEmbed, RefusesABuildOutputWithoutEntryPageOrWithTwoFilesOfOneKey) {
  EXPECT_FALSE(bundle_files({{"/app.html", "<p>"}}, {}).has_value());
  EXPECT_FALSE(bundle_files({{"/index.html", "a"}, {"/index.html", "b"}}, {}).has_value());
  EXPECT_FALSE(
      read_dist(std::filesystem::path(TOVREL_SOURCE_DIR) / "tests" / "fixtures").has_value());
}

TEST(AssetEmbed, LiteralsHoldExactlyTheirBytes) {
  // Bytes outside ASCII become octal escapes, so 0xC3 is written \303. Such an escape ends after
  // three digits, which keeps the "7" after \000 a separate character. The question mark is
  // escaped too, so no trigraph can form. The split input literal likewise keeps its zero byte
  // apart from the 7.
  const std::pair<std::string, std::string> cases[] = {
      {"/assets/index-D3nq8xK2.js", "\"/assets/index-D3nq8xK2.js\"sv"},
      {"a\"b\\c", "\"a\\\"b\\\\c\"sv"},
      {"caf\xc3\xa9 1", "\"caf\\303\\251 1\"sv"},
      {std::string("\0"
                   "7?",
                   3),
       "\"\\0007\\077\"sv"},
  };
  for (const auto& [bytes, literal] : cases) EXPECT_EQ(cpp_literal(bytes), literal);
}

}  // namespace
}  // namespace tovrel::tools::assets
