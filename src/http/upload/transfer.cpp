#include "http/upload/transfer.hpp"

#include <random>

#include <fmt/format.h>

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
  auto stored = deps.stored_collection ? deps.stored_collection(job.target_id)
                                       : std::expected<std::optional<std::string>, std::string>{};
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
  if (!deps.ensure_collection) return std::nullopt;
  auto ensured = deps.ensure_collection(job.target_id, job.target_type);
  if (!ensured) {
    telemetry::warn(kLogTarget, "[HTTP] - erro ao garantir collection_id, continuando sem ele",
                    {{"target_id", job.target_id},
                     {"target_type", job.target_type},
                     telemetry::error_field("error", ensured.error())});
    return std::nullopt;
  }
  return std::move(*ensured);
}

// What the transfer sends and registers under, fixed before any byte moves.
struct TransferNames {
  bool substituir = false;
  std::string source;
  std::string original;
  std::string mime;
};

std::expected<TransferNames, std::string> transfer_names(const UploadJob& job,
                                                         const TransferDeps& deps) {
  const bool substituir = job.replace || (deps.replace_same_name && deps.replace_same_name());
  auto source = source_name(job.file_path);
  if (!source) return std::unexpected(std::move(source.error()));
  std::string original = original_name(*source);
  if (original != *source) {
    telemetry::warn(kLogTarget, "[HTTP] - nome original truncado para atender ao contrato da API",
                    {{"source_name", *source},
                     {"original_name", original},
                     {"max_length", kMaxOriginalNameChars}});
  }
  std::string mime(shared::get_mime_type(job.file_path));
  telemetry::info(kLogTarget, "[HTTP] - executando upload completo",
                  {{"file_name", *source},
                   {"original_name", original},
                   {"target_id", job.target_id},
                   {"media_type", job.media_type},
                   {"substituir", substituir}});
  return TransferNames{substituir, std::move(*source), std::move(original), std::move(mime)};
}

// What is sent and registered is the file the intake measured, never a later length.
std::expected<std::uint64_t, std::string> recorded_size(const platform::FileSystem& fs,
                                                        const UploadJob& job) {
  if (!platform::exists(fs, job.file_path)) {
    return std::unexpected("Arquivo não encontrado: " + job.file_path);
  }
  auto first = stamp_now(fs, job.file_path);
  if (!first) return std::unexpected(std::move(first.error()));
  const std::uint64_t recorded = job.expected_size.value_or(first->size);
  if (first->size != recorded) {
    return std::unexpected(fmt::format("{}{} bytes agora, {} registrados",
                                       shared::kFileChangedSinceIntake, first->size, recorded));
  }
  return recorded;
}

using Sent = std::expected<void, std::string>;
using Registered = std::expected<std::int64_t, std::string>;

// One transfer once its names are fixed: the earlier registration's check, the bytes sent
// (multipart or a single PUT) and the registration, in that order.
class FullTransfer {
 public:
  FullTransfer(const UploadJob& job, const TransferDeps& deps, TransferNames names,
               std::optional<std::string> collection)
      : job_(job),
        deps_(deps),
        names_(std::move(names)),
        // Every attempt of the row PUTs to the same name, so a repeated transfer overwrites its
        // own object instead of leaving one behind.
        stored_as_(job.storage_name ? *job.storage_name : storage_name(names_.original)),
        video_(job.media_type == "video"),
        checkable_(!names_.substituir),
        registration_{job.target_id,         job.target_type, stored_as_,
                      names_.original,       job.folder_id,   names_.substituir,
                      std::move(collection), &recheck_},
        reporter_(job.upload_id, deps.progress, deps.now) {}

  // A registration an earlier run sent and the folder lists now: nothing is sent again.
  std::optional<Registered> registered_earlier() {
    if (!checkable_ || job_.registration_sent != RegistrationMark::Sent) return std::nullopt;
    auto earlier = lookup_since(job_.claimed_at);
    if (!earlier) return std::unexpected(std::move(earlier.error()));
    if (!*earlier) return std::nullopt;
    nothing_sent();
    return **earlier;
  }

  Registered send(std::uint64_t recorded) {
    recorded_ = recorded;
    // The transfer's last percent goes out with the mark, in the one write before the POST.
    if (deps_.mark_registration) reporter_.keep_last();
    if (video_ && recorded >= deps_.multipart_threshold) return send_multipart();
    if (auto put = put_direct(); !put) return std::unexpected(std::move(put.error()));
    return register_direct();
  }

 private:
  // Only a name the folder did not list before our first POST proves that POST was applied; a
  // re-registration with the replace setting replaces instead.
  std::expected<std::optional<std::int64_t>, std::string> lookup_since(
      std::chrono::steady_clock::time_point since) const {
    const RegisteredLookup lookup{job_.target_id, job_.target_type, video_,
                                  job_.folder_id, names_.original,  since};
    return deps_.find_registered ? deps_.find_registered(lookup) : find_registered(lookup);
  }

  void nothing_sent() const {
    if (deps_.nothing_sent) deps_.nothing_sent();
  }

  // Last step before the first POST: the row must still be this job's, and carries the durable
  // mark from then on.
  std::optional<std::string> abandoned() {
    if (deps_.before_register && !deps_.before_register()) {
      return std::string(kAbandonedText);
    }
    RegistrationMark mark = job_.registration_sent;
    if (deps_.mark_registration) {
      auto written = deps_.mark_registration(names_.original, reporter_.finish());
      if (!written) return std::move(written.error());
      if (!*written) return std::string(kAbandonedText);
      mark = **written;
    }
    if (checkable_ && mark == RegistrationMark::Sent) {
      // A fresh listing each time: one read before the unanswered POST proves nothing.
      recheck_.applied = [this] { return lookup_since(std::chrono::steady_clock::now()); };
    }
    return std::nullopt;
  }

  Registered send_multipart() {
    telemetry::info(kLogTarget, fmt::format("[HTTP] - arquivo grande detectado ({} MB) - usando "
                                            "multipart upload",
                                            size_mb_text(recorded_)));
    auto before = measured(fs(), job_.file_path, recorded_, job_.expected_ctime_ns);
    if (!before) return std::unexpected(std::move(before.error()));
    const MultipartSettings settings = multipart_settings(*before);
    if (job_.multipart && job_.multipart->completed) {
      // Assembled by an earlier attempt: only the registration is left.
      telemetry::info(kLogTarget, "[HTTP] - multipart já concluído em tentativa anterior",
                      {{"upload_id", job_.multipart->upload_id}, {"key", job_.multipart->key}});
    } else if (auto sent = send_parts(settings, job_.multipart); !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    if (auto gone = abandoned()) return std::unexpected(std::move(*gone));
    // The registration names the storage name while create sent the original name.
    auto registered = register_video(registration_);
    if (registered && !sent_here_) nothing_sent();
    if (registered || !unseen_ || !shared::is_object_not_stored_error(registered.error())) {
      return registered;
    }
    // Given up, not completed: nothing is stored under the name, so the file goes again.
    telemetry::info(kLogTarget, "[HTTP] - multipart anterior não foi concluído, enviando de novo",
                    {{"file_name", stored_as_}});
    if (auto sent = send_parts(settings, std::nullopt); !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    if (auto gone = abandoned()) return std::unexpected(std::move(*gone));
    return register_video(registration_);
  }

  // The caller's settings, with the file checked after every part and the row's writes.
  MultipartSettings multipart_settings(const platform::FileStamp& before) const {
    MultipartSettings settings = deps_.multipart;
    settings.open.fs = &fs();
    settings.after_part = [this, outer_check = settings.after_part,
                           before](std::uint64_t sent) -> Sent {
      if (outer_check) {
        if (auto r = outer_check(sent); !r) return r;
      }
      return unchanged_since(fs(), job_.file_path, before);
    };
    settings.on_created = deps_.record_multipart;
    if (deps_.record_multipart_part) settings.record_part = deps_.record_multipart_part;
    settings.on_completed = deps_.record_multipart_completed;
    settings.file_access = deps_.file_access;
    return settings;
  }

  Sent send_parts(const MultipartSettings& settings, std::optional<StoredMultipart> resume) {
    auto stored =
        execute_multipart_upload(reporter_,
                                 {job_.target_id, job_.target_type, job_.file_path, names_.mime,
                                  stored_as_, names_.original, recorded_, std::move(resume)},
                                 settings);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Whether the upload may have been assembled by a complete whose answer never arrived, and
    // whether this attempt sent any of the file's bytes.
    unseen_ = stored->unseen;
    sent_here_ = stored->resumed_bytes < recorded_;
    if (deps_.resumed) deps_.resumed(stored->resumed_bytes);
    return {};
  }

  // The single PUT, tried again with a fresh presigned URL while its failure is worth it.
  Sent put_direct() {
    DirectUploadSettings direct = deps_.direct;
    direct.open.fs = &fs();
    const auto draw = deps_.random ? deps_.random : std::function<std::uint64_t()>(&thread_random);
    for (int attempt = 0; attempt < kSingleAttempts; ++attempt) {
      std::optional<std::string> put_failed;
      if (auto ended = put_attempt(direct, put_failed); !ended) return ended;
      if (!put_failed) {
        if (attempt > 0) {
          telemetry::info(kLogTarget, "[HTTP] - upload direto concluído após retry",
                          {{"target_id", job_.target_id},
                           {"file_name", stored_as_},
                           {"file_size_mb", file_size_mb()},
                           {"attempts", attempt + 1}});
        }
        return {};
      }
      if (auto given_up = wait_before_next_put(attempt, *put_failed, draw); !given_up) {
        return given_up;
      }
    }
    return {};
  }

  // One attempt; the file is checked before and after its PUT. An error ends the transfer;
  // `put_failed` is the PUT's own, which may be tried again.
  Sent put_attempt(const DirectUploadSettings& direct, std::optional<std::string>& put_failed) {
    auto url = get_presigned_url(job_.target_id, job_.target_type, stored_as_, names_.mime);
    if (!url) return std::unexpected(std::move(url.error()));
    auto before = measured(fs(), job_.file_path, recorded_, job_.expected_ctime_ns);
    if (!before) return std::unexpected(std::move(before.error()));
    auto put = upload_to_s3_no_retry(
        *url, job_.file_path, names_.mime, [this](std::uint32_t p) { reporter_.report(p); }, direct,
        recorded_);
    // A changed file ends the transfer, whatever the PUT answered: another attempt would send
    // a file that is not the one queued.
    if (auto changed = unchanged_since(fs(), job_.file_path, *before); !changed) {
      return std::unexpected(std::move(changed.error()));
    }
    if (!put) put_failed = std::move(put.error());
    return {};
  }

  // After a failed PUT: its error or the attempts' summary when it is given up, else the wait.
  Sent wait_before_next_put(int attempt, const std::string& e,
                            const std::function<std::uint64_t()>& draw) const {
    if (!should_retry_direct_s3_error(e)) return std::unexpected(e);
    if (attempt == kSingleAttempts - 1) {
      telemetry::warn(kLogTarget,
                      "[HTTP] - upload direto falhou após todas as tentativas (será propagado "
                      "para retry da fila)",
                      {{"target_id", job_.target_id},
                       {"file_name", stored_as_},
                       {"file_size_mb", file_size_mb()},
                       {"attempts", kSingleAttempts},
                       telemetry::error_field("error", e)});
      return std::unexpected(fmt::format("Upload failed after {} attempts: [Etapa: Upload S3] {}",
                                         kSingleAttempts, e));
    }
    const std::uint64_t delay = 1000ULL * (1ULL << attempt) + draw() % 500;
    telemetry::warn(kLogTarget,
                    "[HTTP] - upload direto falhou, regenerando URL e tentando novamente",
                    {{"target_id", job_.target_id},
                     {"file_name", stored_as_},
                     {"file_size_mb", file_size_mb()},
                     {"attempt", attempt + 1},
                     {"max_attempts", kSingleAttempts},
                     {"delay_ms", delay},
                     telemetry::error_field("error", e)});
    deps_.sleep(std::chrono::milliseconds(static_cast<std::int64_t>(delay)));
    return {};
  }

  std::uint64_t file_size_mb() const { return recorded_ / 1'048'576; }

  // After a single PUT: a video registers once, a photo with its own retries.
  Registered register_direct() {
    if (auto gone = abandoned()) return std::unexpected(std::move(*gone));
    if (video_) return register_video(registration_);
    auto photo = retry_with_backoff_unless([&] { return register_photo(registration_); },
                                           [&] { return recheck_.timed_out; }, 3, "register_photo");
    if (!photo) return std::unexpected(std::move(photo.error()));
    if (!*photo) {
      telemetry::debug(kLogTarget, "[HTTP] - register_photo retornou None, usando id=0",
                       {{"file_name", names_.original}, {"target_id", job_.target_id}});
      return 0;
    }
    return **photo;
  }

  const platform::FileSystem& fs() const { return *deps_.fs; }

  const UploadJob& job_;
  const TransferDeps& deps_;
  const TransferNames names_;
  const std::string stored_as_;
  const bool video_;
  const bool checkable_;
  RegistrationRecheck recheck_;
  const RegistrationInput registration_;
  QueueProgressReporter reporter_;
  std::uint64_t recorded_ = 0;
  bool unseen_ = false;
  bool sent_here_ = false;
};

}  // namespace

std::expected<std::int64_t, std::string> execute_full_upload_impl(const UploadJob& job,
                                                                  const TransferDeps& deps) {
  auto names = transfer_names(job, deps);
  if (!names) return std::unexpected(std::move(names.error()));
  const auto access = deps.file_access ? deps.file_access(job.file_path) : nullptr;
  std::optional<std::string> collection = collection_for(job, deps);
  FullTransfer transfer(job, deps, std::move(*names), std::move(collection));
  if (auto earlier = transfer.registered_earlier()) return std::move(*earlier);
  auto recorded = recorded_size(*deps.fs, job);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return transfer.send(*recorded);
}

}  // namespace tovrel::http::upload
