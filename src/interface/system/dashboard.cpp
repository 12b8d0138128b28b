/*
 * Builds the signed-in dashboard address and passes it to the browser through a short-lived local
 * HTML page. open_dashboard_checkin gets the address from dashboard_url, writes the page into a
 * private folder, opens it and then arranges its removal. Pages awaiting the built-in removal sit
 * in one process-wide map behind a mutex, shared by the timer task, the start-up sweep and
 * remove_dashboard_pages. A page is unlinked and dropped from the map under one lock, so the timer
 * and the final clean-up do not work on the same entry at once.
 */
#include "interface/system/dashboard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "interface/system/app.hpp"
#include "modules/auth/token.hpp"
#include "platform/fs.hpp"
#include "platform/local_filesystem.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
#include "runtime/timer.hpp"
#include "shared/env.hpp"
#include "shared/html.hpp"
#include "shared/text.hpp"
#include "shared/url.hpp"
#include "shared/utils.hpp"
#include "shared/uuid.hpp"
#include "telemetry/log.hpp"

namespace tovrel::interface::system {
namespace {

constexpr std::string_view kTarget = "app::interface::system::dashboard";
constexpr std::string_view kNoToken = "Token não encontrado. Faça login novamente.";
constexpr std::string_view kBadPath = "Path do dashboard inválido";
constexpr std::string_view kPathNotAllowed = "Path do dashboard não permitido";

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string chosen_base() {
  // Only an absent value passes the choice on to the next source; a present one is used as it
  // stands, and dashboard_url judges whether it is a valid base.
  auto base = shared::read_unicode_env(kDashboardUrlVariable);
  if (!base) base = shared::read_unicode_env(kDashboardUrlFallbackVariable);
  return std::string(without_trailing_slashes(base.value_or(kDefaultDashboardUrl)));
}

// Refuses what could steer the address away from the base or disturb its query: "//host" names
// another host, ".." climbs, "?" and "#" would start a query or fragment before the token is
// added, and URL parsers may read a backslash as a slash.
bool path_form_ok(std::string_view path) {
  if (path.empty() || shared::trim_whitespace(path).size() != path.size()) return false;
  if (!path.starts_with('/') || path.starts_with("//")) return false;
  for (std::string_view bad : {"://", "\\", "?", "#", ".."}) {
    if (shared::contains(path, bad)) return false;
  }
  return true;
}

bool page_allowed(std::string_view path) {
  if (path == "/checkin") return true;
  for (std::string_view prefix : {"/albums/", "/events/"}) {
    // The whole rest must be one id: "/albums/ab-1" leaves "ab-1" and passes, while "/albums/"
    // leaves an empty id and "/albums/a/b" leaves one with a slash, and both are refused.
    if (path.starts_with(prefix)) return is_safe_dashboard_id(path.substr(prefix.size()));
  }
  return false;
}

// Only a base on this machine may carry the token without TLS.
bool loopback_host(const std::optional<std::string>& host) {
  if (!host) return false;
  if (*host == "localhost" || *host == "[::1]") return true;
  // The prefix alone is not enough: "127.example.com" has it too, and its letters are what rule it
  // out below.
  if (!host->starts_with("127.")) return false;
  for (const char c : *host) {
    if (c != '.' && (c < '0' || c > '9')) return false;  // a name, not an IPv4 address
  }
  return true;
}

// Where the pages' folder may be: the user's runtime folder (emptied at logout), else the data
// folder's run/, as the second-launch socket. A place other users could write is used only once
// it is checked this user's alone.
std::vector<std::filesystem::path> page_parents() {
  const auto data = platform::app_data_dir();
  // An empty data folder stays empty, because joining it with "run" would give a path relative to
  // the working directory. Empty parents are skipped by page_folder and by the sweep.
  return {platform::app_runtime_dir(), data.empty() ? data : data / "run"};
}

// A folder, not a link, of this user.
bool own_real_folder(const platform::FileSystem& fs, const std::filesystem::path& path) {
  // lstat reports on a link itself, so a link to a folder fails the S_ISDIR test.
  const auto st = fs.lstat(path.string());
  return st && S_ISDIR(st->st_mode) && st->st_uid == ::geteuid();
}

// The sweep recognises pages of earlier runs by this prefix and suffix; after a change to either,
// pages already on disk are no longer matched.
constexpr std::string_view kPagePrefix = "painel-";
constexpr std::string_view kPageSuffix = ".html";

// The pages this process wrote that are still on disk, each removed at its time or at the end
// through the file system that holds it.
struct WrittenPages {
  std::mutex mutex;
  // Guarded by mutex. The file systems are held by plain pointer, so each must outlive its entry
  // here.
  std::map<std::filesystem::path, const platform::FileSystem*> pages;
  std::shared_ptr<runtime::Executor> executor =
      std::make_shared<runtime::Executor>("dashboard-pages", 1);
  // Built from executor, so it has to stay declared after it.
  runtime::Timer timer{"dashboard-pages", executor};
};

// Leaked: the end of the process removes the pages, and no static destructor may join a thread.
WrittenPages& written_pages() {
  static auto* pages = new WrittenPages();
  return *pages;
}

// A page that is no longer in the map is left alone, which makes a timer task harmless when
// remove_dashboard_pages came first. The entry goes even when unlink fails, so there is no second
// try.
void remove_page(const std::filesystem::path& page) {
  auto& written = written_pages();
  std::lock_guard lock(written.mutex);
  if (const auto it = written.pages.find(page); it != written.pages.end()) {
    (void)it->second->unlink(page.string());
    written.pages.erase(it);
  }
}

void remove_page_at(const platform::FileSystem& fs, const std::filesystem::path& page,
                    runtime::Timer::Clock::time_point due) {
  auto& written = written_pages();
  {
    // The page is recorded before it is scheduled, so the end of the process finds it even if the
    // timer never fires. The inner scope drops the lock before the timer is called, because
    // remove_page takes the same non-recursive mutex.
    std::lock_guard lock(written.mutex);
    written.pages[page] = &fs;
  }
  written.timer.schedule_at(due, [page] { remove_page(page); });
}

// A page that sends the browser on to `url` at once, readable by this user only.
std::expected<std::filesystem::path, std::string> page_folder(
    const platform::FileSystem& fs, const std::vector<std::filesystem::path>& parents) {
  std::string reasons;
  for (const auto& parent : parents) {
    if (parent.empty()) continue;
    // A parent that fails this check is passed over and its reason kept for the final message.
    // Once a parent has passed, a failure in the folder below it is returned at once and no other
    // parent is tried.
    if (auto fit = platform::checked_private_dir(parent); !fit) {
      reasons += (reasons.empty() ? "" : "; ") + parent.string() + ": " + fit.error();
      continue;
    }
    const auto folder = parent / "painel";
    if (auto made = platform::create_private_dirs(folder); !made) {
      return std::unexpected(shared::os_error_text(made.error()));
    }
    // A folder left by an older run keeps whatever mode it had: it is made private again (no
    // other user can have put a link here, in a folder that is this user's alone).
    if (auto tightened = fs.chmod(folder.string(), 0700); !tightened) {
      return std::unexpected(shared::os_error_text(tightened.error()));
    }
    if (auto fit = platform::private_dir_as_found(folder); !fit) {
      return std::unexpected(folder.string() + ": " + fit.error());
    }
    return folder;
  }
  return std::unexpected(reasons.empty() ? std::string("nenhuma pasta para a página") : reasons);
}

std::expected<std::filesystem::path, std::string> write_redirect_page(
    const platform::FileSystem& fs, const std::vector<std::filesystem::path>& parents,
    const std::string& url) {
  const auto chosen = page_folder(fs, parents);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& folder = *chosen;
  const auto page =
      folder / (std::string(kPagePrefix) + shared::random_hex(16) + std::string(kPageSuffix));
  // The address stands inside two quoted attributes, so it is escaped to keep a quote or "&" in it
  // from changing the markup.
  const std::string attribute = shared::escape_html_attribute(url);
  // The refresh with a delay of 0 moves on at once, the link serves a browser that does not follow
  // it, and no-referrer keeps the browser from naming this page to the site.
  const std::string body =
      "<!doctype html>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      attribute +
      "\">\n"
      "<title>Tovrel</title>\n<a href=\"" +
      attribute + "\">Abrir o painel</a>\n";
  // O_EXCL makes an existing name, even a link, an error instead of a file to write into. The mode
  // is given at creation, so the page is never readable by others, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  const auto opened =
      fs.open(page.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!opened) return std::unexpected(shared::os_error_text(opened.error()));
  const auto written = platform::write_all(fs, *opened, body);
  ::close(*opened);
  // The caller never learns the name of a half-written page and so could not schedule its removal;
  // it is deleted here.
  if (!written) {
    (void)fs.unlink(page.string());
    return std::unexpected(shared::os_error_text(written.error()));
  }
  return page;
}

}  // namespace

std::expected<std::string, std::string> dashboard_url(std::string_view path) {
  auto stored = modules::auth::get_token();
  if (!stored) return std::unexpected(std::string(kNoToken));
  const std::string base_text = chosen_base();
  // Trimmed before the test, so a token of nothing but whitespace counts as missing.
  const std::string token(shared::trim_whitespace(*stored));
  if (token.empty()) return std::unexpected(std::string(kNoToken));
  if (!path_form_ok(path)) return std::unexpected(std::string(kBadPath));
  if (!page_allowed(path)) return std::unexpected(std::string(kPathNotAllowed));

  const std::string_view trimmed = shared::trim_whitespace(base_text);
  if (trimmed.empty()) return std::unexpected(std::string("URL base do dashboard vazia"));
  auto base = shared::parse_url(std::string(without_trailing_slashes(trimmed)) + "/");
  if (!base) return std::unexpected("URL base do dashboard inválida: " + base.error());
  if (base->scheme != "http" && base->scheme != "https") {
    return std::unexpected(std::string("URL base do dashboard deve usar HTTP ou HTTPS"));
  }
  if (base->scheme == "http" && !loopback_host(base->host)) {
    return std::unexpected(std::string("URL base do dashboard deve usar HTTPS"));
  }
  // A base with no path of its own gets "/dashboard/"; the empty last segment stands for the
  // closing slash.
  if (base->pathname() == "/") base->path = {"dashboard", ""};

  // The leading slash, which path_form_ok guarantees, is dropped because a path starting with one
  // would replace the base's path instead of extending it.
  auto url = shared::parse_url(path.substr(1), *base);
  if (!url) return std::unexpected("Erro ao montar URL do dashboard: " + url.error());
  shared::append_form_pair(*url, "token", token);
  return url->href();
}

std::expected<void, std::string> open_dashboard_checkin(std::string_view path,
                                                        const DashboardPageDeps& deps) {
  auto url = dashboard_url(path);
  if (!url) return std::unexpected(std::move(url.error()));
  // Reached only after dashboard_url accepted the path, so the logged text is one of the permitted
  // forms.
  telemetry::info(kTarget, "[Painel] abrindo dashboard no navegador", {{"dashboard_path", path}});
  auto page = write_redirect_page(
      *deps.fs,
      deps.parent.empty() ? page_parents() : std::vector<std::filesystem::path>{deps.parent}, *url);
  if (!page) return std::unexpected("Erro ao abrir dashboard: " + page.error());
  auto opened = platform::opener()->open_page(page->string());
  // The browser reads the page within moments; it is removed whatever the opener answered.
  if (deps.remove_later) {
    deps.remove_later(*page);
  } else {
    remove_page_at(*deps.fs, *page, runtime::Timer::Clock::now() + kDashboardPageLifetime);
  }
  if (!opened) return std::unexpected("Erro ao abrir dashboard: " + opened.error());
  return {};
}

void remove_dashboard_pages() {
  auto& written = written_pages();
  // Held through all the unlinks: a timer task due at the same moment either finishes its page
  // first or finds the map empty.
  std::lock_guard lock(written.mutex);
  for (const auto& [page, fs] : written.pages) (void)fs->unlink(page.string());
  written.pages.clear();
}

void sweep_dashboard_pages(const std::vector<std::filesystem::path>& parents,
                           const platform::FileSystem& fs) {
  // The data folder itself is where older runs wrote them.
  auto folders = parents;
  if (folders.empty()) {
    folders = page_parents();
    folders.push_back(platform::app_data_dir());
  }
  // Two clocks are read because a file's modification time is wall time, while the timer wants a
  // point on its own clock. Only the age, a difference, passes from one to the other.
  const auto now_wall = std::chrono::system_clock::now().time_since_epoch();
  const auto now = runtime::Timer::Clock::now();
  for (const auto& parent : folders) {
    if (parent.empty()) continue;
    const auto folder = parent / "painel";
    // Nothing is removed through a link or in a folder of another user.
    if (!own_real_folder(fs, parent) || !own_real_folder(fs, folder)) continue;
    auto listing = fs.list(folder.string());
    if (!listing) continue;
    for (;;) {
      const auto next = (*listing)->next();
      // An error while listing ends this folder just as its last entry does, and the sweep goes on
      // with the next one.
      if (!next || !*next) break;
      const std::string& name = **next;
      if (!name.starts_with(kPagePrefix) || !name.ends_with(kPageSuffix)) continue;
      const auto path = folder / name;
      const auto st = fs.stat(path.string());
      if (!st || !S_ISREG(st->st_mode)) continue;
      const auto written =
          std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec);
      const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now_wall - written);
      if (age >= kDashboardPageLifetime) {
        (void)fs.unlink(path.string());
      } else {
        // A page 12 s old is removed 18 s from now. A modification time in the future gives a
        // negative age, which is raised to 0 so that the wait never exceeds the full lifetime.
        remove_page_at(fs, path,
                       now + (kDashboardPageLifetime - std::max(age, std::chrono::nanoseconds(0))));
      }
    }
  }
}

std::expected<void, std::string> open_url(std::string_view url) {
  if (auto opened = platform::opener()->open(url); !opened) {
    return std::unexpected("Erro ao abrir URL: " + opened.error());
  }
  return {};
}

}  // namespace tovrel::interface::system
