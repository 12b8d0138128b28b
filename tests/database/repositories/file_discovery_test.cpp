/*
 * Checks how a path becomes a DiscoveredFile or a refusal, using real files in fresh test folders
 * and no database. from_path reads the name, the extension and the size, and answers with a
 * message when it will not take the file. classify_refusal then derives the stored verdict from
 * that message and the file name, so the wording of the messages is part of the behaviour.
 */
#include "database/repositories/file_discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "database/repositories/file_discovery/actor_helpers.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::database::repositories {
namespace {

using file_discovery::classify_refusal;
using file_discovery::monitoring_file_status_text;

// The stream closes on return, so the full size is on disk before from_path reads it. Missing
// parent folders are created first.
void write_file(const std::filesystem::path& path, std::size_t size) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

TEST(DiscoveredFileTest, AcceptedFilesAreClassifiedByExtension) {
  const auto dir = test::fresh_dir("files");
  struct Case {
    std::string name;
    std::string extension;
    std::string media_type;
    std::string mime;
  };
  // The extension is lowered for the lookup while file_name keeps its case. Only the part after
  // the last dot counts, so "video.final.mp4" is an mp4.
  const std::vector<Case> cases = {
      {"Foto.JPG", "jpg", "photo", "image/jpeg"},
      {"clip.MOV", "mov", "video", "video/quicktime"},
      {"a.JPEG", "jpeg", "photo", "image/jpeg"},
      {"video.final.mp4", "mp4", "video", "video/mp4"},
  };
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    write_file(path, 7);
    auto file = DiscoveredFile::from_path(path.string());
    ASSERT_TRUE(file.has_value()) << c.name << ": " << file.error();
    EXPECT_EQ(file->file_name, c.name);
    EXPECT_EQ(file->directory_path, dir.string());
    EXPECT_EQ(file->full_path, path.string());
    EXPECT_EQ(file->file_size, 7);
    EXPECT_EQ(file->file_extension, c.extension) << c.name;
    EXPECT_EQ(file->media_type, c.media_type) << c.name;
    EXPECT_EQ(file->file_mime, c.mime) << c.name;
    // from_path does not hash the content; the checksum stays unset for a later step.
    EXPECT_FALSE(file->checksum.has_value());
  }
}

// Each refusal text and the verdict the intake derives from it.
TEST(DiscoveredFileTest, RefusalsAndTheirVerdicts) {
  const auto dir = test::fresh_dir("refused");
  const auto in_dir = [&](const std::string& name) { return (dir / name).string(); };
  // These files really exist, so their refusals come from the name and not from a missing file.
  // "gone.jpg" is deliberately not among them.
  for (const char* name : {"archive.tar.gz", "ends.", "noext", ".hidden.jpg", ".DS_Store",
                           "Thumbs.db", "~$draft.jpg", "photo.jpg~"}) {
    write_file(dir / name, 1);
  }
  struct Case {
    std::string path;
    std::string file_name;
    std::string error;
    std::string verdict;
  };
  // The cases also fix the order of the tests. ".DS_Store" gets the hidden-file message, so that
  // test comes before the system one, and "photo.jpg~" is refused as a system file before its
  // extension is looked at. A missing file and an unusable name have no verdict of their own and
  // end as "invalid_extension".
  const std::vector<Case> cases = {
      {in_dir("archive.tar.gz"), "archive.tar.gz",
       "Extensão não suportada: .gz (arquivo: archive.tar.gz)", "invalid_extension"},
      {in_dir("ends."), "ends.", "Extensão não suportada: . (arquivo: ends.)", "invalid_extension"},
      {in_dir("noext"), "noext", "Arquivo sem extensão: noext", "invalid_extension"},
      {in_dir(".hidden.jpg"), ".hidden.jpg", "Arquivo oculto ignorado: .hidden.jpg", "hidden_file"},
      // Hidden, but its name marks it as the system's own folder metadata.
      {in_dir(".DS_Store"), ".DS_Store", "Arquivo oculto ignorado: .DS_Store", "system_file"},
      {in_dir("Thumbs.db"), "Thumbs.db", "Arquivo do sistema ignorado: Thumbs.db", "system_file"},
      {in_dir("~$draft.jpg"), "~$draft.jpg", "Arquivo do sistema ignorado: ~$draft.jpg",
       "system_file"},
      {in_dir("photo.jpg~"), "photo.jpg~", "Arquivo do sistema ignorado: photo.jpg~",
       "system_file"},
      {in_dir("gone.jpg"), "gone.jpg", "Arquivo não encontrado: " + in_dir("gone.jpg"),
       "invalid_extension"},
      // The whole text is searched, so a folder named "sistema" in the path decides the verdict.
      {in_dir("sistema/gone.jpg"), "gone.jpg",
       "Arquivo não encontrado: " + in_dir("sistema/gone.jpg"), "system_file"},
      {in_dir("sub/.."), "", "Nome de arquivo inválido: " + in_dir("sub/.."), "invalid_extension"},
      {"/", "", "Nome de arquivo inválido: /", "invalid_extension"},
  };
  for (const auto& c : cases) {
    auto file = DiscoveredFile::from_path(c.path);
    ASSERT_FALSE(file.has_value()) << c.path;
    EXPECT_EQ(file.error(), c.error);
    // The verdict is taken from the message from_path really produced, not from the expected text,
    // so a reworded message that changes a verdict fails here.
    EXPECT_EQ(monitoring_file_status_text(classify_refusal(file.error(), c.file_name)), c.verdict)
        << c.path;
  }
}

TEST(DiscoveredFileTest, DirectoryOfBareNamesAndRootFiles) {
  const auto dir = test::fresh_dir("cwd");
  write_file(dir / "bare.jpg", 3);
  // The working directory belongs to the whole process. It is put back before the first assertion,
  // because a failed ASSERT returns at once and would leave later tests in this folder.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto bare = DiscoveredFile::from_path("bare.jpg");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(bare.has_value()) << bare.error();
  // A bare name is not resolved against the working directory: the folder stays empty and the path
  // stays as given.
  EXPECT_EQ(bare->directory_path, "");
  EXPECT_EQ(bare->full_path, "bare.jpg");

  // A file directly under the root: only the name tests and the existence test run.
  auto root = DiscoveredFile::from_path("/no-such-file-here.jpg");
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error(), "Arquivo não encontrado: /no-such-file-here.jpg");
}

}  // namespace
}  // namespace tovrel::database::repositories
