/*
 * Calls the file functions directly, without the command layer, on real files in a fresh folder
 * for each test. System call failures that are hard to cause on a real disk come from an
 * ErroringFileSystem passed as the last argument. The opener tests put a recording opener in
 * place, so the URL that would go to the desktop can be compared and a failure to open can be set
 * up. Expected system texts are built with os_error_text, so a test fixes the prefix and the error
 * code, not the system's wording.
 */
#include "interface/files/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/opener.hpp"
#include "shared/text.hpp"
#include "support/file_modes.hpp"
#include "support/log_capture.hpp"
#include "support/platform/erroring_filesystem.hpp"
#include "support/scoped_opener.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::interface::files {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;

using test::ScopedOpener;

// Byte i of the test file.
std::uint8_t byte_at(std::uint64_t i) {
  // The division makes distant blocks differ. At 2 MiB, i * 7 is a multiple of 256 and i / 251 is
  // 8355, so the byte is 8355 & 0xFF = 163, while byte 0 is 0. A chunk read from the wrong offset
  // therefore fails the comparison.
  return static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
}

// Five MiB gives two full chunks of 2 MiB and a last one of 1 MiB, so both the cap and the end of
// the file can cut a read.
fs::path five_mib_file(const fs::path& dir) {
  const auto path = dir / "clip.mp4";
  std::string bytes(5 * kMiB, '\0');
  for (std::uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(byte_at(i));
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(ReadFileChunk, OneReadOfAtMostTwoMebibytes) {
  const auto dir = test::fresh_dir("chunks");
  const auto file = five_mib_file(dir);
  fs::create_symlink(file, dir / "link.mp4");
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string path;
    std::uint64_t start, length, expected;
  };
  // The expected size is the smallest of the length asked, 2 MiB and what is left after start, or
  // 0 from the end onwards. At 4 MiB with 5 MiB asked, 1 MiB is left, so 1 MiB comes back. With
  // start 1 and the largest length the sum wraps to 0, and the answer must still be 2 MiB.
  const std::vector<Case> cases = {
      {file.string(), 0, 5 * kMiB, 2 * kMiB},
      {file.string(), 2 * kMiB, 5 * kMiB, 2 * kMiB},
      {file.string(), 4 * kMiB, 5 * kMiB, kMiB},  // the end of the file comes first
      {file.string(), 5 * kMiB, 10, 0},           // at the end
      {file.string(), 6 * kMiB, 10, 0},           // past it
      {file.string(), 100, 0, 0},
      {file.string(), 3, 10, 10},
      {file.string(), 0, std::uint64_t{1} << 63, 2 * kMiB},  // never allocated as asked
      {file.string(), 1, kMax, 2 * kMiB},
      {(dir / "link.mp4").string(), 5 * kMiB - 5, 100, 5},  // a link reads its file
  };
  for (const auto& c : cases) {
    auto chunk = read_file_chunk(c.path, c.start, c.length);
    ASSERT_TRUE(chunk.has_value()) << c.start << "+" << c.length << ": " << chunk.error();
    ASSERT_EQ(chunk->size(), c.expected) << c.start << "+" << c.length;
    // Checks a sample, not every byte: a 2 MiB chunk takes 513 comparisons.
    for (std::size_t i = 0; i < chunk->size(); i += 4093) {
      ASSERT_EQ((*chunk)[i], byte_at(c.start + i)) << c.start << "+" << i;
    }
    // The steps of 4093 can miss the last byte, so it is compared on its own. back() needs a chunk
    // that is not empty.
    if (!chunk->empty()) {
      EXPECT_EQ(chunk->back(), byte_at(c.start + chunk->size() - 1));
    }
  }
}

TEST(ReadFileChunk, Refusals) {
  const auto dir = test::fresh_dir("refusals");
  const auto file = dir / "a.jpg";
  std::ofstream(file) << "abc";
  fs::create_symlink(dir / "none", dir / "dangling.jpg");
  fs::create_directories(dir / "folder.jpg");
  // Starting past the end is no error, but a start of 2^63 or more does not fit a signed 64-bit
  // file offset, and the seek is expected to fail with EINVAL.
  const auto seek_text = "Erro ao buscar posição: " + shared::os_error_text(EINVAL);
  struct Case {
    std::string path;
    std::uint64_t start;
    std::string error;
  };
  // A link whose target is gone counts as not found, even though the link itself exists. The path
  // with a NUL byte would name a.jpg if it were cut there. /dev/null exists but is a device, not a
  // regular file.
  const std::vector<Case> cases = {
      {(dir / "none.jpg").string(), 0, "Arquivo não encontrado"},
      {(dir / "dangling.jpg").string(), 0, "Arquivo não encontrado"},
      {file.string() + std::string("\0x", 2), 0, "Arquivo não encontrado"},
      {(dir / "folder.jpg").string(), 0, "Caminho não é um arquivo"},
      {"/dev/null", 0, "Caminho não é um arquivo"},
      {file.string(), std::numeric_limits<std::uint64_t>::max(), seek_text},
      {file.string(), std::uint64_t{1} << 63, seek_text},
  };
  for (const auto& c : cases) {
    auto chunk = read_file_chunk(c.path, c.start, 10);
    ASSERT_FALSE(chunk.has_value()) << c.path;
    EXPECT_EQ(chunk.error(), c.error) << c.path;
  }

  // All three faults use the same error code on a readable file, so only the prefix tells which
  // step failed.
  const std::vector<std::pair<platform::FsCall, std::string>> faults = {
      {platform::FsCall::open, "Erro ao abrir arquivo: " + shared::os_error_text(EACCES)},
      {platform::FsCall::seek, "Erro ao buscar posição: " + shared::os_error_text(EACCES)},
      {platform::FsCall::read, "Erro ao ler chunk: " + shared::os_error_text(EACCES)},
  };
  for (const auto& [call, error] : faults) {
    // Made anew for each case, so that an earlier fault does not stop the read before the step
    // under test.
    platform::ErroringFileSystem files;
    files.fail(call, EACCES, file.string());
    auto chunk = read_file_chunk(file.string(), 0, 10, files);
    ASSERT_FALSE(chunk.has_value()) << error;
    EXPECT_EQ(chunk.error(), error);
  }
}

TEST(ListFilesInFolder, FoldersOnly) {
  const auto dir = test::fresh_dir("list");
  std::ofstream(dir / "a.jpg") << "a";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "b.jpg") << "b";
  for (const auto& path : {(dir / "a.jpg").string(), (dir / "none").string(), std::string()}) {
    auto listed = list_files_in_folder(path, true);
    ASSERT_FALSE(listed.has_value()) << path;
    EXPECT_EQ(listed.error(), "Diretório não encontrado");
  }
  auto listed = list_files_in_folder(dir.string(), true);
  ASSERT_TRUE(listed.has_value());
  // Only files are listed: a.jpg and sub/b.jpg make 2, and the folder sub has no entry of its own.
  EXPECT_EQ(listed->size(), 2u);
  listed = list_files_in_folder(dir.string(), false);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, (dir / "a.jpg").string());

  // One unreadable subfolder fails the whole listing; the files already found are not returned as
  // a partial result.
  platform::ErroringFileSystem calls;
  calls.fail(platform::FsCall::list, EACCES, (dir / "sub").string());
  listed = list_files_in_folder(dir.string(), true, calls);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "Erro ao ler diretório: " + shared::os_error_text(EACCES));
}

using test::mode_of;
using test::ScopedUmask;

TEST(OpenLogsFolder, CreatesAPrivateFolderAndOpensIt) {
  // The share folder does not exist yet, so the call has to create the data home as well as the
  // two folders below it.
  const auto data = test::fresh_dir("data") / "share";
  test::ScopedEnv xdg("XDG_DATA_HOME", data.string());
  const ScopedOpener opener;
  const test::LogCapture logs;
  // With a mask of 0 the system removes no permission bits, so the 0700 seen below is what the
  // code itself set and not an effect of the user's umask.
  const ScopedUmask mask(0);

  ASSERT_TRUE(open_logs_folder().has_value());
  const auto folder = data / "com.tovrel.desktop-uploader" / "logs";
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
  EXPECT_EQ(mode_of(data), 0700u) << "missing parents are private too";
  EXPECT_EQ(opener->launched(), std::vector<std::string>{"file://" + folder.string()});
  const auto line = logs->matching("[Interface] - abrindo pasta de logs");
  ASSERT_EQ(line.size(), 1u);
  ASSERT_NE(line[0].find("path"), nullptr);
  EXPECT_EQ(telemetry::value_text(line[0].find("path")->value), folder.string());

  // An existing folder is opened as it is.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(open_logs_folder().has_value());
  EXPECT_EQ(mode_of(folder), 0755u);

  opener->fail_launch("no handler for inode/directory");
  const auto failed = open_logs_folder();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Erro ao abrir pasta de logs: no handler for inode/directory");
}

TEST(OpenLogsFolder, AFolderThatCannotBeMadeIsAnError) {
  // A regular file stands where the data home should be, so creating a folder below it fails with
  // ENOTDIR, and nothing may be launched after that.
  const auto blocker = test::fresh_dir("blocked") / "a-file";
  std::ofstream(blocker) << "x";
  test::ScopedEnv xdg("XDG_DATA_HOME", blocker.string());
  const ScopedOpener opener;
  const auto failed = open_logs_folder();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Erro ao criar pasta de logs: " + shared::os_error_text(ENOTDIR));
  EXPECT_TRUE(opener->launched().empty());
}

TEST(OpenFileLocation, RevealsTheFileOrAnswersNotFound) {
  const auto dir = test::fresh_dir("reveal");
  const auto file = dir / "IMG_0001.JPG";
  std::ofstream(file) << "x";
  const ScopedOpener opener;

  ASSERT_TRUE(open_file_location(file.string()).has_value());
  EXPECT_EQ(opener->shown(), std::vector<std::string>{"file://" + file.string()});

  // The error must repeat the path as it was given, with the .. still in it, not a normalised
  // form.
  const std::string gone = (dir / "gone" / ".." / "x.jpg").string();
  const auto missing = open_file_location(gone);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_ipc(),
            nlohmann::json({{"NotFound", "Arquivo não encontrado: " + gone}}));

  // Launching is the fallback when the file cannot be shown, so both must fail to get an error.
  // The text returned is the one from the launch, not from the file manager.
  opener->fail_show("no file manager");
  opener->fail_launch("no handler");
  const auto failed = open_file_location(file.string());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), shared::AppError::internal("Erro ao abrir Finder: no handler"));
}

}  // namespace
}  // namespace tovrel::interface::files
