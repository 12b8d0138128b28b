#pragma once
// Error reporting as the process sets it up: the configuration from the environment, the
// pre-send hook that filters and enriches every report, the user of the reports and the panic
// hook.
#include <chrono>
#include <optional>
#include <string>

#include "observability/client.hpp"
#include "observability/panic.hpp"

namespace tovrel::observability {

struct SentryConfig {
  std::string environment = "production";
  std::string release = "app@2.6.2+6d3ae27c";
  std::string dsn;
  bool debug = false;
  float traces_sample_rate = 0.01F;

  // SENTRY_ENV, SENTRY_RELEASE, SENTRY_DSN, SENTRY_DEBUG, SENTRY_TRACES.
  static SentryConfig from_env();
};

// The own context of every report with a text.
inline constexpr std::string_view kOwnContext = "tovrel_error";

// Drops noise, types the exception, sets the title, the full text and, below fatal, the
// fingerprint and the tags. Pure: it touches no database, so the logging thread never waits.
std::optional<ReportEvent> before_send(ReportEvent event);

// The once-a-day claim of a report that passed `before_send`, run on the sender thread before
// the envelope is sent: true to send. Fatal reports are always sent.
bool deliver_once(const ReportEvent& event);

enum class ReportingState { Disabled, Active, InvalidDsn };

// Starts the client with `before_send` as its pre-send hook and `deliver_once` as its delivery
// gate, fills the log stack's error-report
// slot and gives the database bootstrap `set_report_user` as its report-user hook. An invalid
// DSN disables reporting and says so once on standard error; the process goes on.
// `transport` replaces libcurl (tests).
ReportingState start_reporting(const SentryConfig& config,
                               std::shared_ptr<Transport> transport = nullptr,
                               SenderSettings sender = {});

// The user every later report carries (set by the database bootstrap).
void set_report_user(const std::string& id, const std::optional<std::string>& name,
                     const std::optional<std::string>& email);

// The panic hook: a WARN event, and a fatal report "Panic: <msg> at <file>:<line>:<col>" while
// reporting is active.
void report_panic(const PanicInfo& info);

// Installs `report_panic` as the panic hook and the terminate handler that waits at most
// `flush_timeout` for the fatal report before the process aborts.
void configure_panic_handler(std::chrono::milliseconds flush_timeout = std::chrono::seconds(2));

}  // namespace tovrel::observability
