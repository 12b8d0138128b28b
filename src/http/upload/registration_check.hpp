#pragma once
// Whether an earlier registration POST of a file reached the web service, which answers no
// storage name: its original name in the remote folder's listing. One listing of a target,
// folder and kind serves every check that began before it was read.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tovrel::http::upload {

struct RegisteredLookup {
  std::string target_id;
  std::string target_type;
  bool video = false;
  std::optional<std::int64_t> folder_id;  // absent: the target's root
  std::string original_name;
  // A listing read before this moment may miss the POST in question.
  std::chrono::steady_clock::time_point since{};
};

// The listed item's remote id (0 for a photo) when the name is there, none when it is not, or
// the listing's error.
std::expected<std::optional<std::int64_t>, std::string> find_registered(
    const RegisteredLookup& lookup);

}  // namespace tovrel::http::upload
