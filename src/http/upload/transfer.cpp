#include "http/upload/transfer.hpp"

#include <random>

#include <fmt/format.h>

#include "database/repositories/preferences.hpp"
#include "database/repositories/security_scope.hpp"
#include "database/repositories/targets.hpp"
#include "http/retry.hpp"
#include "http/upload/collection.hpp"
#include "http/upload/register.hpp"
#include "platform/file_state.hpp"
#include "shared/error_helpers.hpp"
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

std::expected<platform::FileStamp, std::string> stamp_now(const platform::FileSystem& fs,
                                                          const std::string& path) {
  auto stamp = platform::stamp_of(path, true, fs);
  if (!stamp)
    return std::unexpected("Erro ao ler metadados: " + shared::os_error_text(stamp.error()));
  return *stamp;
}

// Before an attempt's first byte: the file must still be the one the intake measured, and
// nobody may be writing it. A rewrite in place keeps the size but not the change time; where
// the writer probe cannot tell, the change time alone decides.
std::expected<platform::FileStamp, std::string> measured(const platform::FileSystem& fs,
                                                         const std::string& path,
                                                         std::uint64_t recorded,
                                                         std::optional<std::int64_t> ctime_ns) {
  auto stamp = stamp_now(fs, path);
  if (!stamp) return stamp;
  if (stamp->size != recorded) {
    return std::unexpected(fmt::format("{}{} bytes agora, {} registrados",
                                       shared::kFileChangedSinceIntake, stamp->size, recorded));
  }
  if (ctime_ns && stamp->ctime_ns != *ctime_ns) {
    return std::unexpected(std::string(shared::kFileChangedSinceIntake) +
                           "modificado depois de medido");
  }
  if (platform::probe_writers(path, fs) == platform::Writers::writing) {
    return std::unexpected(std::string(shared::kFileChangedSinceIntake) +
                           "ainda aberto para escrita");
  }
  return stamp;
}

// After an attempt's last byte: nothing written, cut or put in the file's place meanwhile, else
// what storage holds may mix two versions of the file.
std::expected<void, std::string> unchanged_since(const platform::FileSystem& fs,
                                                 const std::string& path,
                                                 const platform::FileStamp& before) {
  auto now = stamp_now(fs, path);
  if (!now) return std::unexpected(std::move(now.error()));
  if (now->size != before.size) {
    return std::unexpected(fmt::format("{}{} bytes agora, {} enviados",
                                       shared::kFileChangedDuringSend, now->size, before.size));
  }
  if (*now != before) {
    return std::unexpected(std::string(shared::kFileChangedDuringSend) +
                           "reescrito enquanto era enviado");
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
  const bool substituir = job.replace || database::repositories::read_bool_preference(
                                             database::repositories::kReplaceSameNamePreference);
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
  const auto access = database::repositories::access_for_file_path(job.file_path);
  const std::optional<std::string> collection = collection_for(job, deps);
  // Every attempt of the row PUTs to the same name, so a repeated transfer overwrites its own
  // object instead of leaving one behind.
  const std::string stored_as = job.storage_name ? *job.storage_name : storage_name(original);
  const bool video = job.media_type == "video";

  // Only a name the folder did not list before our first POST proves that POST was applied; a
  // re-registration with the replace setting replaces instead.
  const auto lookup_for = [&](std::chrono::steady_clock::time_point since) {
    return [&, since]() -> std::expected<std::optional<std::int64_t>, std::string> {
      const RegisteredLookup lookup{job.target_id, job.target_type, video,
                                    job.folder_id, original,        since};
      return deps.find_registered ? deps.find_registered(lookup) : find_registered(lookup);
    };
  };
  const auto nothing_sent = [&deps] {
    if (deps.nothing_sent) deps.nothing_sent();
  };
  const bool checkable = !substituir;
  if (checkable && job.registration_sent == RegistrationMark::Sent) {
    auto earlier = lookup_for(job.claimed_at)();
    if (!earlier) return std::unexpected(std::move(earlier.error()));
    if (*earlier) {
      nothing_sent();
      return **earlier;
    }
  }

  const platform::FileSystem& fs = *deps.fs;
  if (!platform::exists(fs, job.file_path)) {
    return std::unexpected("Arquivo não encontrado: " + job.file_path);
  }
  auto first = stamp_now(fs, job.file_path);
  if (!first) return std::unexpected(std::move(first.error()));
  // What is sent and registered is the file the intake measured, never a later length.
  const std::uint64_t recorded = job.expected_size.value_or(first->size);
  if (first->size != recorded) {
    return std::unexpected(fmt::format("{}{} bytes agora, {} registrados",
                                       shared::kFileChangedSinceIntake, first->size, recorded));
  }
  RegistrationRecheck recheck;
  const RegistrationInput registration{job.target_id, job.target_type, stored_as,  original,
                                       job.folder_id, substituir,      collection, &recheck};
  QueueProgressReporter reporter(job.upload_id, deps.progress, deps.now);
  // The transfer's last percent goes out with the mark, in the one write before the POST.
  if (deps.mark_registration) reporter.keep_last();
  // Last step before the first POST: the row must still be this job's, and carries the durable
  // mark from then on.
  const auto abandoned = [&]() -> std::optional<std::string> {
    if (deps.before_register && !deps.before_register()) {
      return std::string(kAbandonedText);
    }
    RegistrationMark mark = job.registration_sent;
    if (deps.mark_registration) {
      auto written = deps.mark_registration(original, reporter.finish());
      if (!written) return std::move(written.error());
      if (!*written) return std::string(kAbandonedText);
      mark = **written;
    }
    if (checkable && mark == RegistrationMark::Sent) {
      // A fresh listing each time: one read before the unanswered POST proves nothing.
      recheck.applied = [&] { return lookup_for(std::chrono::steady_clock::now())(); };
    }
    return std::nullopt;
  };

  if (video && recorded >= deps.multipart_threshold) {
    telemetry::info(kLogTarget, fmt::format("[HTTP] - arquivo grande detectado ({} MB) - usando "
                                            "multipart upload",
                                            size_mb_text(recorded)));
    auto before = measured(fs, job.file_path, recorded, job.expected_ctime_ns);
    if (!before) return std::unexpected(std::move(before.error()));
    MultipartSettings settings = deps.multipart;
    settings.open.fs = &fs;
    auto outer_check = settings.after_part;
    settings.after_part = [&](std::uint64_t sent) -> std::expected<void, std::string> {
      if (outer_check) {
        if (auto r = outer_check(sent); !r) return r;
      }
      return unchanged_since(fs, job.file_path, *before);
    };
    settings.on_created = deps.record_multipart;
    if (deps.record_multipart_part) settings.record_part = deps.record_multipart_part;
    settings.on_completed = deps.record_multipart_completed;
    // Whether the upload may have been assembled by a complete whose answer never arrived, and
    // whether this attempt sent any of the file's bytes.
    bool unseen = false;
    bool sent_here = false;
    const auto send =
        [&](std::optional<StoredMultipart> resume) -> std::expected<void, std::string> {
      auto stored = execute_multipart_upload(reporter,
                                             {job.target_id, job.target_type, job.file_path, mime,
                                              stored_as, original, recorded, std::move(resume)},
                                             settings);
      if (!stored) return std::unexpected(std::move(stored.error()));
      unseen = stored->unseen;
      sent_here = stored->resumed_bytes < recorded;
      if (deps.resumed) deps.resumed(stored->resumed_bytes);
      return {};
    };
    if (job.multipart && job.multipart->completed) {
      // Assembled by an earlier attempt: only the registration is left.
      telemetry::info(kLogTarget, "[HTTP] - multipart já concluído em tentativa anterior",
                      {{"upload_id", job.multipart->upload_id}, {"key", job.multipart->key}});
    } else if (auto sent = send(job.multipart); !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    if (auto gone = abandoned()) return std::unexpected(std::move(*gone));
    // The registration names the storage name while create sent the original name.
    auto registered = register_video(registration);
    if (registered && !sent_here) nothing_sent();
    if (registered || !unseen || !shared::is_object_not_stored_error(registered.error())) {
      return registered;
    }
    // Given up, not completed: nothing is stored under the name, so the file goes again.
    telemetry::info(kLogTarget, "[HTTP] - multipart anterior não foi concluído, enviando de novo",
                    {{"file_name", stored_as}});
    if (auto sent = send(std::nullopt); !sent) return std::unexpected(std::move(sent.error()));
    if (auto gone = abandoned()) return std::unexpected(std::move(*gone));
    return register_video(registration);
  }

  const std::uint64_t file_size_mb = recorded / 1'048'576;
  DirectUploadSettings direct = deps.direct;
  direct.open.fs = &fs;
  const auto draw = deps.random ? deps.random : std::function<std::uint64_t()>(&thread_random);
  for (int attempt = 0; attempt < kSingleAttempts; ++attempt) {
    auto url = get_presigned_url(job.target_id, job.target_type, stored_as, mime);
    if (!url) return std::unexpected(std::move(url.error()));
    auto before = measured(fs, job.file_path, recorded, job.expected_ctime_ns);
    if (!before) return std::unexpected(std::move(before.error()));
    auto put = upload_to_s3_no_retry(
        *url, job.file_path, mime, [&reporter](std::uint32_t p) { reporter.report(p); }, direct,
        recorded);
    // A changed file ends the transfer, whatever the PUT answered: another attempt would send
    // a file that is not the one queued.
    if (auto changed = unchanged_since(fs, job.file_path, *before); !changed) {
      return std::unexpected(std::move(changed.error()));
    }
    if (put) {
      if (attempt > 0) {
        telemetry::info(kLogTarget, "[HTTP] - upload direto concluído após retry",
                        {{"target_id", job.target_id},
                         {"file_name", stored_as},
                         {"file_size_mb", file_size_mb},
                         {"attempts", attempt + 1}});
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
      return std::unexpected(fmt::format("Upload failed after {} attempts: [Etapa: Upload S3] {}",
                                         kSingleAttempts, e));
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
  if (video) return register_video(registration);
  auto photo = retry_with_backoff_unless([&] { return register_photo(registration); },
                                         [&] { return recheck.timed_out; }, 3, "register_photo");
  if (!photo) return std::unexpected(std::move(photo.error()));
  if (!*photo) {
    telemetry::debug(kLogTarget, "[HTTP] - register_photo retornou None, usando id=0",
                     {{"file_name", original}, {"target_id", job.target_id}});
    return 0;
  }
  return **photo;
}

}  // namespace tovrel::http::upload
