// Cost of a logging call through the installed layers: a WARN that reaches the daily file and
// the system log, and an INFO that the global filter turns away.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "database/schema.hpp"
#include "support/telemetry/layers.hpp"
#include "telemetry/filter.hpp"
#include "telemetry_stack/db_layer.hpp"
#include "telemetry_stack/file_layer.hpp"

namespace {

using namespace tovrel;

// Times single log calls with a file layer and a database layer registered side by side. Each
// benchmark builds a Stack as a local, then installs its own filter, so the layers are in place
// before the first timed call and the destructor undoes both on return. The constructor empties
// one fixed work folder, so two Stacks must not be alive at once.
struct Stack {
  database::PoolHandle pool;
  std::shared_ptr<telemetry_stack::FileLayer> file;
  std::shared_ptr<telemetry_stack::DbLogLayer> db;
  std::uint64_t file_id = 0;
  std::uint64_t db_id = 0;

  Stack() {
    const auto dir = std::filesystem::path(TOVREL_TEST_WORK_DIR) / "bench-log-stack";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "logs");
    pool = *database::Pool::open(dir / "tovrel.db");
    auto conn = pool->get();
    (void)database::create_all_tables(conn->get());
    file = *telemetry_stack::FileLayer::open({.folder = dir / "logs"});
    // The lambda keeps its own copy of the pool handle, so the layer gets this bench's database
    // without a global pool being set.
    db = telemetry_stack::DbLogLayer::create(
        {.get_pool = [p = pool] { return std::expected<database::PoolHandle, std::string>(p); }});
    file_id = telemetry::add_layer(file);
    db_id = telemetry::add_layer(db);
  }
  ~Stack() {
    // The layers are taken out by id while the members still hold them; the members then go in
    // reverse order, db and file before pool.
    telemetry::remove_layer(file_id);
    telemetry::remove_layer(db_id);
    telemetry::set_filter(nullptr);
  }
};

void BM_WarnThroughFileAndDatabase(benchmark::State& state) {
  Stack stack;
  telemetry::install_filter(telemetry::DirectiveFilter::from_variable("info"));
  std::int64_t i = 0;
  for (auto _ : state) {
    telemetry::warn("upload.worker", "[Worker] tentativa falhou; nova tentativa agendada",
                    {{"upload_id", "0b9c7a8e-2f1d-4c3b-9a5e-6d7f8e9a0b1c"},
                     {"file_id", ++i},
                     {"retries", 2u},
                     {"error", "HTTP 503 Service Unavailable"}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarnThroughFileAndDatabase)->UseRealTime();

void BM_FilteredOutInfo(benchmark::State& state) {
  Stack stack;
  // The bare "warn" is the level for targets without a directive of their own. "upload.worker" has
  // none, so its INFO falls below the limit.
  telemetry::install_filter(telemetry::DirectiveFilter::from_variable("warn,app::database=debug"));
  for (auto _ : state) {
    telemetry::info("upload.worker", "[Worker] arquivo enviado",
                    {{"file_id", 1}, {"file_name", "a.jpg"}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredOutInfo);

}  // namespace
