#pragma once
// One remote photo or video as the web service describes it: read by the web client from a
// listing page, stored by the remote media cache.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovrel::shared {

// One remote photo as the web service describes it.
struct PhotoSync {
  std::int64_t id = 0;
  std::string nome;
  std::string mini_url;
  std::string med_url;
  std::optional<std::string> arquivo_url;
  std::optional<std::int64_t> id_pasta;
  std::int64_t preco_cents = 0;
  bool capa_album = false;
  std::string created_at;
  std::string updated_at;

  // Strict reading of a parsed object (unknown keys ignored).
  static std::expected<PhotoSync, std::string> from_json(const nlohmann::json& value);
  // Parses the text first, refusing a key given twice.
  static std::expected<PhotoSync, std::string> parse(std::string_view text);
};

// One remote video as the web service describes it.
struct VideoSync {
  std::int64_t id = 0;
  std::string nome;
  std::string arquivo_url;
  std::optional<std::string> thumbnail_url;
  std::optional<std::int64_t> id_pasta;
  std::int64_t preco_cents = 0;
  bool processing = false;
  std::optional<std::int64_t> duracao;
  std::int64_t tamanho = 0;
  std::string created_at;
  std::string updated_at;

  static std::expected<VideoSync, std::string> from_json(const nlohmann::json& value);
  static std::expected<VideoSync, std::string> parse(std::string_view text);
};

}  // namespace tovrel::shared
