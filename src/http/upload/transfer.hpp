#pragma once
// The transfer of one claimed upload: names, collection id, the single PUT (with a fresh
// presigned URL per attempt) or the multipart upload, then the registration.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/upload/direct_s3.hpp"
#include "http/upload/dto_helpers.hpp"
#include "http/upload/multipart.hpp"
#include "http/upload/registration_check.hpp"
#include "runtime/sleep.hpp"

namespace tovrel::http::upload {

// What the row says of a registration an earlier attempt may have sent: nothing, a POST that
// may have been applied, or a name the folder is known to hold.
enum class RegistrationMark : std::int32_t { None = 0, Sent = 1, KnownName = 2 };

struct UploadJob {
  std::string upload_id;
  std::string target_id;
  std::string target_type;
  std::string file_path;
  std::string media_type;  // exactly "video" selects the video rules
  std::optional<std::int64_t> folder_id;
  std::optional<std::uint64_t> expected_size;       // the size recorded at intake
  std::optional<std::int64_t> expected_ctime_ns{};  // the change time recorded with it
  // The registration replaces a file of the same name whatever the preference says.
  bool replace = false;
  // What the row kept from earlier attempts: its storage name (absent: one is drawn here), the
  // registration mark and a multipart upload.
  std::optional<std::string> storage_name{};
  RegistrationMark registration_sent = RegistrationMark::None;
  std::optional<StoredMultipart> multipart{};
  // When the row was claimed: a registration POST before it is seen by any listing read since.
  std::chrono::steady_clock::time_point claimed_at = std::chrono::steady_clock::now();
};

inline constexpr std::uint64_t kMultipartThreshold = 104'857'601;

struct TransferDeps {
  std::function<std::expected<std::string, std::string>(std::string_view target_id,
                                                        std::string_view target_type)>
      ensure_collection;  // empty: none
  runtime::SleepFn sleep = runtime::sleep_plain;
  std::function<std::uint64_t()> random;  // empty: a per-thread generator
  SteadyNow now = std::chrono::steady_clock::now;
  // The reads and writes of the user's database, supplied by the worker (empty: none): the
  // row's progress as the file is read, the replace preference, the target's stored collection
  // id, and access to the file held while it is sent.
  ProgressWriter progress;
  std::function<bool()> replace_same_name;
  std::function<std::expected<std::optional<std::string>, std::string>(
      const std::string& target_id)>
      stored_collection;
  FileAccess file_access;
  // Asked before the registration: false when the row is no longer 'uploading'.
  std::function<bool()> before_register;
  // Writes the mark before the first registration POST (a row's earlier mark stays), with the
  // transfer's last percent not written yet: the row's mark, none when the row is no longer
  // 'uploading'. Empty: no mark is kept.
  std::function<std::expected<std::optional<RegistrationMark>, std::string>(
      std::string_view original_name, std::optional<std::uint32_t> progress)>
      mark_registration;
  // Keep a created multipart upload, each part it stored and the success of its complete on the
  // row (see MultipartSettings).
  std::function<std::expected<void, std::string>(std::string_view key, std::string_view upload_id)>
      record_multipart;
  std::function<std::expected<bool, std::string>(std::string_view upload_id,
                                                 const CompletedPart& part, std::uint32_t percent)>
      record_multipart_part;
  std::function<std::expected<void, std::string>()> record_multipart_completed;
  // Told the bytes of a resumed multipart upload an earlier attempt had stored: not sent now.
  std::function<void(std::uint64_t bytes)> resumed;
  // Told when a success sent none of the file's bytes: an earlier run's registration found, or
  // an upload an earlier attempt assembled only registered.
  std::function<void()> nothing_sent;
  // Empty: find_registered.
  std::function<std::expected<std::optional<std::int64_t>, std::string>(const RegisteredLookup&)>
      find_registered;
  std::uint64_t multipart_threshold = kMultipartThreshold;
  // The file's reads, whichever way it is sent: `fs` stands in for the `open.fs` of both.
  DirectUploadSettings direct{};
  MultipartSettings multipart{};
  const platform::FileSystem* fs = &platform::real_filesystem();
};

// The remote media id (0 for a photo) or the error text of the step that failed.
std::expected<std::int64_t, std::string> execute_full_upload_impl(const UploadJob& job,
                                                                  const TransferDeps& deps = {});

}  // namespace tovrel::http::upload
