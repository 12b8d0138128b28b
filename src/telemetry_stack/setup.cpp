/*
 * Builds the process's logging stack and gives access to the parts that stay adjustable
 * afterwards. On its first call, init installs the global filter, prepares the console, creates
 * the database and file layers, then adds them all in a fixed order. The report slot exists
 * independently of init, so its content can be set at any time. The two layers with writer threads
 * are also kept in writers(), where flush finds them to wait for their queues.
 */
#include "telemetry_stack/setup.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/paths.hpp"
#include "telemetry/console.hpp"
#include "telemetry/filter.hpp"
#include "telemetry/library_logs.hpp"
#include "telemetry_stack/db_layer.hpp"
#include "telemetry_stack/file_layer.hpp"

namespace tovrel::telemetry_stack {

using telemetry::add_layer;
using telemetry::colours_wanted;
using telemetry::ConsoleLayer;
using telemetry::DirectiveFilter;
using telemetry::Event;
using telemetry::info;
using telemetry::install_filter;
using telemetry::kConsoleFilterVariable;
using telemetry::kLogFilterVariable;
using telemetry::Layer;
using telemetry::route_library_logs;

namespace {

// A fixed place in the stack whose content can be swapped, so a report layer set late still keeps
// its position among the others.
class ReportSlot : public Layer {
 public:
  void set(std::shared_ptr<Layer> layer) {
    std::lock_guard lock(mutex_);
    layer_ = std::move(layer);
  }
  void on_event(const Event& event) override {
    // Copied under the lock and called outside it: a layer that logs from its own on_event would
    // otherwise lock the same mutex twice. The copy also keeps the layer alive if set replaces it
    // meanwhile.
    std::shared_ptr<Layer> layer;
    {
      std::lock_guard lock(mutex_);
      layer = layer_;
    }
    if (layer) layer->on_event(event);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Layer> layer_;
};

// The console's own narrower filter (TOVREL_CONSOLE_LOG), on top of the global one.
class FilteredConsole : public Layer {
 public:
  FilteredConsole(std::shared_ptr<Layer> console, DirectiveFilter filter)
      : console_(std::move(console)), filter_(std::move(filter)) {}
  void on_event(const Event& event) override {
    if (filter_.enabled(event.level, event.target)) console_->on_event(event);
  }

 private:
  std::shared_ptr<Layer> console_;
  DirectiveFilter filter_;
};

// Leaked with the rest of the stack: nothing may be torn down at exit.
const std::shared_ptr<ReportSlot>& report_slot() {
  // Allocated and not deleted, so no destructor runs at exit while detached threads may still be
  // logging.
  static auto* slot = new std::shared_ptr<ReportSlot>(std::make_shared<ReportSlot>());
  return *slot;
}

// Null means there is no file log and init goes on without it. Problems go straight to stderr
// because init calls this before adding any layer.
std::shared_ptr<FileLayer> make_file_layer() {
  const auto app_data = platform::app_data_dir();
  const auto folder = choose_log_folder(app_data, platform::temp_dir());
  // Without a folder to trust the log goes to the console alone.
  if (auto made = prepare_log_folder(folder, app_data.empty()); !made) {
    std::fprintf(stderr, "[Telemetry] - não foi possível criar diretório de logs %s: %s\n",
                 folder.c_str(), made.error().c_str());
    return nullptr;
  }
  auto layer = FileLayer::open(FileLayerSettings{.folder = folder});
  if (!layer) {
    std::fprintf(stderr, "[Telemetry] - não foi possível abrir o arquivo de log em %s: %s\n",
                 folder.c_str(), layer.error().c_str());
    return nullptr;
  }
  return *layer;
}

// The writers flush() waits for, kept once init has made them.
struct Writers {
  std::mutex mutex;
  std::shared_ptr<DbLogLayer> db;
  std::shared_ptr<FileLayer> file;
};
Writers& writers() {
  static auto* held = new Writers();
  return *held;
}

}  // namespace

// Before init both pointers are null and this answers true at once. They are copied so that the
// lock is not held during the waits.
bool flush(std::chrono::milliseconds timeout) {
  std::shared_ptr<DbLogLayer> db;
  std::shared_ptr<FileLayer> file;
  {
    std::lock_guard lock(writers().mutex);
    db = writers().db;
    file = writers().file;
  }
  // One deadline serves both waits: with 500 ms, a file wait of 200 ms leaves 300 ms for the
  // database.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left = [&] {
    // Rounding up keeps a remainder of 0.4 ms from becoming no wait at all, and max turns a passed
    // deadline into zero.
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  bool idle = true;
  if (file) idle = file->wait_idle(left()) && idle;
  // The wait stands left of the &&, so the database is still checked when the file did not finish
  // in time.
  if (db) idle = db->wait_idle(left()) && idle;
  return idle;
}

void set_report_layer(std::shared_ptr<Layer> layer) { report_slot()->set(std::move(layer)); }

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    install_filter(DirectiveFilter::from_variable(std::getenv(kLogFilterVariable)));
    std::shared_ptr<Layer> console =
        std::make_shared<ConsoleLayer>(colours_wanted(std::getenv("NO_COLOR")));
    // An empty variable counts as unset, and text that does not parse leaves the console with the
    // global filter alone.
    if (const char* narrower = std::getenv(kConsoleFilterVariable);
        narrower != nullptr && *narrower != 0) {
      if (auto filter = DirectiveFilter::parse(narrower)) {
        console = std::make_shared<FilteredConsole>(std::move(console), std::move(*filter));
      }
    }
    auto db = DbLogLayer::create();
    auto file = make_file_layer();
    add_layer(console);
    add_layer(report_slot());
    add_layer(db);
    if (file) add_layer(file);
    {
      // The lock is needed because flush may read these from another thread while init is still
      // running.
      std::lock_guard lock(writers().mutex);
      writers().db = db;
      writers().file = file;
    }
    route_library_logs();
    // Being INFO, this line is passed over by the database and file layers, which start at WARN.
    info(kTelemetryTarget,
         "[Telemetry] - inicializado com DbLogLayer, FileLogger e Sentry filtrado");
  });
}

}  // namespace tovrel::telemetry_stack
