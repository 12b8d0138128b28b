// What the build knows about the embedded interface: ninja must rebuild the blob when a file of
// the build output changes, and reassemble the .incbin source when the blob changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "context/fixture_files.hpp"

namespace tovrel::context {
namespace {

std::string ninja_query(const std::string& target) {
  const std::string command = std::string("'") + TOVREL_NINJA + "' -C '" + TOVREL_BUILD_DIR +
                              "' -t query '" + target + "' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

bool built_with_ninja() { return std::string_view(TOVREL_NINJA).ends_with("ninja"); }

TEST(EmbeddedBuild, NinjaReassemblesTheIncbinSourceWhenTheBlobChanges) {
  if (!built_with_ninja()) GTEST_SKIP() << "not a Ninja build";
  for (const std::string name : {"app", "fixture"}) {
    const auto query =
        ninja_query("CMakeFiles/tovrel_" + name + ".dir/embedded/" + name + "/blob.S.o");
    EXPECT_NE(query.find("| embedded/" + name + "/blob.bin"), std::string::npos) << query;
    EXPECT_NE(query.find("| embedded/" + name + "/icon.rgba"), std::string::npos) << query;
  }
}

TEST(EmbeddedBuild, NinjaRebuildsTheBlobWhenAnyFileOfTheBuildOutputChanges) {
  if (!built_with_ninja()) GTEST_SKIP() << "not a Ninja build";
  const auto query = ninja_query("embedded/fixture/blob.bin");
  ASSERT_NE(query.find("input: CUSTOM_COMMAND"), std::string::npos) << query;
  const auto files = test::fixture_files();
  for (const auto& [key, bytes] : files) {
    EXPECT_NE(query.find(std::string(TOVREL_FIXTURE_DIST) + key), std::string::npos) << key << "\n"
                                                                                     << query;
  }
  EXPECT_NE(query.find("icons/32x32.png"), std::string::npos) << query;
  EXPECT_NE(query.find("tovrel-asset-embed"), std::string::npos) << query;
}

}  // namespace
}  // namespace tovrel::context
