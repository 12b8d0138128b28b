#pragma once
// The transfer of one claimed upload: names, collection id, the single PUT (with a fresh
// presigned URL per attempt) or the multipart upload, then the registration.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/upload/direct_s3.hpp"
#include "http/upload/dto_helpers.hpp"
#include "http/upload/multipart.hpp"
#include "runtime/sleep.hpp"

namespace tovrel::http::upload {

struct UploadJob {
  std::string upload_id;
  std::string target_id;
  std::string target_type;
  std::string file_path;
  std::string media_type;  // exactly "video" selects the video rules
  std::optional<std::int64_t> folder_id;
  std::optional<std::uint64_t> expected_size;  // the size recorded at intake
};

inline constexpr std::uint64_t kMultipartThreshold = 104'857'601;

// The result text when the row stopped being this job's before the registration.
inline constexpr std::string_view kAbandonedText =
    "Upload abandonado: a linha não está mais em 'uploading'";

struct TransferDeps {
  std::function<std::expected<std::string, std::string>(std::string_view target_id,
                                                        std::string_view target_type)>
      ensure_collection;  // empty: ensure_collection_id
  runtime::SleepFn sleep = runtime::sleep_plain;
  std::function<std::uint64_t()> random;  // empty: a per-thread generator
  SteadyNow now = std::chrono::steady_clock::now;
  ProgressWriter progress = persist_queue_progress_update;
  // Asked before the registration: false when the row is no longer 'uploading'.
  std::function<bool()> before_register;
  std::uint64_t multipart_threshold = kMultipartThreshold;
  DirectUploadSettings direct{};
  MultipartSettings multipart{};
};

// The remote media id (0 for a photo) or the error text of the step that failed.
std::expected<std::int64_t, std::string> execute_full_upload_impl(const UploadJob& job,
                                                                  const TransferDeps& deps = {});

}  // namespace tovrel::http::upload
