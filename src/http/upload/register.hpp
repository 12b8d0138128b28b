#pragma once
// Registration of an uploaded file with the web service: a photo by form, a video by JSON.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tovrel::http::upload {

struct RegistrationInput {
  std::string target_id;
  std::string target_type;
  std::string storage_name;
  std::string original_name;
  std::optional<std::int64_t> folder_id;
  bool substituir = false;
  std::optional<std::string> collection_id;
};

// POST /up/salvar-foto, retried as "register_photo". A success carries no id.
std::expected<std::optional<std::int64_t>, std::string> register_photo(
    const RegistrationInput& input);

// POST /uploads/salvar-video, retried as "register_video"; the video's remote id.
std::expected<std::int64_t, std::string> register_video(const RegistrationInput& input);

}  // namespace tovrel::http::upload
