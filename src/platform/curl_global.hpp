#pragma once
// libcurl's process-wide initialisation, shared by the web client and the error reports.

namespace tovrel::platform {

// Done once for every user of libcurl in the process; false when libcurl could not start.
bool ensure_curl_initialized();

}  // namespace tovrel::platform
