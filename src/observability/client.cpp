/*
 * Turns reports into envelopes and queues them for a sender thread. One mutex guards the bound
 * client and the shared scope; callers copy the client pointer under it and then work without the
 * lock, so replacing or stopping the client cannot free one that a capture still uses. An event
 * passes through redaction, default id and time, the scope, the pre-send hook and serialisation,
 * in that order, before it is queued with an optional delivery gate. A thread-local flag keeps a
 * report raised during this work from starting another.
 */
#include "observability/client.hpp"

#include "observability/client_state.hpp"

#include <deque>
#include <mutex>
#include <shared_mutex>

#include "shared/uuid.hpp"
#include "telemetry/log_redact.hpp"

namespace tovrel::observability {

detail::State& detail::state() {
  static auto* s = new State();
  return *s;
}

namespace {

thread_local bool t_capturing = false;

// Marks this thread as capturing, so a report it raises meanwhile is dropped, not re-entered.
struct CapturingGuard {
  // Initialised before the constructor body sets the flag, so a nested guard restores true and
  // only the outermost one clears it.
  bool previous = t_capturing;
  CapturingGuard() { t_capturing = true; }
  ~CapturingGuard() { t_capturing = previous; }
  CapturingGuard(const CapturingGuard&) = delete;
  CapturingGuard& operator=(const CapturingGuard&) = delete;
};

std::shared_ptr<detail::Client> current_client() {
  auto& s = detail::state();
  std::shared_lock lock(s.mutex);
  return s.client;
}

// Dropping the four hyphens turns the 36-character UUID into 32 hexadecimal digits for the event
// id; the session's sid keeps them.
std::string new_id() {
  std::string id = shared::new_uuid_v4();
  std::erase(id, '-');
  return id;
}

// Indent -1 keeps the JSON on one line, which the line-based envelope depends on. Invalid UTF-8
// becomes the replacement character; the library's default handler would throw instead.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The length is the payload's size in bytes, not characters, without the newline added after it: a
// payload of {} is announced as 2.
std::string envelope_of(const std::string& header, const std::string& type,
                        const std::string& payload) {
  nlohmann::json item = {{"type", type}, {"length", payload.size()}};
  if (type == "event") item["content_type"] = "application/json";
  return header + "\n" + dump(item) + "\n" + payload + "\n";
}

// Values already on the event win: try_emplace leaves an existing context or tag alone. The scope
// is read by reference, so the caller holds the state mutex.
void apply_scope(ReportEvent& event, const detail::Scope& scope, const ClientOptions& options) {
  if (!event.user && scope.user) event.user = scope.user;
  for (const auto& [name, value] : scope.contexts) event.contexts.try_emplace(name, value);
  for (const auto& [key, value] : scope.tags) event.tags.try_emplace(key, value);
  // The scope's breadcrumbs go first and the event's own follow, so the event's come last in the
  // trail.
  std::vector<Breadcrumb> crumbs(scope.breadcrumbs.begin(), scope.breadcrumbs.end());
  crumbs.insert(crumbs.end(), event.breadcrumbs.begin(), event.breadcrumbs.end());
  event.breadcrumbs = std::move(crumbs);
  if (!event.release && !options.release.empty()) event.release = options.release;
  if (!event.environment && !options.environment.empty()) event.environment = options.environment;
}

// No token or signed-URL query leaves in a report, whatever produced it.
void redact(ReportEvent& event) {
  if (event.message) telemetry::redact_secrets_in_place(*event.message);
  for (auto& x : event.exceptions) {
    if (x.value) telemetry::redact_secrets_in_place(*x.value);
  }
  for (auto* map : {&event.extra, &event.contexts}) {
    for (auto& [name, value] : *map) {
      if (value.is_string()) {
        telemetry::redact_secrets_in_place(value.get_ref<std::string&>());
      } else if (value.is_object()) {
        for (auto& item : value) {
          if (item.is_string()) telemetry::redact_secrets_in_place(item.get_ref<std::string&>());
        }
      }
    }
  }
}

}  // namespace

// An empty or invalid DSN also stops a client that was already running, so a failed restart does
// not leave the old settings active.
std::expected<void, std::string> start_client(ClientOptions options) {
  auto& s = detail::state();
  if (options.dsn.empty()) {
    stop_client();
    return {};
  }
  auto dsn = parse_dsn(options.dsn);
  if (!dsn) {
    stop_client();
    return std::unexpected(dsn.error());
  }
  auto client = std::make_shared<detail::Client>();
  client->dsn = *dsn;
  if (!options.transport) options.transport = make_curl_transport(options.http_timeout);
  // Must be set before the sender receives its settings below, and before options is moved into
  // the client.
  options.sender.debug = options.debug;
  client->sender = std::make_unique<Sender>(options.transport, client->dsn.envelope_url(),
                                            client->dsn.auth_header(), options.sender);
  const std::size_t max_breadcrumbs = options.max_breadcrumbs;
  client->options = std::move(options);
  // Declared outside the locked block so this reference is dropped after the mutex is released.
  // Tearing down a sender under the lock would hold up threads that need the client or the scope.
  std::shared_ptr<detail::Client> old;
  {
    std::unique_lock lock(s.mutex);
    old = std::exchange(s.client, std::move(client));
    s.max_breadcrumbs = max_breadcrumbs;
  }
  return {};
}

void stop_client() {
  auto& s = detail::state();
  // Outlives the lock for the same reason as in start_client.
  std::shared_ptr<detail::Client> old;
  {
    std::unique_lock lock(s.mutex);
    old = std::exchange(s.client, nullptr);
  }
}

bool is_active() { return current_client() != nullptr; }

void set_user(std::optional<User> user) {
  auto& s = detail::state();
  std::unique_lock lock(s.mutex);
  s.scope.user = std::move(user);
}

void add_breadcrumb(Breadcrumb breadcrumb) {
  auto& s = detail::state();
  std::unique_lock lock(s.mutex);
  if (!s.client) return;
  // Added first, then trimmed from the oldest end. The loop matters when a new client lowers the
  // limit: with 100 stored and a limit of 20, the push makes 101 and 81 are dropped. A limit of 0
  // keeps none.
  s.scope.breadcrumbs.push_back(std::move(breadcrumb));
  while (s.scope.breadcrumbs.size() > s.max_breadcrumbs) s.scope.breadcrumbs.pop_front();
}

std::string event_envelope(const ReportEvent& event, const std::string& dsn) {
  const nlohmann::json header = {{"event_id", event.event_id},
                                 {"dsn", dsn},
                                 {"sent_at", protocol_timestamp(std::chrono::system_clock::now())}};
  return envelope_of(dump(header), "event", dump(to_json(event)));
}

std::optional<std::string> capture_event(ReportEvent event) {
  // A report produced while this thread is already capturing (a log line of the hook) would
  // recurse; it is dropped.
  if (t_capturing) return std::nullopt;
  auto client = current_client();
  if (!client) return std::nullopt;
  CapturingGuard guard;

  // Done before the hook and serialisation, so both see the redacted text.
  redact(event);
  if (event.event_id.empty()) event.event_id = new_id();
  // A default time_point means the caller set no time.
  if (event.timestamp == std::chrono::system_clock::time_point{}) {
    event.timestamp = std::chrono::system_clock::now();
  }
  {
    // The shared lock ends with this block, before the hook runs: a hook that called set_user or
    // add_breadcrumb, which lock exclusively, would otherwise deadlock.
    auto& s = detail::state();
    std::shared_lock lock(s.mutex);
    apply_scope(event, s.scope, client->options);
  }
  if (client->options.before_send) {
    auto kept = client->options.before_send(std::move(event));
    if (!kept) return std::nullopt;
    event = std::move(*kept);
  }
  // Read after the hook, which may have changed the id, and before the event is moved into the
  // gate. The envelope is built here for the same reason.
  const std::string id = event.event_id;
  std::string envelope = event_envelope(event, client->dsn.original);
  DeliveryGate gate;
  if (client->options.before_deliver) {
    // The gate owns the event because it outlives this call. It runs on the sender thread, which
    // has its own capturing flag, so it needs its own guard.
    gate = [deliver = client->options.before_deliver, event = std::move(event)] {
      CapturingGuard guard;
      return deliver(event);
    };
  }
  if (!client->sender->enqueue(std::move(envelope), std::move(gate))) return std::nullopt;
  return id;
}

std::optional<std::string> capture_message(std::string text, ReportLevel level) {
  ReportEvent event;
  event.message = std::move(text);
  event.level = level;
  return capture_event(std::move(event));
}

// The header carries no event_id, and started equals timestamp because both use one reading of the
// clock. The session is queued without a gate.
void start_session() {
  auto client = current_client();
  if (!client) return;
  const auto now = protocol_timestamp(std::chrono::system_clock::now());
  nlohmann::json attrs = {{"release", client->options.release}};
  if (!client->options.environment.empty()) attrs["environment"] = client->options.environment;
  const nlohmann::json session = {{"sid", shared::new_uuid_v4()},
                                  {"init", true},
                                  {"started", now},
                                  {"timestamp", now},
                                  {"status", "ok"},
                                  {"errors", 0},
                                  {"attrs", std::move(attrs)}};
  const nlohmann::json header = {{"dsn", client->dsn.original}, {"sent_at", now}};
  client->sender->enqueue(envelope_of(dump(header), "session", dump(session)));
}

bool flush(std::chrono::milliseconds timeout) {
  auto client = current_client();
  // With no client there is nothing to wait for, which counts as success.
  return !client || client->sender->flush(timeout);
}

}  // namespace tovrel::observability
