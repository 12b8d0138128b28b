#pragma once
// Wire helpers of the upload protocol: the two names of an uploaded file, the target/file body,
// the reply records, the presigned URL request, the retry rule of the storage PUT and the
// throttled progress writer of one upload.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "shared/json.hpp"

namespace tovrel::http::upload {

inline constexpr std::size_t kMaxOriginalNameChars = 250;

// The last component of the path; "Nome de arquivo inválido" when there is none (a path ending
// in "..", "/", empty) or it is not UTF-8.
std::expected<std::string, std::string> source_name(std::string_view file_path);
// The name limited to 250 Unicode scalars, keeping an extension shorter than that.
std::string original_name(std::string_view source_name);
// 32 random lower-case hex digits followed by the extension of `original_name` (case kept).
std::string storage_name(std::string_view original_name);
std::string storage_name_from(std::span<const std::uint8_t, 16> bytes,
                              std::string_view original_name);

// "evento" exactly for the kind "evento", "album" for any other.
std::string_view target_key(std::string_view target_type);
// {"album"|"evento": id, "arquivo": file_name, "tipo": tipo}, members in byte order.
nlohmann::json build_target_file_json(std::string_view target_id, std::string_view target_type,
                                      std::string_view file_name, std::string_view tipo);

// "12.35": the size in MiB with two decimals, as the messages print it.
std::string size_mb_text(std::uint64_t bytes);
double size_mb(std::uint64_t bytes);

struct PresignedUrlResponse {
  bool success = false;
  std::string url;
  static std::expected<PresignedUrlResponse, std::string> from_json(const nlohmann::json& value);
};

// The reply envelope of the upload module: both members required, also when success is false.
template <class T>
struct ApiResponse {
  bool success = false;
  T data{};

  template <class Read>
  static std::expected<ApiResponse, std::string> read(const nlohmann::json& value, Read read_data) {
    auto fields = shared::RecordFields::from(value, "struct ApiResponse");
    if (!fields) return std::unexpected(std::move(fields.error()));
    ApiResponse reply;
    fields->required("success", reply.success).required("data", reply.data, read_data);
    return fields->finish(std::move(reply));
  }
};

struct MultipartInitData {
  std::string upload_id;  // "uploadId"
  std::string key;
  static std::expected<MultipartInitData, std::string> from_json(const nlohmann::json& value);
};

struct SignPartData {
  std::string url;
  static std::expected<SignPartData, std::string> from_json(const nlohmann::json& value);
};

struct RegisterVideoData {
  std::int64_t id = 0;
  static std::expected<RegisterVideoData, std::string> from_json(const nlohmann::json& value);
};

struct RegisterPhotoResponse {
  std::string status;
  std::string message;
  std::optional<nlohmann::json> benchmark;
  static std::expected<RegisterPhotoResponse, std::string> from_json(const nlohmann::json& value);
};

// Retry-After and X-Request-ID of a reply, kept only when printable.
struct ReplyHeaders {
  std::optional<std::string> retry_after;
  std::optional<std::string> request_id;
  static ReplyHeaders of(const Response& response);
};

// "Erro ao ler resposta: " + the client's error when the body broke off, else none.
std::optional<std::string> body_read_error(const Response& response);
// Authorization, Content-Type and Accept, in that order, with a JSON body.
Request upload_json_request(std::string_view path, std::string_view token,
                            const nlohmann::json& body);

// POST /uploads/url-pre-assinada, retried as "get_presigned_url".
std::expected<std::string, std::string> get_presigned_url(std::string_view target_id,
                                                          std::string_view target_type,
                                                          std::string_view file_name,
                                                          std::string_view mime_type);

// Whether a failed storage PUT is worth a new attempt with a new presigned URL.
bool should_retry_direct_s3_error(std::string_view error);

// Writes one upload's progress to its queue row; the worker supplies it.
using ProgressWriter = std::function<void(const std::string& upload_id, std::uint32_t percent)>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Drops percents that do not rise, writes at most one per 5 points unless 2 s have passed, and
// lets 99 and above through. Writes run off the calling thread, one at a time and in order; a
// percent waiting behind the write in flight is replaced by a newer one, so the last always lands.
// Without a writer nothing is written. Thread-safe; movable.
class QueueProgressReporter {
 public:
  explicit QueueProgressReporter(std::string upload_id, ProgressWriter writer = {},
                                 SteadyNow now = std::chrono::steady_clock::now);

  void report(std::uint32_t percent);
  // Waits until every accepted write has run; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout) const;
  // From now on the last stretch (99 and above) is kept for `finish` instead of written: the
  // caller writes it with a statement it makes anyway.
  void keep_last();
  // Writes nothing more: waits for the write in flight and answers the accepted percent not
  // written yet, if any.
  std::optional<std::uint32_t> finish();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovrel::http::upload
