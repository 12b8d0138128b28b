#pragma once
// Access to a file of a monitored folder through the bookmark stored with its monitoring,
// held for as long as the returned guard lives.
#include <optional>
#include <string>
#include <string_view>

#include "platform/bookmark.hpp"

namespace tovrel::database::repositories {

// Ends the access it started when dropped; a guard whose start failed stops nothing.
class SecurityScopedAccess {
 public:
  SecurityScopedAccess(platform::SecurityBookmarks& backend, std::string folder, bool started)
      : backend_(&backend), folder_(std::move(folder)), started_(started) {}
  SecurityScopedAccess(SecurityScopedAccess&& other) noexcept;
  SecurityScopedAccess& operator=(SecurityScopedAccess&& other) noexcept;
  SecurityScopedAccess(const SecurityScopedAccess&) = delete;
  SecurityScopedAccess& operator=(const SecurityScopedAccess&) = delete;
  ~SecurityScopedAccess();

  const std::string& folder() const { return folder_; }
  bool started() const { return started_; }

 private:
  void release();

  platform::SecurityBookmarks* backend_;
  std::string folder_;
  bool started_;
};

// Never fails: every failure is logged and answers no access, and the caller reads without it.
// Bookmarks that no longer resolve, or that resolve as stale, are flagged for reauthorisation.
std::optional<SecurityScopedAccess> access_for_file_path(std::string_view file_path);
std::optional<SecurityScopedAccess> access_for_file_path(std::string_view file_path,
                                                         platform::SecurityBookmarks& backend);

}  // namespace tovrel::database::repositories
