#pragma once
// The tests' way into the token file's timing; defined here, never in the program.
#include <chrono>

namespace tovrel::modules::auth {

// Pause after a write before its result is checked (the program keeps 50 ms).
void set_token_file_settle_delay(std::chrono::milliseconds delay);

}  // namespace tovrel::modules::auth
