/*
 * Checks addresses, folders and files and hands them to the desktop as URIs. The public methods
 * refuse a leading dash, test what the target is, and end in launch_uri or show_item, the two
 * steps a subclass supplies. One subclass carries them out through GIO and D-Bus, the other only
 * records them. The process shares one current opener in a guarded slot, filled on first use and
 * replaced through set_opener.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "platform/dbus.hpp"
#include "platform/fs.hpp"
#include "shared/guarded.hpp"
#include "shared/url.hpp"
#include "telemetry/log.hpp"

namespace tovrel::platform {

Opener::~Opener() = default;

namespace {

constexpr std::string_view kTarget = "app::platform::opener";
constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
// Long enough for a file manager that D-Bus starts on demand.
constexpr int kShowItemsTimeoutMs = 10000;

constexpr std::string_view kDash = "endereço recusado: começa com \"-\"";
constexpr std::string_view kNotAllowed =
    "endereço recusado: só URLs http, https ou mailto e pastas existentes";
constexpr std::string_view kNoFolder = "não é uma pasta existente";
constexpr std::string_view kNoItem = "caminho não encontrado";

// The file URI of an existing path, made absolute against the working folder.
std::expected<std::string, std::string> file_uri(std::string_view path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return std::unexpected(ec.message());
  GError* error = nullptr;
  // g_filename_to_uri accepts only absolute paths, hence the step before. Normalising works on the
  // text alone, without following links: "/a/b/../c" becomes "/a/c". The returned string belongs
  // to the caller, so it is copied and then released with g_free.
  gchar* uri = g_filename_to_uri(absolute.lexically_normal().c_str(), nullptr, &error);
  if (uri == nullptr) return std::unexpected(take_error_text(error));
  std::string out = uri;
  g_free(uri);
  return out;
}

// Drops the error number, so callers cannot tell a missing path from one that could not be
// examined.
std::optional<struct stat> existing(std::string_view path) {
  auto st = stat_path(path);
  if (!st) return std::nullopt;
  return *st;
}

class DesktopOpener : public Opener {
 protected:
  std::expected<void, std::string> launch_uri(const std::string& uri) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      return std::unexpected(take_error_text(error));
    }
    return {};
  }

  std::expected<void, std::string> show_item(const std::string& file_uri) override {
    return show_in_file_manager(file_uri);
  }
};

// Never destroyed: a thread may still read the slot while the process ends.
shared::Guarded<std::shared_ptr<Opener>>& opener_slot() {
  static auto* s = new shared::Guarded<std::shared_ptr<Opener>>;
  return *s;
}

}  // namespace

std::expected<void, std::string> Opener::open(std::string_view target) {
  // Tested before any parsing, so a folder really named "-x" is refused too, while "./-x" gets
  // past this test.
  if (target.starts_with('-')) return std::unexpected(std::string(kDash));
  if (auto url = shared::parse_url(target); url) {
    // mailto addresses have no host to check; http and https need one that is not empty. What is
    // launched is the parser's own rendering of the URL, not the caller's text.
    const bool allowed =
        url->scheme == "mailto" ||
        ((url->scheme == "http" || url->scheme == "https") && url->host && !url->host->empty());
    if (allowed) return launch_uri(url->href());
  }
  return launch_folder(target, kNotAllowed);
}

std::expected<void, std::string> Opener::open_directory(std::string_view path) {
  if (path.starts_with('-')) return std::unexpected(std::string(kDash));
  return launch_folder(path, kNoFolder);
}

std::expected<void, std::string> Opener::open_page(std::string_view path) {
  if (path.starts_with('-')) return std::unexpected(std::string(kDash));
  const auto st = existing(path);
  // A folder or a device gets the same refusal as a missing path: only regular files count as
  // pages.
  if (!st || !S_ISREG(st->st_mode)) return std::unexpected(std::string(kNoItem));
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(uri.error());
  return launch_uri(*uri);
}

// The caller passes the refusal text, since open() and open_directory() explain the same failure
// differently.
std::expected<void, std::string> Opener::launch_folder(std::string_view path,
                                                       std::string_view refusal) {
  const auto st = existing(path);
  if (!st || !S_ISDIR(st->st_mode)) return std::unexpected(std::string(refusal));
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(uri.error());
  return launch_uri(*uri);
}

std::expected<void, std::string> Opener::reveal(std::string_view path) {
  if (path.starts_with('-')) return std::unexpected(std::string(kDash));
  if (!existing(path)) return std::unexpected(std::string(kNoItem));
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(uri.error());
  // A failure here is only logged at debug level, and the folder around the item is opened
  // instead: for "/a/b.txt" that is "/a". The caller sees an error only if that second attempt
  // fails too.
  auto shown = show_item(*uri);
  if (shown) return {};
  telemetry::debug(kTarget, "[Opener] - gerenciador de arquivos não respondeu, abrindo a pasta",
                   {telemetry::error_field("error", shown.error())});
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  auto parent = file_uri(absolute.lexically_normal().parent_path().string());
  if (!parent) return std::unexpected(parent.error());
  return launch_uri(*parent);
}

std::expected<void, std::string> show_in_file_manager(const std::string& file_uri) {
  auto bus = connect_bus(G_BUS_TYPE_SESSION);
  if (!bus) return std::unexpected(bus.error());
  GDBusConnection* connection = *bus;
  GError* error = nullptr;

  const gchar* uris[] = {file_uri.c_str(), nullptr};
  // Blocks the calling thread until the reply comes or the timeout passes. The "^as" in the format
  // reads a null-terminated array of strings, so uris must keep its closing nullptr.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
      g_variant_new("(^ass)", uris, ""), G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE,
      kShowItemsTimeoutMs, nullptr, &error);
  std::expected<void, std::string> result;
  if (reply == nullptr) {
    result = std::unexpected(take_error_text(error));
  } else {
    g_variant_unref(reply);
  }
  // Reached after success and failure alike, so the connection is given back on both paths.
  close_bus(connection);
  return result;
}

std::shared_ptr<Opener> make_desktop_opener() { return std::make_shared<DesktopOpener>(); }

std::shared_ptr<Opener> opener() {
  // Testing and filling the slot happen inside one with() call. The caller gets its own
  // shared_ptr, which keeps the opener alive even if set_opener replaces it meanwhile.
  return opener_slot().with([](std::shared_ptr<Opener>& current) {
    if (!current) current = make_desktop_opener();
    return current;
  });
}

std::shared_ptr<Opener> set_opener(std::shared_ptr<Opener> next) {
  // A null argument brings the desktop opener back instead of emptying the slot.
  if (!next) next = make_desktop_opener();
  return opener_slot().exchange(std::move(next));
}

// ---- launching nothing ----

std::expected<void, std::string> NullOpener::launch_uri(const std::string& uri) {
  std::lock_guard lock(mutex_);
  launched_.push_back(uri);
  return {};
}

// Success is the only answer, so reveal() stops after this step and adds nothing to launched_.
std::expected<void, std::string> NullOpener::show_item(const std::string& file_uri) {
  std::lock_guard lock(mutex_);
  shown_.push_back(file_uri);
  return {};
}

// Returns a copy made under the lock, so later launches do not change what the caller holds.
std::vector<std::string> NullOpener::launched() const {
  std::lock_guard lock(mutex_);
  return launched_;
}

std::vector<std::string> NullOpener::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void NullOpener::clear() {
  std::lock_guard lock(mutex_);
  launched_.clear();
  shown_.clear();
}

}  // namespace tovrel::platform
