#pragma once
// One streamed PUT of a whole file to a presigned storage URL, reporting progress as the file is
// read, with a request time-out chosen by the file's size.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_handles.hpp"

namespace tovrel::http::upload {

// The time-out band of a file size in seconds (120 up to 1,000,000 bytes ... 36000 above
// 1,000,000,000). Files above 200,000,000 bytes keep the 4800 s of the band below them.
std::uint64_t timeout_secs_for_size(std::uint64_t size);

using ProgressCallback = std::function<void(std::uint32_t percent)>;

struct DirectUploadSettings {
  // The request time-out (and outer limit) of a file size; tests shorten it.
  std::function<std::chrono::milliseconds(std::uint64_t size)> timeout = [](std::uint64_t size) {
    return std::chrono::seconds(timeout_secs_for_size(size));
  };
  platform::OpenRetryDeps open{};
};

// The file reader inside the request body: reads of at most 4096 bytes, each reporting a
// strictly rising percent of at most 99 (nothing for an empty file).
class ProgressReader {
 public:
  ProgressReader(platform::ReadFile file, std::uint64_t total_bytes, ProgressCallback on_progress,
                 const platform::FileSystem& fs = platform::real_filesystem());

  // Bytes read into `buffer` (at most min(max, 4096)), 0 at the end of the file.
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t max);

 private:
  const platform::FileSystem& fs_;
  platform::ReadFile file_;
  std::uint64_t total_bytes_;
  ProgressCallback on_progress_;
  std::uint64_t bytes_read_ = 0;
  std::uint32_t last_percent_ = 0;
};

// One attempt; success, or an error text of the PUT's tables. The caller holds the file's
// security scope. The body is declared with `length` (the file's size when absent) and never
// reads past it; a file that ends before it aborts the request.
std::expected<void, std::string> upload_to_s3_no_retry(
    std::string_view presigned_url, std::string_view file_path, std::string_view content_type,
    ProgressCallback on_progress, const DirectUploadSettings& settings = {},
    std::optional<std::uint64_t> length = std::nullopt);

}  // namespace tovrel::http::upload
