/*
 * Runs one sequence of file operations against the real disk and an in-memory fake, expecting the
 * same results and errno values from both, so that tests built on the fake can stand for the
 * machine. A second test injects an error into one kind of call at a time and checks that it
 * strikes exactly the chosen call. Operations go through the FileSystem interface, while some
 * set-up and repair steps use system calls directly.
 */
#include "platform/filesystem.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/local_filesystem.hpp"
#include "support/platform/erroring_filesystem.hpp"
#include "support/platform/fake_filesystem.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::platform {
namespace {

// Flattens a result to 0 or its errno value, so one comparison covers both success and a
// particular failure.
int error_of(const std::expected<void, int>& done) { return done ? 0 : done.error(); }

// The machine's file system and the fake answer the program's writes alike.
struct Tree {
  std::string name;
  // Borrowed, so the file system has to outlive the Tree.
  const FileSystem& fs;
  std::string root;
  // Creating contents differs between disk and fake, so the caller supplies this step and the
  // next.
  std::function<void(const std::string& path, const std::string& contents)> add_file;
  std::function<void(const std::string& path, const std::string& target)> add_link;
};

// The steps build on each other: folders made first are later renamed in, given a new mode and
// linked to. A failed ASSERT leaves only this function, and the calling test goes on to its next
// tree.
void check_writes(const Tree& t) {
  SCOPED_TRACE(t.name);
  const FileSystem& fs = t.fs;
  const std::string& root = t.root;
  ASSERT_TRUE(create_dirs(fs, root + "/a/b", 0755));
  EXPECT_TRUE(is_directory(fs, root + "/a/b"));
  EXPECT_TRUE(create_dirs(fs, root + "/a/b"));  // there already
  EXPECT_EQ(error_of(fs.mkdir(root + "/a", 0755)), EEXIST);
  EXPECT_EQ(error_of(fs.mkdir(root + "/none/c", 0755)), ENOENT);

  t.add_file(root + "/a/f.jpg", "photo");
  ASSERT_TRUE(fs.rename(root + "/a/f.jpg", root + "/a/g.jpg"));
  EXPECT_FALSE(exists(fs, root + "/a/f.jpg"));
  EXPECT_EQ(read_file(fs, root + "/a/g.jpg"), "photo");
  EXPECT_EQ(error_of(fs.rename(root + "/a/f.jpg", root + "/a/h.jpg")), ENOENT);

  ASSERT_TRUE(fs.chmod(root + "/a", 0700));
  // The mask drops the file type bits that st_mode carries beside the permissions.
  EXPECT_EQ(fs.stat(root + "/a")->st_mode & 07777, 0700u);

  // EISDIR is Linux's answer here; POSIX names EPERM for unlinking a directory.
  EXPECT_EQ(error_of(fs.unlink(root + "/a")), EISDIR);
  ASSERT_TRUE(fs.unlink(root + "/a/g.jpg"));
  EXPECT_EQ(error_of(fs.unlink(root + "/a/g.jpg")), ENOENT);
  EXPECT_TRUE(remove_file(fs, root + "/a/g.jpg"));  // gone already counts as removed

  t.add_link(root + "/l", root + "/a/b");
  // Expected paths start from the resolved root, since the root itself may be reached through a
  // link.
  const auto base = fs.canonical(root);
  ASSERT_TRUE(base);
  // ".." after a link leaves the link's target, not the link's own folder.
  EXPECT_EQ(fs.canonical(root + "/./l/../b"), *base + "/a/b");
  EXPECT_EQ(fs.canonical(root + "/l/none"), std::unexpected(ENOENT));
  // The existing part is resolved through the link and the missing rest is appended, where
  // canonical fails with ENOENT.
  EXPECT_EQ(weakly_canonical(fs, root + "/l/none/x.jpg"), *base + "/a/b/none/x.jpg");
  EXPECT_EQ(weakly_canonical(fs, root + "/l"), *base + "/a/b");  // all of it there
  EXPECT_EQ(weakly_canonical(fs, "/none-at-all/./x/../y"), "/none-at-all/y");
}

TEST(FileSystemWrites, TheMachineAndTheFakeAnswerAlike) {
  const std::string disk = test::fresh_dir("writes").string();
  const FileSystem& real = real_filesystem();
  check_writes(Tree{"disk", real, disk,
                    [&](const std::string& path, const std::string& contents) {
                      // O_EXCL makes this step fail if an earlier one left a file of that name.
                      const auto fd = real.open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
                      ASSERT_TRUE(fd);
                      EXPECT_TRUE(write_all(real, *fd, contents));
                      EXPECT_TRUE(real.fsync(*fd));
                      ::close(*fd);
                    },
                    [](const std::string& path, const std::string& target) {
                      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
                    }});
  FakeFileSystem fake;
  fake.add_folder("/Fotos");
  check_writes(Tree{
      "fake", fake, "/Fotos",
      [&](const std::string& path, const std::string& contents) { fake.add_file(path, contents); },
      [&](const std::string& path, const std::string& target) { fake.add_link(path, target); }});
}

// Each write the program makes can be failed on its own, after a number of passing ones.
TEST(FileSystemWrites, EachWriteFailsOnItsOwnThroughTheErroringFileSystem) {
  const std::string dir = test::fresh_dir("failing-writes").string();
  const std::string file = dir + "/f.jpg";
  const struct {
    FsCall call;
    // Returns 0 or an errno value. The canonical case turns any failure into ENOSPC, so it shows
    // that the call failed, not with which error.
    std::function<int(const FileSystem&, int fd)> run;
  } cases[] = {
      {FsCall::write,
       [](const FileSystem& fs, int fd) { return error_of(write_all(fs, fd, "x")); }},
      {FsCall::fsync, [](const FileSystem& fs, int fd) { return error_of(fs.fsync(fd)); }},
      {FsCall::fchmod, [](const FileSystem& fs, int fd) { return error_of(fs.fchmod(fd, 0600)); }},
      {FsCall::rename,
       [&](const FileSystem& fs, int) { return error_of(fs.rename(file, file + ".2")); }},
      {FsCall::unlink, [&](const FileSystem& fs, int) { return error_of(fs.unlink(file)); }},
      {FsCall::chmod, [&](const FileSystem& fs, int) { return error_of(fs.chmod(file, 0600)); }},
      {FsCall::mkdir,
       [&](const FileSystem& fs, int) { return error_of(fs.mkdir(dir + "/sub", 0700)); }},
      {FsCall::canonical,
       [&](const FileSystem& fs, int) { return fs.canonical(file) ? 0 : ENOSPC; }},
  };
  for (const auto& c : cases) {
    // A new instance for each case starts the call counts from zero.
    ErroringFileSystem files;
    // One call passes, one fails, and later ones pass again, which gives the 0, ENOSPC, 0 expected
    // below.
    files.fail(c.call, ENOSPC, {}, 1, 1);  // the second call of its kind
    // O_CREAT also brings the file back after the unlink case, whose last run removed it.
    const auto fd = files.open(file, O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd);
    EXPECT_EQ(c.run(files, *fd), 0) << static_cast<int>(c.call);
    // The first run really changed the disk, so its effect is undone before the third repeats it.
    // Direct system calls keep these repairs out of the counts checked below.
    if (c.call == FsCall::rename) {
      ASSERT_EQ(::rename((file + ".2").c_str(), file.c_str()), 0);
    } else if (c.call == FsCall::unlink || c.call == FsCall::mkdir) {
      ::close(::open(file.c_str(), O_WRONLY | O_CREAT, 0644));
      ::rmdir((dir + "/sub").c_str());
    }
    EXPECT_EQ(c.run(files, *fd), ENOSPC) << static_cast<int>(c.call);
    EXPECT_EQ(c.run(files, *fd), 0) << static_cast<int>(c.call);
    // The injected failure is counted along with the two calls that passed.
    EXPECT_EQ(files.calls(c.call), 3u);
    ::close(*fd);
  }
}

}  // namespace
}  // namespace tovrel::platform
