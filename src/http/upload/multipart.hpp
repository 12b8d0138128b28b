#pragma once
// Multipart upload of a large video: the four web-service calls (create, sign a part, complete,
// abort), the part plan, and the driver that stores the file part by part from one buffer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/upload/dto_helpers.hpp"
#include "platform/file_handles.hpp"

namespace tovrel::http::upload {

// The result text when the row stopped being this job's before the transfer ended.
inline constexpr std::string_view kAbandonedText =
    "Upload abandonado: a linha não está mais em 'uploading'";

struct CompletedPart {
  std::int32_t part_number = 0;
  std::string content_length = "0";
  std::string etag;
  std::string e_tag;       // "ETag" as the storage answered it, quotes kept
  std::uint64_t size = 0;  // the part's bytes; kept on the row, not sent
};

// A multipart upload an earlier attempt of the row created, with the parts it stored.
struct StoredMultipart {
  std::string key;
  std::string upload_id;
  bool completed = false;
  std::vector<CompletedPart> parts{};
};

// The parts as the row keeps them, and read back; a text that is not such a list reads as none.
std::string parts_row_text(const std::vector<CompletedPart>& parts);
std::vector<CompletedPart> parts_from_row_text(std::string_view text);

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
// member) or the boolean true there; any other "success" value is a refusal, and a storage error
// document (<Error>) a failed attempt like a 5xx. After an attempt left unanswered (no reply, cut
// reply, 5xx), a "NoSuchUpload" means the upload was completed or is gone: false, and the
// registration decides. True: completed.
std::expected<bool, std::string> multipart_complete(const std::vector<CompletedPart>& parts,
                                                    std::string_view upload_id,
                                                    std::string_view key);
// One attempt; a refusal is only logged. False when the service knows no such upload any more
// ("NoSuchUpload"): it was completed, or given up before.
std::expected<bool, std::string> multipart_abort(std::string_view upload_id, std::string_view key);

// Opens access to a file for as long as the answer is held; null: none was needed or given.
using FileAccess = std::function<std::shared_ptr<const void>(const std::string& file_path)>;

struct MultipartSettings {
  PartLimits limits{};
  std::function<std::chrono::milliseconds(std::uint64_t part_length)> part_timeout =
      [](std::uint64_t len) { return std::chrono::seconds(part_timeout_secs(len)); };
  platform::OpenRetryDeps open{};
  // Runs after every stored part (the last one included, so before the completion) with the
  // bytes stored so far; an error fails the upload.
  std::function<std::expected<void, std::string>(std::uint64_t bytes_sent)> after_part;
  // Runs once the upload exists, with its key and upload id (the parts kept for an earlier one
  // are dropped); an error gives the upload up.
  std::function<std::expected<void, std::string>(std::string_view key, std::string_view upload_id)>
      on_created;
  // Keeps a stored part with the upload's progress after it, in one write; false when the row is
  // no longer the job's (the upload is given up), an error ends the attempt with the parts kept.
  // Empty: the progress goes to the reporter and nothing is kept.
  std::function<std::expected<bool, std::string>(std::string_view upload_id,
                                                 const CompletedPart& part, std::uint32_t percent)>
      record_part;
  // Runs once the complete succeeded; an error is only logged (the object is assembled).
  std::function<std::expected<void, std::string>()> on_completed;
  // Held while the upload runs. Empty: none.
  FileAccess file_access;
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
  // An upload an earlier attempt left open: it goes on from its first part not stored.
  std::optional<StoredMultipart> resume{};
};

struct MultipartDone {
  std::string key;
  // The upload is gone after every part was stored by an earlier attempt: a complete whose answer
  // never arrived may have assembled it. The registration decides.
  bool unseen = false;
  // Bytes an earlier attempt stored that this one did not send again.
  std::uint64_t resumed_bytes = 0;
};

// Creates (or resumes), stores every part not stored yet and completes. Every part reads exactly
// its planned length: a file that ends sooner fails the upload. An upload the service no longer
// knows, or whose parts its complete refuses, is aborted and the file sent again from its first
// part in a new upload, once. Other failures keep the upload and its parts for the next attempt,
// unless they are final; a final failure, and a row no longer the job's, abort it.
std::expected<MultipartDone, std::string> execute_multipart_upload(
    QueueProgressReporter reporter, const MultipartFile& file,
    const MultipartSettings& settings = {});

}  // namespace tovrel::http::upload
