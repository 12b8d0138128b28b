/*
 * Turns a folder into a JSON record of its path, device and inode, and later checks that record
 * against the disk. Creating and resolving both go through identify_folder, so the two sides
 * compare the same stat fields. Only create_bookmark adds base64; resolving takes the decoded JSON
 * bytes.
 */
#include "platform/bookmark.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/base64.hpp"
#include "shared/text.hpp"

namespace tovrel::platform {
namespace {

struct FolderIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

// Uses stat, which follows symbolic links, so a link to a folder yields the identity of its
// target.
std::expected<FolderIdentity, std::string> identify_folder(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    return std::unexpected(
        fmt::format("Pasta não encontrada: {}: {}", folder, shared::os_error_text(errno)));
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("Não é uma pasta: {}", folder));
  return FolderIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
}

class LinuxBookmarks final : public SecurityBookmarks {
 public:
  std::expected<ResolvedBookmark, std::string> resolve(std::string_view data) override {
    return resolve_bookmark_data(data);
  }
  bool start_access(const std::string&) override { return true; }
  void stop_access(const std::string&) override {}
};

}  // namespace

SecurityBookmarks& system_bookmarks() {
  // Never destroyed: a guard released during exit must still find its backend.
  static auto* backend = new LinuxBookmarks();
  return *backend;
}

std::expected<std::string, std::string> create_bookmark_data(const std::string& folder) {
  auto identity = identify_folder(folder);
  if (!identity) return std::unexpected(identity.error());
  nlohmann::ordered_json record;
  record["path"] = folder;
  record["dev"] = identity->dev;
  record["ino"] = identity->ino;
  // dump() throws on a string that is not UTF-8, which a Linux path may be; the lossy form of the
  // path goes into the message only.
  try {
    return record.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(
        fmt::format("Caminho de pasta não é UTF-8 válido: {}", shared::lossy_utf8(folder)));
  }
}

std::expected<std::string, std::string> create_bookmark(const std::string& folder) {
  auto data = create_bookmark_data(folder);
  if (!data) return std::unexpected(data.error());
  return shared::base64_encode(*data);
}

std::expected<ResolvedBookmark, std::string> resolve_bookmark_data(std::string_view data) {
  // With exceptions off, malformed input comes back as a discarded value instead of a throw.
  const nlohmann::json record = nlohmann::json::parse(data, nullptr, false);
  if (record.is_discarded() || !record.is_object()) {
    return std::unexpected(std::string("Dados de bookmark ilegíveis"));
  }
  const auto path = record.find("path");
  const auto dev = record.find("dev");
  const auto ino = record.find("ino");
  // The types are checked before the get calls below, which throw on a wrong type; a negative or
  // fractional dev or ino is refused here too.
  if (path == record.end() || !path->is_string() || dev == record.end() ||
      !dev->is_number_unsigned() || ino == record.end() || !ino->is_number_unsigned()) {
    return std::unexpected(std::string("Dados de bookmark ilegíveis"));
  }
  ResolvedBookmark resolved;
  resolved.path = path->get<std::string>();
  auto identity = identify_folder(resolved.path);
  if (!identity) return std::unexpected(identity.error());
  // A mismatch is still a successful result: a stored ino of 41 against 57 on disk returns the
  // path with stale set.
  resolved.stale =
      identity->dev != dev->get<std::uint64_t>() || identity->ino != ino->get<std::uint64_t>();
  return resolved;
}

}  // namespace tovrel::platform
