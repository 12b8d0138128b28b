#pragma once
// Security-scoped bookmarks of monitored folders. Here a bookmark is a small record of the
// folder ({path, dev, ino}, as JSON), stored base64 with its monitoring; resolving checks that
// the folder is still there and still the same one. Access needs no start or stop.
#include <expected>
#include <string>
#include <string_view>

namespace tovrel::platform {

struct ResolvedBookmark {
  std::string path;    // the bookmarked folder
  bool stale = false;  // a different folder now stands at that path
};

class SecurityBookmarks {
 public:
  virtual ~SecurityBookmarks() = default;
  // `data` is the bookmark's bytes (decoded from base64). Fails when the folder is gone.
  virtual std::expected<ResolvedBookmark, std::string> resolve(std::string_view data) = 0;
  virtual bool start_access(const std::string& path) = 0;
  virtual void stop_access(const std::string& path) = 0;
};

// The backend of this machine; lives for the whole process.
SecurityBookmarks& system_bookmarks();

// The bookmark bytes of a folder; fails when `folder` is not an existing folder.
std::expected<std::string, std::string> create_bookmark_data(const std::string& folder);
// The bookmark as a monitoring stores it: standard base64 of its bytes.
std::expected<std::string, std::string> create_bookmark(const std::string& folder);

std::expected<ResolvedBookmark, std::string> resolve_bookmark_data(std::string_view data);

}  // namespace tovrel::platform
