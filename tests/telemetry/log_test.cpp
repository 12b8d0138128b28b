/*
 * Checks the logging calls themselves: which type each field value is stored as, and which events
 * are stopped before they reach a layer. The fixture registers a capturing layer around each test
 * and resets the shared filter before and after, so no test inherits another's filter.
 */
#include "telemetry/log.hpp"
#include "support/telemetry/layers.hpp"

#include <gtest/gtest.h>

namespace tovrel::telemetry {
namespace {

struct CaptureFixture : ::testing::Test {
  std::shared_ptr<CaptureLayer> layer = std::make_shared<CaptureLayer>();
  std::uint64_t id = 0;
  void SetUp() override {
    set_filter(nullptr);
    id = add_layer(layer);
  }
  void TearDown() override {
    remove_layer(id);
    set_filter(nullptr);
  }
};

TEST_F(CaptureFixture, FieldsKeepTheirTypes) {
  warn("upload.worker", "[Worker] falhou",
       {{"upload_id", "abc"},
        {"retries", 3u},
        {"file_id", -4},
        {"ok", true},
        error_field("error", "Erro de rede: x")});
  auto events = layer->events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, Level::Warn);
  EXPECT_EQ(e.target, "upload.worker");
  // A string literal also converts to bool in C++, so this makes sure that "abc" is not stored as
  // `true`.
  EXPECT_TRUE(std::holds_alternative<std::string>(e.find("upload_id")->value));
  // The sign of the C++ type decides: `3u` becomes unsigned 64-bit and -4 signed 64-bit.
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(e.find("retries")->value));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(e.find("file_id")->value));
  EXPECT_TRUE(std::holds_alternative<bool>(e.find("ok")->value));
  EXPECT_TRUE(std::holds_alternative<ErrorValue>(e.find("error")->value));
  EXPECT_EQ(value_text(e.find("file_id")->value), "-4");
}

TEST_F(CaptureFixture, FilterAndSilenceStopEvents) {
  debug("x", "hidden by the default filter");
  // Relies on `Level` being ordered by severity, with Debug below Info.
  set_filter([](Level l, std::string_view t) { return l >= Level::Debug && t != "quiet"; });
  debug("x", "shown");
  info("quiet", "filtered by target");
  {
    // Silence lasts until the end of this block and stops even an Error.
    ThreadSilence silence;
    error("x", "silenced");
  }
  auto events = layer->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "shown");
}

}  // namespace
}  // namespace tovrel::telemetry
