#pragma once
// Reading a folder one entry at a time; FileSystem::list hands these out, so that tests can make
// opening or reading fail (the tests run as root, where permissions cannot refuse anything).
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::platform {

class DirListing {
 public:
  virtual ~DirListing();
  // The next entry's name ("." and ".." left out); none at the end; an error (errno) ends the
  // listing.
  virtual std::expected<std::optional<std::string>, int> next() = 0;
};

// The machine's listing; the error is the errno of the failed open.
std::expected<std::unique_ptr<DirListing>, int> open_dir(const std::string& path);

// dir + "/" + name, without doubling a trailing "/".
std::string join_path(const std::string& dir, std::string_view name);

}  // namespace tovrel::platform
