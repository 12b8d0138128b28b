#pragma once
// The settings of the shared web-service clients in a test executable: the defaults until a
// test sets its own, which it does before the first get_*_client (short time-outs, a trust
// anchor). The listings read theirs at every attempt.
#include "http/client.hpp"

namespace tovrel::http {

using TestClientSettings = SharedClientSettings;

void set_client_settings_for_tests(TestClientSettings settings);

}  // namespace tovrel::http
