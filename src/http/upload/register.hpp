#pragma once
// Registration of an uploaded file with the web service: a photo by form, a video by JSON.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace tovrel::http::upload {

// Shared by every attempt of one file's registration: whether a POST may have reached the
// service without an answer (no reply, time-out, cut reply, 5xx, unreadable 2xx), and how to
// find out whether it was applied. Without `applied` a later attempt simply sends again.
struct RegistrationRecheck {
  bool unanswered = false;
  // The POST ran out of time without an answer: it may still be applied later, so the attempt
  // ends here and the check waits for a later claim instead of following at once.
  bool timed_out = false;
  // The remote id when the earlier POST was applied, none to send again, or an error that fails
  // the attempt (nothing is sent).
  std::function<std::expected<std::optional<std::int64_t>, std::string>()> applied;
};

struct RegistrationInput {
  std::string target_id;
  std::string target_type;
  std::string storage_name;
  std::string original_name;
  std::optional<std::int64_t> folder_id;
  bool substituir = false;
  std::optional<std::string> collection_id;
  RegistrationRecheck* recheck = nullptr;
};

// POST /up/salvar-foto, retried as "register_photo". A success carries no id.
std::expected<std::optional<std::int64_t>, std::string> register_photo(
    const RegistrationInput& input);

// POST /uploads/salvar-video, retried as "register_video"; the video's remote id.
std::expected<std::int64_t, std::string> register_video(const RegistrationInput& input);

}  // namespace tovrel::http::upload
