#pragma once
// A target's face-recognition collection, started through "/up/init"; its id is kept in the
// target's row by the caller.
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace tovrel::http::upload {

// The reply of "/up/init". Keys not listed are ignored; a missing required key, a key given
// twice or a value of another type makes the reply unreadable.
struct InitResponse {
  std::string status;
  std::string collection_id;
  std::optional<std::string> message;

  static std::expected<InitResponse, std::string> parse(std::string_view body);
};

// POST /up/init, retried as "init_collection".
std::expected<std::string, std::string> init_collection(std::string_view target_id,
                                                        std::string_view target_type,
                                                        std::stop_token stop = {});

// The field naming the target: "evento" for exactly that kind, "album" for any other.
void append_target_to_form(FormBody& form, std::string_view target_id,
                           std::string_view target_type);

}  // namespace tovrel::http::upload
