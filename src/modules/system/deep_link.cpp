#include "modules/system/deep_link.hpp"

#include "platform/fs.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"
#include "shared/url.hpp"
#include "shared/utils.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::system {
namespace {

constexpr std::string_view kTarget = "app::modules::system::deep_link";

// Pieces are trimmed and blank ones dropped: "a.jpg, ,b.jpg" gives "a.jpg" and "b.jpg". Without a
// further comma, the piece is the whole remainder, which is added before returning.
std::vector<std::string> split_paths(std::string_view value) {
  std::vector<std::string> paths;
  for (;;) {
    const auto comma = value.find(',');
    const auto piece = shared::trim_whitespace(value.substr(0, comma));
    if (!piece.empty()) paths.emplace_back(piece);
    if (comma == std::string_view::npos) return paths;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

nlohmann::ordered_json to_json(const DeepLinkPayload& payload) {
  nlohmann::ordered_json j;
  j["files"] = payload.files;
  j["target_id"] = shared::nullable(payload.target_id);
  j["folder_id"] = shared::nullable(payload.folder_id);
  j["recursive"] = payload.recursive;
  return j;
}

std::vector<std::string> extract_upload_files(const std::vector<std::string>& args) {
  // The flag must come right after the program name; {"app", "--upload", "a", "b"} gives "a" and
  // "b", and the flag alone gives an empty list.
  if (args.size() < 2 || args[1] != "--upload") return {};
  std::vector<std::string> files(args.begin() + 2, args.end());
  telemetry::info(
      kTarget, "[DeepLink] - argv --upload contém " + std::to_string(files.size()) + " arquivo(s)");
  return files;
}

std::expected<DeepLinkPayload, std::string> handle_deep_link(std::string_view link,
                                                             const platform::FileSystem& fs) {
  telemetry::info(kTarget, "[DeepLink] - deep link recebido: " + shared::lossy_utf8(link));
  auto url = shared::parse_url(link);
  if (!url) return std::unexpected("URL inválida: " + url.error());
  if (url->scheme != "tovrel")
    return std::unexpected(std::string("Scheme inválido. Esperado: tovrel"));
  if (url->host != "upload") return std::unexpected(std::string("Ação inválida. Esperado: upload"));

  DeepLinkPayload payload;
  std::vector<std::string> named;
  // A repeated parameter replaces the earlier one, so files=a&files=b leaves only b. Unknown
  // parameters are logged and do not reject the link.
  for (auto& [key, value] : shared::parse_form(url->query.value_or(""))) {
    if (key == "files") {
      named = split_paths(value);
    } else if (key == "album") {
      payload.target_id = std::move(value);
    } else if (key == "folder") {
      payload.folder_id = std::move(value);
    } else if (key == "recursive") {
      // Only the exact text "true" turns this on; "1" or "True" turns it off.
      payload.recursive = value == "true";
    } else {
      telemetry::info(kTarget, "[DeepLink] - parâmetro desconhecido: " + key + " = " + value);
    }
  }
  if (named.empty()) return std::unexpected(std::string("Nenhum arquivo especificado"));

  // A path that cannot be found is logged and left out, so one missing file does not stop the
  // others; the link fails only when no path remains.
  for (auto& path : named) {
    if (fs.stat(path)) {
      payload.files.push_back(std::move(path));
    } else {
      telemetry::info(kTarget, "[DeepLink] - arquivo não encontrado: " + path);
    }
  }
  if (payload.files.empty())
    return std::unexpected(std::string("Nenhum arquivo válido encontrado"));
  telemetry::info(kTarget, "[DeepLink] - deep link processado: " +
                               std::to_string(payload.files.size()) + " arquivos válidos");
  return payload;
}

}  // namespace tovrel::modules::system
