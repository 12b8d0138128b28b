#pragma once
// A target's face-recognition collection id: read from the target's row, else started once
// through the web client and stored there, so later uploads of the target send it along.
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

namespace tovrel::actors::upload {

// The stored id, else a new collection (stored, or only returned when storing fails). Calls for
// one target run one at a time, so concurrent callers start one collection. A stop request
// abandons the web-service call and its retry waits.
std::expected<std::string, std::string> ensure_collection_id(std::string_view target_id,
                                                             std::string_view target_type,
                                                             std::stop_token stop = {});

}  // namespace tovrel::actors::upload
