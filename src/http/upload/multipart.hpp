#pragma once
// Multipart upload of a large video: the four web-service calls (create, sign a part, complete,
// abort), the part plan, and the driver that stores the file part by part from one buffer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/upload/dto_helpers.hpp"
#include "platform/file_handles.hpp"

namespace tovrel::http::upload {

struct CompletedPart {
  std::int32_t part_number = 0;
  std::string content_length = "0";
  std::string etag;
  std::string e_tag;  // "ETag" as the storage answered it, quotes kept
};

struct PartLimits {
  std::uint64_t min_part = 10'485'760;  // 10 MiB
  std::uint64_t max_part = 52'428'800;  // 50 MiB
};

struct PartPlan {
  std::uint64_t part_size = 0;
  std::int32_t part_count = 0;
};

// size / 15 clamped to the limits; the count rounded up. Pure.
PartPlan plan_parts(std::uint64_t file_size, const PartLimits& limits = {});
// 600 to 3600 s: whole MiB plus whole 2 MiB of the part.
std::uint64_t part_timeout_secs(std::uint64_t part_length);

std::expected<MultipartInitData, std::string> multipart_init(std::string_view target_id,
                                                             std::string_view target_type,
                                                             std::string_view file_name,
                                                             std::string_view content_type);
std::expected<std::string, std::string> multipart_sign_part(std::string_view upload_id,
                                                            std::string_view key,
                                                            std::int32_t part_number);
// A 2xx succeeds when its body has no "success" (empty, not JSON, not an object, or without the
// member) or the boolean true there; any other "success" value is a refusal. After an attempt
// left unanswered (no reply, cut reply, 5xx), a "NoSuchUpload" means the upload was completed
// or is gone: the call succeeds and the registration decides.
std::expected<void, std::string> multipart_complete(const std::vector<CompletedPart>& parts,
                                                    std::string_view upload_id,
                                                    std::string_view key);
// One attempt; a refusal is only logged. False when the service knows no such upload any more
// ("NoSuchUpload"): it was completed, or given up before.
std::expected<bool, std::string> multipart_abort(std::string_view upload_id, std::string_view key);

struct MultipartSettings {
  PartLimits limits{};
  std::function<std::chrono::milliseconds(std::uint64_t part_length)> part_timeout =
      [](std::uint64_t len) { return std::chrono::seconds(part_timeout_secs(len)); };
  platform::OpenRetryDeps open{};
  // Runs after every stored part (the last one included, so before the completion) with the
  // bytes stored so far; an error fails the upload.
  std::function<std::expected<void, std::string>(std::uint64_t bytes_sent)> after_part;
  // Runs once the upload exists, with its key and upload id; an error gives the upload up.
  std::function<std::expected<void, std::string>(std::string_view key, std::string_view upload_id)>
      on_created;
  // Runs once the complete succeeded; an error is only logged (the object is assembled).
  std::function<std::expected<void, std::string>()> on_completed;
};

struct MultipartFile {
  std::string target_id;
  std::string target_type;
  std::string file_path;
  std::string content_type;
  std::string storage_name;
  std::string original_name;
  // The size the parts are planned from and must add up to; absent: the file's size now.
  std::optional<std::uint64_t> size{};
};

// Creates, stores every part and completes; answers the object key. Every part reads exactly
// its planned length: a file that ends sooner fails the upload. Once the upload exists, every
// failure sends one best-effort abort.
std::expected<std::string, std::string> execute_multipart_upload(
    QueueProgressReporter reporter, const MultipartFile& file,
    const MultipartSettings& settings = {});

}  // namespace tovrel::http::upload
