#pragma once
// The noise filter of error reports: expected, transient or user-caused conditions that never
// reach the error service.
#include <string_view>

namespace tovrel::observability {

// True when the lower-cased text contains one of the known noise texts or ends with " 404".
bool is_drop_noise(std::string_view text);

}  // namespace tovrel::observability
