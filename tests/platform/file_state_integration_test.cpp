/*
 * Checks two views of a file's state against real files in a fresh directory: whether anyone holds
 * it open for writing, and a stamp that changes when the file does. Each test takes one file
 * through a series of states and looks again after each step, so later expectations rest on what
 * earlier steps left on disk.
 */
#include "platform/file_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/test_dirs.hpp"

namespace tovrel::platform {
namespace {

namespace fs = std::filesystem;

// An open descriptor closed at the end of the scope.
struct Fd {
  int fd;
  ~Fd() {
    // A negative value means the open failed or the descriptor was already closed by hand.
    if (fd >= 0) ::close(fd);
  }
};

TEST(WriterProbe, ADescriptorOpenForWritingOrAWritableMappingIsSeen) {
  const auto dir = test::fresh_dir("probe");
  const auto path = (dir / "a.jpg").string();
  std::ofstream(path) << "abcdef";
  EXPECT_EQ(probe_writers(path), Writers::none);
  {
    Fd reader{::open(path.c_str(), O_RDONLY)};
    EXPECT_EQ(probe_writers(path), Writers::none);
  }
  {
    Fd writer{::open(path.c_str(), O_WRONLY | O_APPEND)};
    ASSERT_GE(writer.fd, 0);
    EXPECT_EQ(probe_writers(path), Writers::writing);
  }
  EXPECT_EQ(probe_writers(path), Writers::none);
  {
    Fd rw{::open(path.c_str(), O_RDWR)};
    void* map = ::mmap(nullptr, 6, PROT_READ | PROT_WRITE, MAP_SHARED, rw.fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    ::close(rw.fd);
    // Without this the destructor would close the same number a second time, perhaps after another
    // open had reused it.
    rw.fd = -1;
    EXPECT_EQ(probe_writers(path), Writers::writing);  // the mapping outlives the descriptor
    ::munmap(map, 6);
  }
  EXPECT_EQ(probe_writers(path), Writers::none);
  // Nothing to probe: a link is not followed, a missing file is not known.
  fs::create_symlink(path, dir / "link.jpg");
  EXPECT_EQ(probe_writers((dir / "link.jpg").string()), Writers::unknown);
  EXPECT_EQ(probe_writers((dir / "none.jpg").string()), Writers::unknown);
}

TEST(FileStamp, ChangesWithContentTimesAndIdentity) {
  const auto dir = test::fresh_dir("stamp");
  const auto path = (dir / "a.jpg").string();
  std::ofstream(path) << "abcdef";
  // Access and modification times both go far into the past, so the rewrite below gets a different
  // time even on a coarse clock.
  const timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  const auto first = stamp_of(path, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, EntryType::file);
  EXPECT_EQ(first->size, 6u);
  EXPECT_EQ(stamp_of(path, false), first);

  // Opening with in and out does not truncate: the file becomes "ABCdef", with the same inode and
  // size.
  std::ofstream(path, std::ios::in | std::ios::out) << "ABC";  // same size, new content
  const auto rewritten = stamp_of(path, false);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->size, 6u);
  EXPECT_NE(rewritten, first);

  // Both files exist at once before the rename, so their inode numbers must differ.
  std::ofstream(dir / "b.jpg") << "ABCdef";
  fs::rename(dir / "b.jpg", path);  // another file put in its place
  const auto replaced = stamp_of(path, false);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->inode, rewritten->inode);

  fs::create_symlink(path, dir / "link.jpg");
  EXPECT_EQ(stamp_of((dir / "link.jpg").string(), false)->type, EntryType::link);
  EXPECT_EQ(stamp_of((dir / "link.jpg").string(), true)->inode, replaced->inode);
  EXPECT_EQ(stamp_of((dir / "none.jpg").string(), false).error(), ENOENT);
}

}  // namespace
}  // namespace tovrel::platform
