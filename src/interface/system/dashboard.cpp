#include "interface/system/dashboard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "interface/system/app.hpp"
#include "modules/auth/token.hpp"
#include "platform/fs.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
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
  auto base = shared::read_unicode_env(kDashboardUrlVariable);
  if (!base) base = shared::read_unicode_env(kDashboardUrlFallbackVariable);
  return std::string(without_trailing_slashes(base.value_or(kDefaultDashboardUrl)));
}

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
    if (path.starts_with(prefix)) return is_safe_dashboard_id(path.substr(prefix.size()));
  }
  return false;
}

// Only a base on this machine may carry the token without TLS.
bool loopback_host(const std::optional<std::string>& host) {
  if (!host) return false;
  if (*host == "localhost" || *host == "[::1]") return true;
  if (!host->starts_with("127.")) return false;
  for (const char c : *host) {
    if (c != '.' && (c < '0' || c > '9')) return false;  // a name, not an IPv4 address
  }
  return true;
}


// The user's runtime folder (private to the user, emptied at logout), else the data folder.
std::filesystem::path page_parent() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / "tovrel-uploader";
  return platform::app_data_dir();
}

// A page that sends the browser on to `url` at once, readable by this user only.
std::expected<std::filesystem::path, std::string> write_redirect_page(
    const std::filesystem::path& parent, const std::string& url) {
  const auto folder = parent / "painel";
  if (auto made = platform::create_private_dirs(folder); !made) {
    return std::unexpected(shared::os_error_text(made.error()));
  }
  // A folder left by an older run keeps whatever mode it had: it is made private again.
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(shared::os_error_text(errno));
  const auto page = folder / ("painel-" + shared::random_hex(16) + ".html");
  const std::string attribute = shared::escape_html_attribute(url);
  const std::string body = "<!doctype html>\n<meta charset=\"utf-8\">\n"
                           "<meta name=\"referrer\" content=\"no-referrer\">\n"
                           "<meta http-equiv=\"refresh\" content=\"0;url=" + attribute + "\">\n"
                           "<title>Tovrel</title>\n<a href=\"" + attribute + "\">Abrir o painel</a>\n";
  const int fd = ::open(page.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(shared::os_error_text(errno));
  std::size_t written = 0;
  while (written < body.size()) {
    const auto n = ::write(fd, body.data() + written, body.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      std::error_code ignored;
      std::filesystem::remove(page, ignored);
      return std::unexpected(shared::os_error_text(error));
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return page;
}

}  // namespace

std::expected<std::string, std::string> dashboard_url(std::string_view path) {
  auto stored = modules::auth::get_token();
  if (!stored) return std::unexpected(std::string(kNoToken));
  const std::string base_text = chosen_base();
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
  if (base->pathname() == "/") base->path = {"dashboard", ""};

  auto url = shared::parse_url(path.substr(1), *base);
  if (!url) return std::unexpected("Erro ao montar URL do dashboard: " + url.error());
  shared::append_form_pair(*url, "token", token);
  return url->href();
}

std::expected<void, std::string> open_dashboard_checkin(std::string_view path,
                                                        const DashboardPageDeps& deps) {
  auto url = dashboard_url(path);
  if (!url) return std::unexpected(std::move(url.error()));
  telemetry::info(kTarget, "[Painel] abrindo dashboard no navegador", {{"dashboard_path", path}});
  auto page = write_redirect_page(deps.parent.empty() ? page_parent() : deps.parent, *url);
  if (!page) return std::unexpected("Erro ao abrir dashboard: " + page.error());
  auto opened = platform::opener()->open_page(page->string());
  // The browser reads the page within moments; it is removed whatever the opener answered.
  if (deps.remove_later) {
    deps.remove_later(*page);
  } else {
    std::thread([page = *page] {
      std::this_thread::sleep_for(kDashboardPageLifetime);
      std::error_code ignored;
      std::filesystem::remove(page, ignored);
    }).detach();
  }
  if (!opened) return std::unexpected("Erro ao abrir dashboard: " + opened.error());
  return {};
}

std::expected<void, std::string> open_url(std::string_view url) {
  if (auto opened = platform::opener()->open(url); !opened) {
    return std::unexpected("Erro ao abrir URL: " + opened.error());
  }
  return {};
}

}  // namespace tovrel::interface::system
