#pragma once
// A self-signed certificate for 127.0.0.1 and localhost, made at start for the TLS mode.
#include <expected>
#include <string>

#include "fake-service/http_server.hpp"

namespace tovrel::fake {

std::expected<http::TlsIdentity, std::string> make_loopback_identity();

}  // namespace tovrel::fake
