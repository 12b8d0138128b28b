#include "http/upload/transfer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "database/repositories/preferences.hpp"
#include "database/repositories/targets.hpp"
#include "http/retry.hpp"
#include "http/upload/collection.hpp"
#include "http/upload/register.hpp"
#include "shared/security_scope.hpp"
#include "shared/text.hpp"
#include "shared/utils.hpp"
#include "telemetry/log.hpp"

namespace tovrel::http::upload {

namespace {

constexpr std::string_view kLogTarget = "app::http::upload::dto_helpers";
constexpr int kSingleAttempts = 4;

std::uint64_t thread_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

std::expected<std::uint64_t, std::string> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected("Erro ao ler metadados: " + shared::os_error_text(errno));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// The size once the data is out must still be what was sent, else a changed file was stored.
std::expected<void, std::string> unchanged_after_send(const std::string& path,
                                                      std::uint64_t sent) {
  auto now = file_size(path);
  if (!now) return std::unexpected(std::move(now.error()));
  if (*now != sent) {
    return std::unexpected(
        fmt::format("Arquivo alterado durante o envio: {} bytes agora, {} enviados", *now, sent));
  }
  return {};
}

std::optional<std::string> collection_for(const UploadJob& job, const TransferDeps& deps) {
  auto stored = database::repositories::get_target_collection_id(job.target_id);
  if (!stored) {
    telemetry::debug(kLogTarget, "[HTTP] - erro ao buscar collection_id, continuando sem ele",
                     {{"target_id", job.target_id},
                      {"target_type", job.target_type},
                      telemetry::error_field("error", stored.error())});
    return std::nullopt;
  }
  if (*stored) return **stored;
  telemetry::debug(kLogTarget,
                   "[HTTP] - collection_id não encontrado no banco, tentando garantir agora",
                   {{"target_id", job.target_id}, {"target_type", job.target_type}});
  auto ensured = deps.ensure_collection ? deps.ensure_collection(job.target_id, job.target_type)
                                        : ensure_collection_id(job.target_id, job.target_type);
  if (!ensured) {
    telemetry::warn(kLogTarget, "[HTTP] - erro ao garantir collection_id, continuando sem ele",
                    {{"target_id", job.target_id},
                     {"target_type", job.target_type},
                     telemetry::error_field("error", ensured.error())});
    return std::nullopt;
  }
  return std::move(*ensured);
}

}  // namespace

std::expected<std::int64_t, std::string> execute_full_upload_impl(const UploadJob& job,
                                                                  const TransferDeps& deps) {
  const bool substituir =
      database::repositories::read_bool_preference("upload_replace_same_name");
  auto source = source_name(job.file_path);
  if (!source) return std::unexpected(std::move(source.error()));
  const std::string original = original_name(*source);
  if (original != *source) {
    telemetry::warn(kLogTarget, "[HTTP] - nome original truncado para atender ao contrato da API",
                    {{"source_name", *source},
                     {"original_name", original},
                     {"max_length", kMaxOriginalNameChars}});
  }
  const std::string mime(shared::get_mime_type(job.file_path));
  telemetry::info(kLogTarget, "[HTTP] - executando upload completo",
                  {{"file_name", *source},
                   {"original_name", original},
                   {"target_id", job.target_id},
                   {"media_type", job.media_type},
                   {"substituir", substituir}});
  const auto access = shared::access_for_file_path(job.file_path);
  const std::optional<std::string> collection = collection_for(job, deps);
  const std::string stored_as = storage_name(original);

  std::error_code ec;
  if (!std::filesystem::exists(job.file_path, ec) || ec) {
    return std::unexpected("Arquivo não encontrado: " + job.file_path);
  }
  auto size = file_size(job.file_path);
  if (!size) return std::unexpected(std::move(size.error()));
  if (job.expected_size && *job.expected_size != *size) {
    return std::unexpected(fmt::format(
        "Arquivo alterado desde a entrada na fila: {} bytes agora, {} registrados", *size,
        *job.expected_size));
  }

  const RegistrationInput registration{job.target_id, job.target_type, stored_as, original,
                                       job.folder_id, substituir,       collection};
  const auto abandoned = [&]() -> std::optional<std::string> {
    if (deps.before_register && !deps.before_register()) {
      return std::string(kAbandonedText);
    }
    return std::nullopt;
  };
  QueueProgressReporter reporter(job.upload_id, deps.progress, deps.now);

  if (job.media_type == "video" && *size >= deps.multipart_threshold) {
    telemetry::info(kLogTarget, fmt::format("[HTTP] - arquivo grande detectado ({} MB) - usando "
                                            "multipart upload",
                                            size_mb_text(*size)));
    MultipartSettings settings = deps.multipart;
    auto outer_check = settings.after_data_sent;
    settings.after_data_sent = [&](std::uint64_t sent) -> std::expected<void, std::string> {
      if (outer_check) {
        if (auto r = outer_check(sent); !r) return r;
      }
      return unchanged_after_send(job.file_path, sent);
    };
    auto stored = execute_multipart_upload(
        reporter, {job.target_id, job.target_type, job.file_path, mime, stored_as, original},
        settings);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (auto gone = abandoned()) return std::unexpected(std::move(*gone));
    // The registration names the storage name while create sent the original name.
    return register_video(registration);
  }

  auto again = file_size(job.file_path);
  if (!again) return std::unexpected(std::move(again.error()));
  const std::uint64_t file_size_mb = *again / 1'048'576;
  const auto draw = deps.random ? deps.random : std::function<std::uint64_t()>(&thread_random);
  for (int attempt = 0; attempt < kSingleAttempts; ++attempt) {
    auto url = get_presigned_url(job.target_id, job.target_type, stored_as, mime);
    if (!url) return std::unexpected(std::move(url.error()));
    std::uint64_t sent = 0;
    auto put = upload_to_s3_no_retry(
        *url, job.file_path, mime, [&reporter](std::uint32_t p) { reporter.report(p); },
        deps.direct, &sent);
    if (put) {
      if (attempt > 0) {
        telemetry::info(kLogTarget, "[HTTP] - upload direto concluído após retry",
                        {{"target_id", job.target_id},
                         {"file_name", stored_as},
                         {"file_size_mb", file_size_mb},
                         {"attempts", attempt + 1}});
      }
      if (auto changed = unchanged_after_send(job.file_path, sent); !changed) {
        return std::unexpected(std::move(changed.error()));
      }
      break;
    }
    const std::string& e = put.error();
    if (!should_retry_direct_s3_error(e)) return std::unexpected(e);
    if (attempt == kSingleAttempts - 1) {
      telemetry::warn(kLogTarget,
                      "[HTTP] - upload direto falhou após todas as tentativas (será propagado "
                      "para retry da fila)",
                      {{"target_id", job.target_id},
                       {"file_name", stored_as},
                       {"file_size_mb", file_size_mb},
                       {"attempts", kSingleAttempts},
                       telemetry::error_field("error", e)});
      return std::unexpected(
          fmt::format("Upload failed after {} attempts: [Etapa: Upload S3] {}", kSingleAttempts, e));
    }
    const std::uint64_t delay = 1000ULL * (1ULL << attempt) + draw() % 500;
    telemetry::warn(kLogTarget,
                    "[HTTP] - upload direto falhou, regenerando URL e tentando novamente",
                    {{"target_id", job.target_id},
                     {"file_name", stored_as},
                     {"file_size_mb", file_size_mb},
                     {"attempt", attempt + 1},
                     {"max_attempts", kSingleAttempts},
                     {"delay_ms", delay},
                     telemetry::error_field("error", e)});
    deps.sleep(std::chrono::milliseconds(static_cast<std::int64_t>(delay)));
  }

  if (auto gone = abandoned()) return std::unexpected(std::move(*gone));
  if (job.media_type == "video") return register_video(registration);
  auto photo = retry_with_backoff([&] { return register_photo(registration); }, 3,
                                  "register_photo");
  if (!photo) return std::unexpected(std::move(photo.error()));
  if (!*photo) {
    telemetry::debug(kLogTarget, "[HTTP] - register_photo retornou None, usando id=0",
                     {{"file_name", original}, {"target_id", job.target_id}});
    return 0;
  }
  return **photo;
}

}  // namespace tovrel::http::upload
