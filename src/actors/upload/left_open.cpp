/*
 * Aborts the listed multipart uploads one after another through the web client, on the caller's
 * thread or on a detached one, with no result for the caller.
 */
#include "actors/upload/left_open.hpp"

#include <string_view>
#include <utility>

#include "http/upload/multipart.hpp"
#include "runtime/thread.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::upload {
namespace {

// The aborts are the web client's; their log lines stay under its target.
constexpr std::string_view kLogTarget = "app::http::upload::multipart";

}  // namespace

void abort_left_open(const std::vector<database::repositories::queue::OpenMultipart>& uploads) {
  for (const auto& u : uploads) {
    // Only a true answer is logged here; after an error or a false one the loop goes on to the
    // next upload.
    if (auto aborted = http::upload::multipart_abort(u.upload_id, u.key); aborted && *aborted) {
      telemetry::info(kLogTarget, "[HTTP] - multipart upload abortado (linha encerrada)",
                      {{"upload_id", u.upload_id}, {"key", u.key}});
    }
  }
}

void abort_left_open_detached(std::vector<database::repositories::queue::OpenMultipart> uploads) {
  if (uploads.empty()) return;
  // The list moves into the closure because the detached thread can outlive both this call and its
  // caller.
  runtime::start_thread("multipart-abort", [uploads = std::move(uploads)](std::stop_token) {
    abort_left_open(uploads);
  }).detach();
}

}  // namespace tovrel::actors::upload
