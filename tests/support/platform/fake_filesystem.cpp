/*
 * Keeps the whole tree as one flat map from normalised absolute path to node, so what a folder
 * holds is found by comparing paths, not by following pointers. Calls that touch the map take
 * mutex_ themselves; put, resolve and stat_of take no lock and count on the caller holding it.
 * Paths go through lexically_normal before a lookup, and resolve then follows links where a call
 * acts on the target. File contents leave the map as a copy in an anonymous kernel file, so read
 * works on a plain descriptor and needs neither map nor lock.
 */
#include "support/platform/fake_filesystem.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fs.hpp"
#include "support/platform/names_listing.hpp"

namespace tovrel::platform {
namespace {

// "/a/b" gives "/a", and "/a" gives "/". The root is its own parent, so loops that climb must stop
// there, and a name without a slash counts as lying in the root.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// True at any depth, but not for the folder itself. The added slash keeps "/ab" from counting as
// below "/a"; the root needs its own case because "/" plus "/" would match nothing.
bool below(const std::string& path, const std::string& folder) {
  return folder == "/" ? path.size() > 1 : path.starts_with(folder + "/");
}

}  // namespace

// Stores the node under a fresh inode number, replacing what stood at the path. The caller holds
// mutex_, which is not recursive, so locking here would deadlock.
void FakeFileSystem::put(const std::string& path, Node node) const {
  const std::string normal = lexically_normal(path);
  std::vector<std::string> missing;
  // For "/a/b/c" in an empty tree this collects "/a/b" and "/a", then stops at "/". The root entry
  // has to be in the map, since parent_of("/") is "/" again and the climb would not end without
  // it.
  for (auto p = parent_of(normal); !nodes_.contains(p); p = parent_of(p)) missing.push_back(p);
  for (const auto& p : missing) nodes_[p] = Node{S_IFDIR | 0755, {}, next_inode_++};
  node.inode = next_inode_++;
  nodes_[normal] = std::move(node);
}

void FakeFileSystem::add_folder(const std::string& path, mode_t mode) {
  const std::lock_guard lock(mutex_);
  put(path, Node{static_cast<mode_t>(S_IFDIR | mode), {}, 0});
}

void FakeFileSystem::add_file(const std::string& path, std::string contents, mode_t mode) {
  const std::lock_guard lock(mutex_);
  put(path, Node{static_cast<mode_t>(S_IFREG | mode), std::move(contents), 0});
}

void FakeFileSystem::add_link(const std::string& path, std::string target) {
  const std::lock_guard lock(mutex_);
  put(path, Node{S_IFLNK | 0777, std::move(target), 0});
}

void FakeFileSystem::remove(const std::string& path) {
  const std::lock_guard lock(mutex_);
  const std::string normal = lexically_normal(path);
  // The prefix test takes the descendants along; erasing only the folder would leave entries whose
  // parent is gone.
  std::erase_if(nodes_, [&](const auto& n) { return n.first == normal || below(n.first, normal); });
}

// Size is the byte count for a file, the length of the target for a link and a fixed 4096 for a
// folder. The owner is the effective user of the process, so ownership checks see the entries as
// the caller's own.
struct stat FakeFileSystem::stat_of(const Node& node) const {
  struct stat st {};
  st.st_mode = node.mode;
  st.st_size = S_ISDIR(node.mode) ? 4096 : static_cast<off_t>(node.contents.size());
  st.st_ino = node.inode;
  st.st_dev = 1;
  st.st_nlink = 1;
  st.st_uid = ::geteuid();
  return st;
}

// Follows links only where the whole path names one; a link in the middle of a path is not looked
// through, which is why canonical calls this once per component.
std::expected<std::string, int> FakeFileSystem::resolve(const std::string& path) const {
  std::string at = lexically_normal(path);
  // Nine lookups allow eight links: with a chain of eight, the ninth lookup (hops 8) finds the
  // target, while a ninth link or a cycle runs out of the loop into ELOOP.
  for (int hops = 0; hops <= 8; ++hops) {
    const auto it = nodes_.find(at);
    if (it == nodes_.end()) return std::unexpected(ENOENT);
    if (!S_ISLNK(it->second.mode)) return at;
    const std::string& target = it->second.contents;
    // A relative target counts from the folder that holds the link: "/a/l" pointing to "f" leads
    // to "/a/f".
    at = lexically_normal(target.starts_with('/') ? target : parent_of(at) + "/" + target);
  }
  return std::unexpected(ELOOP);
}

std::expected<struct stat, int> FakeFileSystem::stat(const std::string& path) const {
  if (holds_nul(path)) return std::unexpected(EINVAL);
  const std::lock_guard lock(mutex_);
  const auto at = resolve(path);
  if (!at) return std::unexpected(at.error());
  return stat_of(nodes_.at(*at));
}

std::expected<struct stat, int> FakeFileSystem::lstat(const std::string& path) const {
  if (holds_nul(path)) return std::unexpected(EINVAL);
  const std::lock_guard lock(mutex_);
  // Looks the path up without resolve, so a link is reported as itself and a dangling one is still
  // found.
  const auto it = nodes_.find(lexically_normal(path));
  if (it == nodes_.end()) return std::unexpected(ENOENT);
  return stat_of(it->second);
}

std::expected<int, int> FakeFileSystem::open(const std::string& path, int flags, mode_t) const {
  if (holds_nul(path)) return std::unexpected(EINVAL);
  // Refused before the path is looked up, so asking to write or create gives EROFS even for a name
  // that does not exist.
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT) != 0) return std::unexpected(EROFS);
  std::string contents;
  {
    const std::lock_guard lock(mutex_);
    const auto at = resolve(path);
    if (!at) return std::unexpected(at.error());
    const Node& node = nodes_.at(*at);
    if (S_ISDIR(node.mode)) return std::unexpected(EISDIR);
    // Copied so that the system calls below run without the lock. The descriptor therefore shows
    // the file as it was at this moment; later changes to the node do not reach it.
    contents = node.contents;
  }
  const int fd = ::memfd_create("fake-file", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::size_t written = 0;
  // A write may take only part of the bytes, so it goes on from where the last one stopped. An
  // empty file skips the loop.
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, as close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    written += static_cast<std::size_t>(n);
  }
  // Handed out read-only, as it was asked for: a writable descriptor would count as a writer.
  const int reader = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  // Opening through /proc makes a new file description with its own offset at 0, whereas the
  // offset of fd now stands at the end. The contents live on after fd is closed, as the reader
  // still holds them.
  const int error = errno;
  ::close(fd);
  if (reader < 0) return std::unexpected(error);
  return reader;
}

std::expected<std::unique_ptr<DirListing>, int> FakeFileSystem::list(
    const std::string& path) const {
  if (holds_nul(path)) return std::unexpected(ENOENT);
  const std::lock_guard lock(mutex_);
  const auto at = resolve(path);
  if (!at) return std::unexpected(at.error());
  if (!S_ISDIR(nodes_.at(*at).mode)) return std::unexpected(ENOTDIR);
  std::vector<std::string> names;  // in name order, as the map keeps them
  for (const auto& [p, node] : nodes_) {
    // Only direct children pass. The below test is needed for the root, which is its own parent
    // and would otherwise list itself under an empty name.
    if (below(p, *at) && parent_of(p) == *at) names.push_back(p.substr(p.rfind('/') + 1));
  }
  return std::make_unique<NamesListing>(std::move(names));
}

std::expected<std::size_t, int> FakeFileSystem::read(int fd, void* buffer, std::size_t size) const {
  // A read interrupted by a signal is tried again, so callers do not meet EINTR; 0 means the end
  // of the file.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::string, int> FakeFileSystem::canonical(const std::string& path) const {
  if (holds_nul(path)) return std::unexpected(EINVAL);
  if (!path.starts_with('/')) return std::unexpected(ENOENT);  // no working folder here
  const std::lock_guard lock(mutex_);
  // One component at a time from the root down, as the kernel does: a ".." after a link leaves
  // the link's target.
  std::string at = "/";
  std::string rest = path.substr(1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string name = rest.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // With "/a/l" linking to "/x/y", the path "/a/l/.." has at = "/x/y" by now and ends in "/x";
      // removing the dots from the text first would give "/a". At the root, ".." stays at the
      // root.
      at = parent_of(at);
      continue;
    }
    const auto next = resolve(at == "/" ? "/" + name : at + "/" + name);
    if (!next) return std::unexpected(next.error());
    // Something still follows this name, so it has to be a folder; the last name may be of any
    // type.
    if (!rest.empty() && !S_ISDIR(nodes_.at(*next).mode)) return std::unexpected(ENOTDIR);
    at = *next;
  }
  return at;
}

std::expected<void, int> FakeFileSystem::rename(const std::string& from,
                                                const std::string& to) const {
  if (holds_nul(from) || holds_nul(to)) return std::unexpected(EINVAL);
  const std::lock_guard lock(mutex_);
  const std::string source = lexically_normal(from);
  const std::string target = lexically_normal(to);
  const auto it = nodes_.find(source);
  if (it == nodes_.end()) return std::unexpected(ENOENT);
  if (const auto parent = nodes_.find(parent_of(target));
      parent == nodes_.end() || !S_ISDIR(parent->second.mode)) {
    return std::unexpected(ENOENT);
  }
  if (source == target) return {};
  // A folder cannot move into itself: "/a" to "/a/b" would put the tree below a name that moves
  // with it.
  if (below(target, source)) return std::unexpected(EINVAL);
  std::map<std::string, Node> moved;
  for (auto n = nodes_.begin(); n != nodes_.end();) {
    if (n->first == source || below(n->first, source)) {
      // The part after the source is kept: moving "/a" to "/c" turns "/a/b" into "/c/b". The nodes
      // move whole, so they keep their inode numbers.
      moved[target + n->first.substr(source.size())] = std::move(n->second);
      n = nodes_.erase(n);
    } else {
      ++n;
    }
  }
  // Runs after the source was taken out, so moving "/a/b" onto "/a" does not erase what is being
  // moved. It also clears the target names, which merge needs because it skips keys that already
  // exist.
  std::erase_if(nodes_, [&](const auto& n) { return n.first == target || below(n.first, target); });
  nodes_.merge(moved);
  return {};
}

std::expected<void, int> FakeFileSystem::unlink(const std::string& path) const {
  if (holds_nul(path)) return std::unexpected(EINVAL);
  const std::lock_guard lock(mutex_);
  // No resolve here: unlinking a link removes the link and leaves its target.
  const auto it = nodes_.find(lexically_normal(path));
  if (it == nodes_.end()) return std::unexpected(ENOENT);
  if (S_ISDIR(it->second.mode)) return std::unexpected(EISDIR);
  nodes_.erase(it);
  return {};
}

std::expected<void, int> FakeFileSystem::chmod(const std::string& path, mode_t mode) const {
  if (holds_nul(path)) return std::unexpected(EINVAL);
  const std::lock_guard lock(mutex_);
  const auto at = resolve(path);
  if (!at) return std::unexpected(at.error());
  Node& node = nodes_.at(*at);
  // Changes the target of a link, and keeps the type bits so that a mode passed in cannot turn a
  // file into a folder.
  node.mode = static_cast<mode_t>((node.mode & S_IFMT) | (mode & 07777));
  return {};
}

std::expected<void, int> FakeFileSystem::mkdir(const std::string& path, mode_t mode) const {
  if (holds_nul(path)) return std::unexpected(EINVAL);
  const std::lock_guard lock(mutex_);
  const std::string normal = lexically_normal(path);
  if (nodes_.contains(normal)) return std::unexpected(EEXIST);
  const auto parent = nodes_.find(parent_of(normal));
  // Checked here because put would quietly make the missing parents, as the add_ calls want but
  // mkdir must not.
  if (parent == nodes_.end()) return std::unexpected(ENOENT);
  if (!S_ISDIR(parent->second.mode)) return std::unexpected(ENOTDIR);
  put(normal, Node{static_cast<mode_t>(S_IFDIR | (mode & 07777)), {}, 0});
  return {};
}

}  // namespace tovrel::platform
