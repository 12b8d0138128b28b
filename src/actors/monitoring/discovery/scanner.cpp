/*
 * Walks a monitored folder tree, offers its regular files to an intake function and tallies the
 * outcomes in ScanStats. Each folder is listed to its end with its files offered in batches; only
 * after the last batch is settled are its subfolders written to the folder cache and then entered.
 * One Scan object carries the open batch, the set of entered folders and the stop flag through the
 * whole recursion. A stale ticket ends the walk early with the counts so far, an unreadable
 * subfolder is skipped, and a failed cache write ends the scan with an error.
 */
#include "actors/monitoring/discovery/scanner.hpp"

#include <fmt/format.h>

#include <set>
#include <span>
#include <utility>

#include "actors/monitoring/discovery/intake_batch.hpp"
#include "actors/monitoring/discovery/readiness.hpp"
#include "actors/monitoring/stop_generation.hpp"
#include "database/repositories/folder_batch.hpp"
#include "database/repositories/targets.hpp"
#include "modules/logging/service.hpp"
#include "modules/monitor/watcher_helpers.hpp"
#include "platform/file_state.hpp"
#include "platform/fs.hpp"
#include "shared/error_helpers.hpp"
#include "shared/text.hpp"
#include "shared/utils.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::monitoring::discovery {
namespace {

namespace repo = database::repositories;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kTarget = "monitoring.discovery";
constexpr std::string_view kModuleTarget = "app::actors::monitoring::discovery::scanner";

// Counts too large for 32 bits stay at the maximum instead of wrapping: 4294967296 becomes
// 4294967295, not 0.
std::uint32_t saturating_u32(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// A failed folder; own_listing when it was that folder's own listing that failed.
struct Failure {
  std::string text;
  // Decides how far the failure travels: when true, the parent folder skips this one and goes on;
  // when false, each level above returns it too. For the folder the scan starts in, both reach the
  // caller as an error.
  bool own_listing = false;
};

// State of one walk. It keeps references to its arguments, so it must not outlive them;
// discover_recursive_impl builds one on its stack for each call.
class Scan {
 public:
  // options.fs is dereferenced without a test and must be set; an empty intake or clock falls back
  // to a default.
  Scan(const std::string& target_id, const std::string& root,
       const Sender<ChecksumMessage>& checksum, const ScanOptions& options)
      : target_id_(target_id),
        root_(root),
        checksum_(checksum),
        options_(options),
        fs_(*options.fs),
        intake_(options.intake ? options.intake : default_intake(fs_)),
        clock_(options.settings.clock ? options.settings.clock
                                      : runtime::MonotonicClock(runtime::steady_now)) {}

  std::expected<ScanStats, Failure> folder(const std::string& path, bool recursive) {
    const SteadyTime started = clock_();
    telemetry::debug(kTarget, "[Discovery] Escaneando diretório (async)",
                     {{"target_id", target_id_}, {"path", shared::lossy_utf8(path)}});
    // A folder reached a second time (a link loop, a bind mount) is not entered again.
    if (const auto st = fs_.stat(path); st && !entered_.emplace(st->st_dev, st->st_ino).second) {
      // Empty stats rather than an error, so the parent simply carries on. A failed stat does not
      // end up here: the listing is still tried.
      return ScanStats{};
    }

    auto listing = fs_.list(path);
    if (!listing) return std::unexpected(listing_failed(path, listing.error()));

    std::vector<std::string> subfolders;
    std::vector<std::string> new_folders;
    ScanStats stats;
    // The flag can turn true inside entry, either at a file or while a full batch is being
    // settled, so it is read again before each name.
    while (!stopped_) {
      auto next = (*listing)->next();
      if (!next || !*next) break;  // a failing read ends the listing like its end
      entry(platform::join_path(path, **next), **next, stats, subfolders, new_folders);
    }
    // Released before the descent, so a deep tree does not keep one listing open per level.
    listing->reset();
    // This folder's files are committed before anything else is written or scanned.
    settle_batch(stats);
    // Tested after settle_batch because that call can itself find the scan stopped. The subfolders
    // are then neither cached nor entered.
    if (stopped_) {
      stats.stopped = true;
      stats.duration_ms = runtime::whole_ms(clock_() - started);
      return stats;
    }

    if (stats.files_found > 0) {
      telemetry::debug(kTarget, "[Discovery] Resumo do scan",
                       {{"target_id", target_id_},
                        {"path", shared::lossy_utf8(path)},
                        {"files_found", stats.files_found},
                        {"files_processed", stats.files_processed},
                        {"files_sent_to_checksum", stats.files_sent_to_checksum},
                        {"files_skipped", stats.files_skipped()},
                        {"folders_found", stats.folders_found}});
    }

    const SteadyTime cache_started = clock_();
    auto cached = repo::cache_missing_target_folders(target_id_, new_folders);
    // own_listing is false here, so the parents do not skip this failure and the whole scan ends
    // with it.
    if (!cached) return std::unexpected(Failure{cached.error(), false});
    if (*cached > 0) {
      telemetry::debug(kTarget, "[Discovery] Subpastas registradas apenas no cache local",
                       {{"target_id", target_id_}, {"cached_count", *cached}});
    }
    stats.folder_cache_duration_ms =
        saturating_add(stats.folder_cache_duration_ms, runtime::whole_ms(clock_() - cache_started));
    stats.folders_cached = saturating_add(stats.folders_cached, saturating_u32(*cached));

    // Taken before the descent, so it covers this folder's listing, intake and cache write but not
    // its subfolders. The limit itself still passes: with a limit of 500, 500 ms is not reported
    // and 501 ms is.
    const std::uint64_t own_ms = runtime::whole_ms(clock_() - started);
    if (own_ms > static_cast<std::uint64_t>(options_.settings.slow_folder.count())) {
      stats.slow_directories.push_back(
          {shared::lossy_utf8(path), own_ms, stats.files_found, stats.folders_found});
      if (stats.slow_directories.size() >= 2) stats.sort_and_trim_slow_directories();
      telemetry::warn(kTarget, "[Discovery] Diretório demorou mais que 500ms no scan inicial",
                      {{"target_id", target_id_},
                       {"path", shared::lossy_utf8(path)},
                       {"duration_ms", own_ms},
                       {"files_found", stats.files_found},
                       {"files_sent_to_checksum", stats.files_sent_to_checksum},
                       {"files_skipped", stats.files_skipped()},
                       {"folders_found", stats.folders_found},
                       {"folders_cached", stats.folders_cached}});
    }

    if (recursive) {
      for (const auto& subfolder : subfolders) {
        // A stop met deep in the tree sets the shared flag, and each level on the way up then
        // leaves its remaining subfolders alone.
        if (stopped_) {
          stats.stopped = true;
          break;
        }
        auto below = folder(subfolder, true);
        if (!below) {
          if (!below.error().own_listing) return std::unexpected(Failure{below.error().text});
          // One unreadable folder must not cost the rest of the tree its scan.
          telemetry::warn(kTarget, "[Discovery] Pasta ilegível ignorada no scan",
                          {{"target_id", target_id_},
                           {"path", shared::lossy_utf8(subfolder)},
                           telemetry::error_field("error", below.error().text)});
          continue;
        }
        stats.merge(*below);
        if (stats.slow_directories.size() >= 2) stats.sort_and_trim_slow_directories();
      }
    }
    // Assigned, not added: the span since `started` already contains the time spent in the
    // subfolders.
    stats.duration_ms = runtime::whole_ms(clock_() - started);
    return stats;
  }

 private:
  // Stores the failure in the activity log before handing it back. A target whose name or type
  // cannot be read gets a placeholder, and a log entry that cannot be stored leaves only a debug
  // line, so the listing error is what the caller sees.
  Failure listing_failed(const std::string& path, int err) {
    const std::string os = shared::os_error_text(err);
    auto name = repo::get_target_name(target_id_);
    auto info = repo::get_target_info(target_id_);
    modules::logging::MonitoringLogParams params;
    params.target_id = target_id_;
    params.target_name = name && *name ? **name : std::string("Álbum");
    params.target_type = info && *info ? (*info)->type : std::string("album");
    params.path = shared::lossy_utf8(path);
    params.error = "Erro ao ler diretório (async): " + os;
    if (auto logged = modules::logging::LoggingService::log_monitoring_error(params); !logged) {
      telemetry::debug(kModuleTarget, "activity log entry not stored",
                       {telemetry::error_field("error", logged.error())});
    }
    return Failure{"Erro ao ler dir: " + os, true};
  }

  void entry(const std::string& path, const std::string& name, ScanStats& stats,
             std::vector<std::string>& subfolders, std::vector<std::string>& new_folders) {
    // Entries that cannot be examined, for example because they vanished after being listed, cost
    // a warning and appear in no count.
    const auto st = platform::stamp_of(path, false, fs_);
    if (!st) {
      telemetry::warn(kTarget, fmt::format("Erro metadata para {}: {}", shared::lossy_utf8(path),
                                           shared::os_error_text(st.error())));
      return;
    }
    if (st->type == platform::EntryType::folder) {
      if (modules::monitor::is_skipped_folder_name(name)) {
        telemetry::trace(kTarget, fmt::format("Skipping dir: {}", shared::lossy_utf8(name)));
        return;
      }
      // The two lists serve different steps: `subfolders` holds the path to enter, `new_folders`
      // the key made from path and root for the cache. Both get every folder that is not skipped
      // by name, whether cached before or not.
      subfolders.push_back(path);
      new_folders.push_back(modules::monitor::folder_key(path, root_));
      stats.folders_found = saturating_add<std::uint32_t>(stats.folders_found, 1);
      return;
    }
    if (st->type != platform::EntryType::file) return;  // links, sockets, devices, pipes

    // Lives until this method returns, so it spans the deferral test, the intake and a commit that
    // this file triggers.
    std::unique_ptr<StopGenerations::Hold> hold;
    if (!live(path, hold)) return;
    stats.files_found = saturating_add<std::uint32_t>(stats.files_found, 1);
    // Deferred files are already in files_found, so that count can exceed the sum of the outcome
    // counts.
    if (deferred(path, *st)) return;
    // Opened by the first file really offered; a folder whose files are all deferred opens no
    // batch.
    if (!batch_) {
      batch_.emplace(options_.settings.intake_batch_files, options_.settings.intake_batch_hold,
                     clock_);
    }
    // The outcome is counted at once but stays provisional until the commit. It is kept with its
    // path so that settle_batch can take the count back.
    batched_.push_back(Offered{path, offer(path, stats)});
    if (batch_->file_done()) settle_batch(stats);
  }

  struct Offered {
    std::string path;
    std::expected<ProcessOutcome, std::string> outcome;
  };

  // Commits the open batch. When its writes were lost, its files are offered again one at a
  // time, outside a batch, and counted by their new outcome.
  void settle_batch(ScanStats& stats) {
    // With no open batch there is nothing to do, so folder can call this after each listing.
    if (!batch_) return;
    std::unique_ptr<StopGenerations::Hold> hold;
    if (!live(root_, hold)) {
      // Stopped: nothing more of this watch is queued; the next start offers these again.
      batch_.reset();
      batched_.clear();
      return;
    }
    auto committed = batch_->commit();
    // The batch must be gone before the files are offered again below, since that second try runs
    // outside a batch. The exchange also leaves `batched_` empty for the next one.
    batch_.reset();
    std::vector<Offered> offered = std::exchange(batched_, {});
    if (committed) {
      for (const Offered& file : offered) retry_later_if_disk_failed(file, stats);
      return;
    }
    telemetry::warn(kTarget,
                    "[Discovery] Lote de arquivos não gravado; arquivos oferecidos de novo",
                    {{"target_id", target_id_},
                     {"files", offered.size()},
                     telemetry::error_field("error", committed.error())});
    for (const Offered& file : offered) {
      // Takes back the first outcome, as offer counts the new one. A file first counted as sent to
      // checksum lowers files_processed and files_sent_to_checksum by one; if it then fails,
      // files_failed rises. The time of both tries stays in the duration.
      count(file.outcome, stats, -1);
      retry_later_if_disk_failed(Offered{file.path, offer(file.path, stats)}, stats);
    }
  }

  // A file whose writes met a write outage is not lost: a readiness wait offers it again
  // until they land.
  void retry_later_if_disk_failed(const Offered& file, ScanStats& stats) {
    // Only a failure that is_passing_intake_failure accepts goes on. It is counted here in
    // addition to its failure count, and even when no wait callback is set.
    if (file.outcome || !is_passing_intake_failure(file.outcome.error(), fs_)) return;
    stats.files_left_to_retry = saturating_add<std::uint32_t>(stats.files_left_to_retry, 1);
    if (options_.deferral.wait_for_ready) {
      options_.deferral.wait_for_ready(target_id_, file.path, root_);
    }
  }

  // False once the scan's start is stale: the scan ends. Otherwise `hold` keeps a stop waiting
  // until the work on `path` is done.
  bool live(const std::string& path, std::unique_ptr<StopGenerations::Hold>& hold) {
    // Without a ticket no hold is taken and the scan cannot be stopped. Once set, `stopped_` is
    // not cleared, so later calls return false without asking for a hold.
    if (stopped_ || !options_.ticket) return !stopped_;
    hold = stop_generations().hold(target_id_, *options_.ticket, shared::lossy_utf8(path));
    // A null hold means the ticket is stale; this is the one place that sets the flag.
    stopped_ = hold == nullptr;
    return !stopped_;
  }

  // Runs the intake of one file and counts it.
  std::expected<ProcessOutcome, std::string> offer(const std::string& path, ScanStats& stats) {
    const SteadyTime started = clock_();
    auto outcome = intake_(target_id_, path, root_, checksum_);
    const std::uint64_t ms = runtime::whole_ms(clock_() - started);
    stats.process_file_duration_ms = saturating_add(stats.process_file_duration_ms, ms);
    // The thresholds work on whole milliseconds and overlap: 10 raises no counter, 60 raises the
    // first two and 120 all three.
    if (ms >= 11)
      stats.slow_files_gt_10ms = saturating_add<std::uint32_t>(stats.slow_files_gt_10ms, 1);
    if (ms >= 51)
      stats.slow_files_gt_50ms = saturating_add<std::uint32_t>(stats.slow_files_gt_50ms, 1);
    if (ms >= 101) {
      stats.slow_files_gt_100ms = saturating_add<std::uint32_t>(stats.slow_files_gt_100ms, 1);
    }
    if (!outcome) {
      telemetry::debug(kTarget, fmt::format("Erro ao processar arquivo {}: {}",
                                            shared::lossy_utf8(path), outcome.error()));
    }
    count(outcome, stats, 1);
    return outcome;
  }

  // Adds (delta 1) or takes back (delta -1) an outcome's counts.
  static void count(const std::expected<ProcessOutcome, std::string>& outcome, ScanStats& stats,
                    int delta) {
    auto add = [delta](std::uint32_t& counter) {
      // Taking back stops at zero, where an unsigned counter would otherwise wrap to 4294967295.
      counter =
          delta > 0 ? saturating_add<std::uint32_t>(counter, 1) : (counter > 0 ? counter - 1 : 0);
    };
    if (!outcome) {
      // An invalid name is told apart by its error text alone, so an intake must return exactly
      // kInvalidNameText for it to be counted as one.
      add(outcome.error() == kInvalidNameText ? stats.files_invalid_name : stats.files_failed);
      return;
    }
    switch (*outcome) {
      case ProcessOutcome::processed: add(stats.files_processed); break;
      // Such a file counts as processed too: three processed files and two sent to checksum give
      // files_processed 5 and files_sent_to_checksum 2.
      case ProcessOutcome::sent_to_checksum:
        add(stats.files_processed);
        add(stats.files_sent_to_checksum);
        break;
      case ProcessOutcome::skipped: add(stats.files_rejected); break;
      case ProcessOutcome::in_server: add(stats.files_in_server); break;
    }
  }

  // A file a readiness wait already holds, or one still being written, is not offered here:
  // queued now, it could be uploaded before its last bytes arrive.
  bool deferred(const std::string& path, const platform::FileStamp& st) {
    const ScanDeferral& deferral = options_.deferral;
    // Asked first, so a file that a wait already holds is not handed over a second time.
    if (deferral.waiting && deferral.waiting(target_id_, path)) {
      telemetry::debug(kTarget, "[Discovery] Arquivo já aguardando ficar pronto; fica com a espera",
                       {{"target_id", target_id_}, {"file", shared::lossy_utf8(path)}});
      return true;
    }
    // With no wait to hand the file to, it is offered at once, without testing for a writer.
    if (!deferral.wait_for_ready) return false;
    // The file's times are wall-clock times, so the steady `clock_` cannot be compared with them.
    const auto now = options_.settings.wall_clock ? options_.settings.wall_clock()
                                                  : std::chrono::system_clock::now();
    if (!still_being_written(fs_, path, st, now, options_.settings.settle_window)) return false;
    telemetry::debug(kTarget, "[Discovery] Arquivo ainda em escrita; aguardando ficar pronto",
                     {{"target_id", target_id_}, {"file", shared::lossy_utf8(path)}});
    deferral.wait_for_ready(target_id_, path, root_);
    return true;
  }

  const std::string& target_id_;
  const std::string& root_;
  const Sender<ChecksumMessage>& checksum_;
  const ScanOptions& options_;
  // Must stay declared before `intake_`: members are initialised in declaration order, and the
  // default intake is built from this reference.
  const platform::FileSystem& fs_;
  IntakeFn intake_;
  runtime::MonotonicClock clock_;
  // The device is part of the key because inode numbers are unique only within one device.
  std::set<std::pair<dev_t, ino_t>> entered_;  // (device, inode) of every folder entered
  // The open batch of the folder being listed and the files offered in it.
  std::optional<IntakeBatch> batch_;
  std::vector<Offered> batched_;
  bool stopped_ = false;
};

}  // namespace

// The returned function keeps a reference to `fs`, which must outlive it.
IntakeFn default_intake(const platform::FileSystem& fs) {
  return [&fs](const std::string& target_id, const std::string& file_path, const std::string& root,
               const Sender<ChecksumMessage>& checksum) {
    return process_file_async(target_id, file_path, root, checksum, fs);
  };
}

// `path` is where the walk starts, while `root` goes unchanged to the intake and into the folder
// keys. Each call begins with an empty set of entered folders. A stopped scan still returns its
// counts as a value; an error means that the starting folder could not be listed or that a cache
// write failed.
std::expected<ScanStats, std::string> discover_recursive_impl(
    const std::string& target_id, const std::string& path, const std::string& root,
    const Sender<ChecksumMessage>& checksum, bool recursive, const ScanOptions& options) {
  Scan scan(target_id, root, checksum, options);
  auto stats = scan.folder(path, recursive);
  if (!stats) return std::unexpected(std::move(stats.error().text));
  return std::move(*stats);
}

}  // namespace tovrel::actors::monitoring::discovery
