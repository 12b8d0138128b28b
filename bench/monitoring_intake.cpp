// One file through the intake: the `files` upsert and the verdict insert, each on its own
// pooled connection as the discovery does it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "database/connection.hpp"
#include "database/repositories/file_discovery.hpp"
#include "database/repositories/file_discovery/actor_helpers.hpp"
#include "database/repositories/file_discovery/workflow.hpp"
#include "database/schema.hpp"

namespace {

namespace fs = std::filesystem;
namespace repo = tovrel::database::repositories;

struct IntakeDb {
  tovrel::database::PoolHandle pool;
  std::int64_t monitoring_id = 0;

  explicit IntakeDb(const std::string& name) {
    const fs::path dir = fs::path(TOVREL_TEST_WORK_DIR) / "bench" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    pool = tovrel::database::Pool::open(dir / "tovrel.db").value();
    auto conn = pool->get().value();
    (void)tovrel::database::create_all_tables(*conn).value();
    (void)conn->execute("INSERT INTO targets (id, type, name) VALUES ('t', 'album', 'Bench')")
        .value();
    (void)conn
        ->execute(
            "INSERT INTO monitorings (target_id, root_path, status) VALUES ('t', '/fotos', 'active')")
        .value();
    monitoring_id = conn->last_insert_rowid();
    tovrel::database::set_global_pool(pool);
  }
  ~IntakeDb() { tovrel::database::set_global_pool(nullptr); }
};

repo::DiscoveredFile candidate(std::string name) {
  repo::DiscoveredFile f;
  f.directory_path = "/fotos/evento";
  f.full_path = "/fotos/evento/" + name;
  f.file_name = std::move(name);
  f.file_size = 4'500'000;
  f.file_mime = "image/jpeg";
  f.file_extension = "jpg";
  f.media_type = "photo";
  return f;
}

void intake(IntakeDb& db, const repo::DiscoveredFile& file, benchmark::State& state) {
  std::int64_t file_id = 0;
  {
    auto conn = db.pool->get();
    auto id = repo::file_discovery::insert_or_update_file(**conn, file);
    if (!id) state.SkipWithError(id.error().c_str());
    file_id = id.value_or(0);
  }
  auto done = repo::file_discovery::insert_monitoring_file_complete(
      file_id, "t", db.monitoring_id, "/fotos", std::string("evento"), std::nullopt);
  if (!done) state.SkipWithError(done.error().c_str());
}

// A file seen for the first time: a new `files` row and a new verdict.
void BM_IntakeNewFile(benchmark::State& state) {
  IntakeDb db("intake_new");
  std::int64_t n = 0;
  for (auto _ : state) intake(db, candidate("IMG_" + std::to_string(n++) + ".jpg"), state);
}
BENCHMARK(BM_IntakeNewFile);

// A file offered again (rescan): the upsert updates the row, the verdict insert is ignored.
void BM_IntakeKnownFile(benchmark::State& state) {
  IntakeDb db("intake_known");
  const auto file = candidate("IMG_0001.jpg");
  for (auto _ : state) intake(db, file, state);
}
BENCHMARK(BM_IntakeKnownFile);

}  // namespace
