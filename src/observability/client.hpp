#pragma once
// The process-wide error-reporting client: one scope (user, breadcrumbs, contexts, tags) shared
// by every thread, the pre-send hook, and envelopes handed to the sender thread. Disabled until
// started with a DSN; while disabled every call is a no-op.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "observability/event.hpp"
#include "observability/transport.hpp"

namespace tovrel::observability {

// Answers the event to send (possibly changed) or nothing to drop it.
using BeforeSend = std::function<std::optional<ReportEvent>(ReportEvent)>;
// Runs on the sender thread right before the event's envelope goes out; false drops it. Work
// that may wait (the database) belongs here, off the thread that logged. Reports raised while
// it runs are dropped.
using BeforeDeliver = std::function<bool(const ReportEvent&)>;

struct ClientOptions {
  std::string dsn;
  std::string environment;
  std::string release;
  bool debug = false;
  float traces_sample_rate = 0.0F;
  BeforeSend before_send;
  BeforeDeliver before_deliver;
  std::shared_ptr<Transport> transport;  // nothing: libcurl
  SenderSettings sender;
  std::size_t max_breadcrumbs = 100;
  std::chrono::milliseconds http_timeout = std::chrono::seconds(30);
};

// Starts (or replaces) the client. An empty DSN leaves it disabled; an invalid one too, and the
// reason is the error. Never stops the process.
std::expected<void, std::string> start_client(ClientOptions options);
// Disables the client without waiting; queued envelopes of the old one are abandoned and a
// transfer in flight is aborted.
void stop_client();
// A client is bound and enabled.
bool is_active();

// The scope's user and breadcrumbs; the tests' support (tests/support/observability) also sets
// its contexts and tags, reads it and empties it.
void set_user(std::optional<User> user);
void add_breadcrumb(Breadcrumb breadcrumb);

// Applies the scope, runs the pre-send hook on the calling thread and queues the envelope; the
// delivery gate and the sending never block the caller. Answers the event id when the event
// was queued.
std::optional<std::string> capture_event(ReportEvent event);
std::optional<std::string> capture_message(std::string text, ReportLevel level);

// Release health: one session for this run, reported once at start.
void start_session();

// Waits for queued envelopes (tests, diagnostics).
bool flush(std::chrono::milliseconds timeout);

// The envelope text for one event payload (header line, item header, payload).
std::string event_envelope(const ReportEvent& event, const std::string& dsn);

}  // namespace tovrel::observability
