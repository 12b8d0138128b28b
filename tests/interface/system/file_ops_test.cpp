/*
 * Checks how a path becomes a metadata record and how a folder walk gathers such records into a
 * list that the caller owns. The tests put real files, folders and links into a fresh folder, read
 * them back through read_file_metadata or scan_dir, and compare walks by the names alone. Where a
 * fault or a fixed listing order is needed, an ErroringFileSystem goes in as the last argument;
 * without one the calls use the default file system. A list used for several walks is cleared
 * before each further one, so that it holds the records of that walk only.
 */
#include "interface/system/file_ops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "shared/text.hpp"
#include "support/platform/erroring_filesystem.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::interface::system {
namespace {

namespace fs = std::filesystem;

// The parent folders are made first, since opening a file for writing does not create them. A file
// that is already there is replaced.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// utimensat takes the access time and then the modification time; both get the same value. A
// failed ASSERT leaves only this helper, not the test that called it.
void set_mtime(const fs::path& path, time_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> names_of(const std::vector<FileMetadata>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

TEST(FileMetadata, NamesExtensionsAndMediaTypes) {
  const auto dir = test::fresh_dir("meta");
  write(dir / "IMG_0001.JPG", "12345");
  write(dir / ".bashrc", "");
  write(dir / "archive.tar.gz", "");
  write(dir / "photo.", "");
  write(dir / "clip.MoV", "");
  write(dir / "a.webm", "");
  write(dir / "b.heic", "");
  write(dir / "noext", "");
  fs::create_directories(dir / "album.mkv");
  fs::create_symlink(dir / "IMG_0001.JPG", dir / "link.png");

  struct Case {
    std::string path;
    std::string name, extension, mime;
    // Empty for folders, whose own size depends on the file system and is therefore not compared.
    std::optional<std::uint64_t> size;
  };
  const std::string d = dir.string();
  // The extension is the text after the last dot, in the case it was written, while the media type
  // ignores case: "MoV" stays "MoV" and still gives video/quicktime. A dot at the very start or
  // end gives no extension, so .bashrc and photo. have none. The type follows from the name and
  // not from the content, which is why a folder called album.mkv counts as video. A path ending in
  // ".." or made of "/" alone has no name at all.
  const std::vector<Case> cases = {
      {d + "/IMG_0001.JPG", "IMG_0001.JPG", "JPG", "image/jpeg", 5},
      {d + "/.bashrc", ".bashrc", "", "application/octet-stream", 0},
      {d + "/archive.tar.gz", "archive.tar.gz", "gz", "application/octet-stream", 0},
      {d + "/photo.", "photo.", "", "application/octet-stream", 0},
      {d + "/clip.MoV", "clip.MoV", "MoV", "video/quicktime", 0},
      {d + "/a.webm", "a.webm", "webm", "video/webm", 0},
      {d + "/b.heic", "b.heic", "heic", "application/octet-stream", 0},
      {d + "/noext", "noext", "", "application/octet-stream", 0},
      {d + "/album.mkv", "album.mkv", "mkv", "video/x-matroska", std::nullopt},  // a folder
      {d + "/link.png", "link.png", "png", "image/png", 5},  // the link's name, the file's size
      {d + "/./IMG_0001.JPG", "IMG_0001.JPG", "JPG", "image/jpeg", 5},
      {d + "/album.mkv/", "album.mkv", "mkv", "video/x-matroska", std::nullopt},
      {d + "/album.mkv/..", "", "", "application/octet-stream", std::nullopt},
      {"/", "", "", "application/octet-stream", std::nullopt},
  };
  for (const auto& c : cases) {
    auto meta = read_file_metadata(c.path);
    ASSERT_TRUE(meta.has_value()) << c.path << ": " << meta.error();
    // The path comes back just as it was given, with "/./" or an end slash still in it; only the
    // name is worked out from it.
    EXPECT_EQ(meta->path, c.path);
    EXPECT_EQ(meta->name, c.name) << c.path;
    EXPECT_EQ(meta->extension, c.extension) << c.path;
    EXPECT_EQ(meta->mime_type, c.mime) << c.path;
    if (c.size) {
      EXPECT_EQ(meta->size, *c.size) << c.path;
    }
  }

  // The interface gets the six keys in this order, with the size as a number.
  const auto json = to_json(*read_file_metadata(d + "/IMG_0001.JPG"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "size", "extension", "mime_type",
                                            "modified"}));
  EXPECT_TRUE(json["size"].is_number_unsigned());
}

TEST(FileMetadata, ModificationTimeInWholeSecondsNoneBefore1970) {
  const auto file = test::fresh_dir("times") / "a.jpg";
  write(file, "x");
  struct Case {
    time_t sec;
    // Nanoseconds count forward from the second, also before 1970: -1 with 500000000 is -1 + 0.5,
    // half a second before the epoch. Dropping the fraction towards zero would turn that into "0",
    // a valid time; the record must have none.
    long nsec;
    std::optional<std::string> modified;
  };
  const std::vector<Case> cases = {
      {1, 0, "1"},
      {0, 0, "0"},
      {1700000000, 999999999, "1700000000"},  // fractions dropped
      {4102444800, 0, "4102444800"},          // 2100
      {-1, 0, std::nullopt},
      {-1, 500000000, std::nullopt},  // half a second before 1970
      {-86400 * 365, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    set_mtime(file, c.sec, c.nsec);
    auto meta = read_file_metadata(file.string());
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->modified, c.modified) << c.sec << "." << c.nsec;
    // A missing time is still a key in the JSON, with null as its value.
    EXPECT_EQ(to_json(*meta)["modified"].is_null(), !c.modified.has_value());
  }
}

TEST(FileMetadata, MissingPathsAndASecondLookThatFails) {
  const auto dir = test::fresh_dir("missing");
  fs::create_symlink(dir / "nowhere", dir / "dangling.jpg");
  // The length 5 keeps the NUL byte in the string, which would otherwise end before it. A system
  // call stops reading at the NUL and would find the folder itself, so such a path has to be
  // turned down as not found. The dangling link gets the same answer because its target is what is
  // looked up.
  for (const auto& path : {(dir / "none.jpg").string(), (dir / "dangling.jpg").string(),
                           dir.string() + std::string("\0.jpg", 5), std::string()}) {
    auto meta = read_file_metadata(path);
    ASSERT_FALSE(meta.has_value()) << path;
    EXPECT_EQ(meta.error(), "Arquivo não encontrado");
  }

  write(dir / "a.jpg", "x");
  platform::ErroringFileSystem second_fails;
  // The first look finds the file and the second one gets EIO. The error must then be the one
  // about reading, with the system's text, and not "not found".
  second_fails.fail(platform::FsCall::stat, EIO, {}, 1, 1);
  auto meta = read_file_metadata((dir / "a.jpg").string(), second_fails);
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error(), "Erro ao ler metadados: " + shared::os_error_text(EIO));
}

TEST(ScanDir, DepthFirstInListingOrderFollowingLinks) {
  const auto dir = test::fresh_dir("walk");
  write(dir / "a.jpg", "a");
  write(dir / "b" / "b1.jpg", "b1");
  write(dir / "b" / "c" / "c1.mp4", "c1");
  write(dir / "b" / ".hidden.jpg", "h");
  write(dir / "d.jpg", "d");
  fs::create_directories(dir / "empty");
  fs::create_symlink(dir / "a.jpg", dir / "e-link.jpg");
  fs::create_symlink(dir / "none", dir / "f-dangling.jpg");
  fs::create_directories(dir / "g");
  fs::create_symlink(dir / "g", dir / "g" / "loop");     // a link to its own folder
  fs::create_symlink(dir, dir / "b" / "c" / "up");       // a link back to the root
  fs::create_symlink(dir / "b" / "c", dir / "h-again");  // a second way into a folder

  // Each folder in name order, so that the walk's order can be checked.
  platform::ErroringFileSystem calls;
  calls.list_in_name_order();
  std::vector<FileMetadata> files;
  ASSERT_TRUE(scan_dir(dir.string(), files, true, calls).has_value());
  // The walk takes a.jpg, enters b for .hidden.jpg and b1.jpg, then c for c1.mp4, and comes back
  // for d.jpg and e-link.jpg. The links up and loop lead to folders already entered, and so does
  // h-again, because b/c was reached first. f-dangling.jpg has no target and is left out without
  // an error.
  EXPECT_EQ(names_of(files), (std::vector<std::string>{"a.jpg", ".hidden.jpg", "b1.jpg", "c1.mp4",
                                                       "d.jpg", "e-link.jpg"}))
      << "each folder entered once, however many ways lead to it";
  EXPECT_EQ(files[2].path, dir.string() + "/b/b1.jpg");
  // e-link.jpg is listed under its own name but with the size of a.jpg, one byte.
  EXPECT_EQ(files[5].size, 1u);

  files.clear();
  // Without recursion the folders b, empty and g and the folder link h-again add nothing, while
  // the link to a file is still listed.
  ASSERT_TRUE(scan_dir(dir.string(), files, false, calls).has_value());
  EXPECT_EQ(names_of(files), (std::vector<std::string>{"a.jpg", "d.jpg", "e-link.jpg"}));

  // g holds nothing but a link to a folder, so a walk that does not go deeper finds no file there.
  for (const auto& [folder, recursive] :
       std::vector<std::pair<fs::path, bool>>{{dir / "empty", true}, {dir / "g", false}}) {
    files.clear();
    ASSERT_TRUE(scan_dir(folder.string(), files, recursive, calls).has_value());
    EXPECT_TRUE(files.empty()) << folder;
  }
}

TEST(ScanDir, AnUnreadableFolderFailsTheWalkAFileThatCannotBeDescribedIsLeftOut) {
  const auto dir = test::fresh_dir("faults");
  write(dir / "a.jpg", "a");
  write(dir / "b" / "b1.jpg", "b1");
  write(dir / "c.jpg", "c");
  const std::string locked = (dir / "b").string();
  const std::string vanishing = (dir / "c.jpg").string();

  // The walk's own look at c.jpg succeeds; describing it then fails.
  const auto faulty = [&] {
    // Made anew for each walk, because the stat fault counts calls: a second walk with the same
    // object would find the one good look already used up. The temporary lives until the end of
    // the statement that calls scan_dir.
    auto calls = std::make_unique<platform::ErroringFileSystem>();
    calls->list_in_name_order();
    calls->fail(platform::FsCall::stat, EIO, vanishing, 1);
    calls->fail(platform::FsCall::list, EACCES, locked);
    return calls;
  };

  std::vector<FileMetadata> files;
  // Without recursion b is never listed, so its EACCES does not come up and the walk succeeds.
  ASSERT_TRUE(scan_dir(dir.string(), files, false, *faulty()).has_value());
  EXPECT_EQ(names_of(files), std::vector<std::string>{"a.jpg"}) << "c.jpg is simply missing";

  files.clear();
  // In name order a.jpg is recorded first; then b cannot be listed and the walk ends there, before
  // c.jpg is reached. The caller has to expect a partly filled list along with an error.
  const auto walked = scan_dir(dir.string(), files, true, *faulty());
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error(), "Erro ao ler diretório: " + shared::os_error_text(EACCES));
  EXPECT_EQ(names_of(files), std::vector<std::string>{"a.jpg"}) << "records before the fault stay";

  files.clear();
  // A start folder that does not exist is an error with the same prefix, not an empty result.
  const auto root = scan_dir((dir / "none").string(), files, true);
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error(), "Erro ao ler diretório: " + shared::os_error_text(ENOENT));
}

TEST(ScanDir, AnEntryThatCannotBeReadEndsTheWalk) {
  const auto dir = test::fresh_dir("entry");
  write(dir / "a.jpg", "a");
  platform::ErroringFileSystem calls;
  // One entry gets through before the fault, which is why a.jpg is recorded. A listing that breaks
  // off midway has its own error text, "entrada", different from that of a folder that cannot be
  // opened.
  calls.fail(platform::FsCall::list_entry, EIO, dir.string(), 1);
  std::vector<FileMetadata> files;
  const auto walked = scan_dir(dir.string(), files, true, calls);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error(), "Erro ao ler entrada: " + shared::os_error_text(EIO));
  EXPECT_EQ(names_of(files), std::vector<std::string>{"a.jpg"});
}

}  // namespace
}  // namespace tovrel::interface::system
