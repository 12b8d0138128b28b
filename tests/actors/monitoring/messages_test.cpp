/*
 * Compares the JSON of each progress event, key order included, with the text expected on a
 * recording app handle. It then shows that neither a failing handle nor a null one disturbs the
 * caller.
 */
#include "actors/monitoring/messages.hpp"

#include <gtest/gtest.h>

#include "shared/json.hpp"
#include "support/platform/recording_app_handle.hpp"

namespace tovrel::actors::monitoring {
namespace {

TEST(MonitoringProgress, SendsTheKnownCountersInTheirOrder) {
  auto app = std::make_shared<platform::RecordingAppHandle>();
  emit_monitoring_progress(app, "t1", "syncing", "Sincronizando dados da API...");
  emit_monitoring_progress(app, "t1", "syncing", "Pastas", std::nullopt, 3);
  // Zero is a value and not an absence: both folder counters given as 0 appear in the JSON, while
  // the nullopt total of the call before leaves its key out.
  emit_monitoring_progress(app, "t1", "syncing", "Mídias", 0, 0, 12);
  const auto events = app->events_named("monitoring-progress");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(shared::dump_json(events[0].payload),
            R"({"target_id":"t1","phase":"syncing","message":"Sincronizando dados da API..."})");
  EXPECT_EQ(shared::dump_json(events[1].payload),
            R"({"target_id":"t1","phase":"syncing","message":"Pastas","folders_synced":3})");
  EXPECT_EQ(shared::dump_json(events[2].payload),
            R"({"target_id":"t1","phase":"syncing","message":"Mídias","folders_total":0,)"
            R"("folders_synced":0,"midias_synced":12})");
}

TEST(MonitoringProgress, AFailedOrImpossibleEmitIsIgnored) {
  auto app = std::make_shared<platform::RecordingAppHandle>();
  app->set_emit_failure("sem janela");
  emit_monitoring_progress(app, "t1", "complete", "Monitoramento ativo");
  EXPECT_EQ(app->emit_attempts(), 1u);
  // There is nothing to read back here; the case passes if the call returns.
  emit_monitoring_progress(nullptr, "t1", "complete", "Monitoramento ativo");
}

}  // namespace
}  // namespace tovrel::actors::monitoring
