/*
 * Keeps the delay as a bare millisecond count, which holds until the next store.
 */
#include "support/modules/token_file.hpp"

#include "modules/auth/token_storage.hpp"

namespace tovrel::modules::auth {

void set_token_file_settle_delay(std::chrono::milliseconds delay) {
  detail::token_file_settle_delay_ms().store(delay.count());
}

}  // namespace tovrel::modules::auth
