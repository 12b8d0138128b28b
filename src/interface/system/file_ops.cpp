/*
 * Describes local files from their names and stat results; the media type comes from the
 * extension, not from the content. Both entry points rest on describe: read_file_metadata hands
 * its error to the caller, while scan_dir drops that file and goes on. A scan keeps its state in a
 * Walk that lives for one call, and its set of folders already entered is what ends a recursion
 * through links.
 */
#include "interface/system/file_ops.hpp"

#include <array>
#include <set>
#include <utility>

#include "shared/json.hpp"
#include "shared/text.hpp"
#include "shared/utils.hpp"

namespace tovrel::interface::system {
namespace {

using DeviceInode = std::pair<dev_t, ino_t>;

std::expected<FileMetadata, std::string> describe(std::string_view path,
                                                  const platform::FileSystem& fs) {
  const std::string text(path);
  if (!platform::exists(fs, text)) return std::unexpected(std::string("Arquivo não encontrado"));
  auto st = fs.stat(text);
  if (!st) return std::unexpected("Erro ao ler metadados: " + shared::os_error_text(st.error()));

  FileMetadata file;
  const auto name = shared::path_file_name(path);
  if (name && shared::is_valid_utf8(*name)) file.name = std::string(*name);
  // Taken from the stored name, so a file whose name was left empty also has no extension and gets
  // the general media type.
  file.extension = std::string(shared::path_extension(file.name).value_or(""));
  if (st->st_mtim.tv_sec >= 0) file.modified = std::to_string(st->st_mtim.tv_sec);
  file.mime_type = std::string(file_mime_type(file.extension));
  file.size = static_cast<std::uint64_t>(st->st_size);
  file.path = text;
  return file;
}

// State of one scan_dir call. fs and files are references to the caller's objects; entered holds
// device and inode together, as an inode number is unique only within its device.
struct Walk {
  const platform::FileSystem& fs;
  std::vector<FileMetadata>& files;
  bool recursive;
  std::set<DeviceInode> entered;

  std::expected<void, std::string> scan(const std::string& folder) {
    auto listing = fs.list(folder);
    if (!listing) {
      return std::unexpected("Erro ao ler diretório: " + shared::os_error_text(listing.error()));
    }
    for (;;) {
      auto entry = (*listing)->next();
      if (!entry)
        return std::unexpected("Erro ao ler entrada: " + shared::os_error_text(entry.error()));
      // next gives an error, a name, or an empty value at the end of the listing, which is the
      // only way this folder succeeds.
      if (!*entry) return {};
      const std::string path = platform::join_path(folder, **entry);
      auto st = fs.stat(path);
      if (!st) continue;  // a dangling link, or gone meanwhile
      if (S_ISREG(st->st_mode)) {
        // describe looks the file up by the converted text, so a path that the conversion alters
        // is left out when nothing exists under the altered name.
        if (auto file = describe(shared::lossy_utf8(path), fs)) files.push_back(std::move(*file));
      } else if (recursive && S_ISDIR(st->st_mode)) {
        // A link back up the tree would otherwise be walked until the path grew too long.
        if (!entered.insert({st->st_dev, st->st_ino}).second) continue;
        // A failure below is passed straight up and ends the whole walk, not just that subfolder.
        if (auto below = scan(path); !below) return below;
      }
    }
  }
};

}  // namespace

nlohmann::ordered_json to_json(const FileMetadata& file) {
  nlohmann::ordered_json j;
  j["name"] = file.name;
  j["path"] = file.path;
  j["size"] = file.size;
  j["extension"] = file.extension;
  j["mime_type"] = file.mime_type;
  j["modified"] = shared::nullable(file.modified);
  return j;
}

nlohmann::ordered_json to_json(const std::vector<FileMetadata>& files) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& file : files) list.push_back(to_json(file));
  return list;
}

std::string_view file_mime_type(std::string_view extension) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes = {{
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"avi", "video/x-msvideo"},
      {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},
  }};
  // The table is in lower case and without dots: "JPG" becomes "jpg" and matches, while ".jpg" or
  // an empty extension falls through to the general type.
  const std::string lower = shared::to_lower_ascii(extension);
  for (const auto& [ext, type] : kTypes) {
    if (lower == ext) return type;
  }
  return "application/octet-stream";
}

std::expected<FileMetadata, std::string> read_file_metadata(std::string_view path,
                                                            const platform::FileSystem& fs) {
  return describe(path, fs);
}

std::expected<void, std::string> scan_dir(std::string_view folder, std::vector<FileMetadata>& files,
                                          bool recursive, const platform::FileSystem& fs) {
  Walk walk{fs, files, recursive, {}};
  const std::string root(folder);
  // The starting folder is recorded too, so a link below that leads back to it is skipped. If this
  // stat fails, nothing is recorded and scan reports whatever error listing the folder gives.
  if (auto st = fs.stat(root)) walk.entered.insert({st->st_dev, st->st_ino});
  return walk.scan(root);
}

}  // namespace tovrel::interface::system
