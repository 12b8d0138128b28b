/*
 * Reads machine ids from small files and checks that the first file with anything left after
 * trimming wins, and that a failure names the file and the reason. Also swaps the source behind
 * machine_id() and puts the old one back.
 */
#include "platform/machine_id.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "support/platform/slots.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::platform {
namespace {

TEST(MachineIdTest, FirstFileHoldingAnIdWins) {
  const auto dir = test::fresh_dir("ids");
  const auto write = [&](const char* name, const char* content) {
    std::ofstream(dir / name) << content;
    return dir / name;
  };
  const auto full = write("full", "0123abcd\n");
  const auto other = write("other", "  ffff  ");
  const auto blank = write("blank", " \n");
  const auto missing = dir / "missing";

  struct Case {
    std::vector<std::filesystem::path> files;
    std::expected<std::string, std::string> expected;
  };
  // A file holding only white space counts as no id: " \n" trims to nothing, so {blank, full} goes
  // on to "0123abcd".
  const std::vector<Case> cases = {
      {{full, other}, "0123abcd"},
      {{missing, other}, "ffff"},
      {{blank, full}, "0123abcd"},
      {{missing}, std::unexpected(missing.string() + ": No such file or directory (os error 2)")},
      {{blank}, std::unexpected(blank.string() + ": empty")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_machine_id(c.files), c.expected);
  }
}

TEST(MachineIdTest, SourceCanBeReplacedAndRestored) {
  const auto real = machine_id();
  auto previous =
      set_machine_id_source([] { return std::expected<std::string, std::string>("fixed"); });
  EXPECT_EQ(machine_id(), "fixed");
  // The replaced source outlasts this scope, so without this step later callers would still get
  // "fixed".
  set_machine_id_source(std::move(previous));
  EXPECT_EQ(machine_id(), real);
}

}  // namespace
}  // namespace tovrel::platform
