/*
 * Connects the error-report client to the environment, the log stack, the database bootstrap and
 * the panic machinery. A report first passes before_send, which drops noise and rewrites its
 * texts, and later deliver_once, which claims its identity before it is sent. Both derive that
 * identity with report_identity, so a change to either step must keep the two results equal.
 * Panics enter through report_panic as fatal reports, which skip the claim.
 */
#include "observability/sentry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "database/bootstrap.hpp"
#include "observability/dedupe.hpp"
#include "observability/filters.hpp"
#include "observability/report_layer.hpp"
#include "shared/env.hpp"
#include "shared/text.hpp"
#include "shared/utils.hpp"
#include "telemetry/log.hpp"
#include "telemetry_stack/setup.hpp"

namespace tovrel::observability {

namespace {

constexpr std::string_view kTarget = "app::observability::sentry";
constexpr std::size_t kTitleMax = 160;

std::optional<float> parse_float(const std::string& text) {
  std::string_view v = text;
  // std::from_chars rejects a leading plus, so "+0.5" is parsed as "0.5". A second sign is left in
  // place and makes "+-1" fail.
  if (v.size() > 1 && v.front() == '+' && v[1] != '-' && v[1] != '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  float out = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text must be consumed: "0.5x" gives nothing, not 0.5.
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

// Trailing Unicode white space removed, leading kept.
std::string_view trim_end_space(std::string_view s) {
  const std::string_view both = shared::trim_whitespace(s);
  if (both.empty()) return {};
  // The leading space is measured and added back: for two spaces, "ab" and two spaces, lead is 2
  // and both has 2 bytes, so the first 4 bytes remain.
  const std::size_t lead = s.size() - shared::trim_leading_whitespace(s).size();
  return s.substr(0, lead + both.size());
}

// The first `n` Unicode scalar values (the text is UTF-8); `cut` tells whether any were left out.
std::string_view first_chars(std::string_view s, std::size_t n, bool& cut) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    // UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character. The cut
    // happens at the start of character n + 1, so no character is split and a text of exactly n
    // characters is returned whole.
    const bool starts_char = (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
    if (starts_char && count++ == n) {
      cut = true;
      return s.substr(0, pos);
    }
  }
  cut = false;
  return s;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct TypedText {
  std::string type;
  std::string value;
};

// "[Type] - text" gives Type and text; anything else is a LogEvent carrying the whole text.
TypedText exception_from_text(const std::string& text) {
  const std::string_view stripped = shared::trim_leading_whitespace(text);
  if (stripped.starts_with('[')) {
    const auto close = stripped.find(']', 1);
    if (close != std::string_view::npos) {
      const std::string_view type = shared::trim_whitespace(stripped.substr(1, close - 1));
      std::string_view rest = stripped.substr(close + 1);
      // Repeats until a pass removes nothing, so mixed spaces and dashes go in any order:
      // "[Upload] - - falhou" gives "Upload" and "falhou". If the type or the rest ends up empty,
      // the whole text stays a LogEvent.
      for (std::size_t before = 0; before != rest.size();) {
        before = rest.size();
        rest = shared::trim_leading_whitespace(rest);
        while (rest.starts_with('-')) rest.remove_prefix(1);
      }
      if (!type.empty() && !rest.empty()) return {std::string(type), std::string(rest)};
    }
  }
  return {"LogEvent", text};
}

// A missing key or a value that is not a string counts as not noise.
bool field_is_noise(const nlohmann::json& fields, const char* key) {
  const auto it = fields.find(key);
  return it != fields.end() && it->is_string() && is_drop_noise(it->get_ref<const std::string&>());
}

std::string make_title(const ReportEvent& event, const std::string& full) {
  // Texts containing "panic:" share one fixed title, whatever their message and location;
  // report_panic builds its text with that marker.
  if (shared::to_lower_unicode(full).find("panic:") != std::string::npos) return "backend_panic";
  std::string title = normalize_dynamic(full);
  if (!event.exceptions.empty()) {
    const std::string& type = event.exceptions.front().type;
    if (!type.empty() && !ascii_iequals(type, "LogEvent")) {
      const std::string prefix = shared::to_lower_unicode(type) + ":";
      // The type is put in front only when the title does not already start with it, compared
      // without regard to case, so "Upload: falhou" does not become "Upload: Upload: falhou".
      if (!shared::to_lower_unicode(title).starts_with(prefix)) title = type + ": " + title;
    }
  }
  bool cut = false;
  const std::string_view head = first_chars(title, kTitleMax, cut);
  // The ellipsis comes on top of the limit, so a shortened title has at most kTitleMax + 1
  // characters.
  if (cut) title = std::string(trim_end_space(head)) + "…";
  return title;
}

}  // namespace

// A variable that yields nothing keeps the default from the struct, as does a sample rate that
// does not parse in full. Debug output needs exactly "true"; "1" or "TRUE" leaves it off.
SentryConfig SentryConfig::from_env() {
  SentryConfig config;
  if (auto v = shared::read_unicode_env("SENTRY_ENV")) config.environment = *v;
  if (auto v = shared::read_unicode_env("SENTRY_RELEASE")) config.release = *v;
  if (auto v = shared::read_unicode_env("SENTRY_DSN")) config.dsn = *v;
  config.debug = shared::read_env("SENTRY_DEBUG") == "true";
  if (auto v = shared::read_unicode_env("SENTRY_TRACES")) {
    if (auto rate = parse_float(*v)) config.traces_sample_rate = *rate;
  }
  return config;
}

// Returns nothing to drop the report. The order matters: noise is judged on the incoming texts,
// then the exception is typed, then the title is built from that exception, and the identity is
// taken last from the finished event.
std::optional<ReportEvent> before_send(ReportEvent event) {
  auto& exceptions = event.exceptions;
  const bool has_message = event.message && !event.message->empty();
  const bool first_has_value = !exceptions.empty() && exceptions.front().value.has_value();

  // Noise, in this order: message, first exception value, the log event's fields.
  if (event.message && is_drop_noise(*event.message)) return std::nullopt;
  if (first_has_value && is_drop_noise(*exceptions.front().value)) return std::nullopt;
  if (const auto it = event.contexts.find(std::string(kFieldsContext));
      it != event.contexts.end() && it->second.is_object()) {
    // ReportLayer puts the log fields here, so an ERROR with a harmless-looking message is still
    // dropped when one of these fields holds a noise text.
    for (const char* key : {"error", "error_body", "message_full"}) {
      if (field_is_noise(it->second, key)) return std::nullopt;
    }
  }

  std::optional<std::string> primary;
  if (has_message) {
    primary = event.message;
  } else if (first_has_value) {
    primary = exceptions.front().value;
  }

  const bool any_value =
      std::any_of(exceptions.begin(), exceptions.end(),
                  [](const ExceptionValue& x) { return x.value && !x.value->empty(); });
  // Runs only when no exception carries a text. A message "[Upload] - falhou" without exceptions
  // becomes the exception type "Upload" with value "falhou".
  if (!any_value && primary) {
    TypedText typed = exception_from_text(*primary);
    if (!exceptions.empty()) {
      auto& first = exceptions.front();
      first.value = std::move(typed.value);
      // Only an empty or generic "Error" type is replaced; a more specific type set by the caller
      // stays.
      if (first.type.empty() || first.type == "Error") first.type = std::move(typed.type);
    } else {
      exceptions.push_back({std::move(typed.type), std::move(typed.value)});
    }
  }

  std::optional<std::string> full;
  // The typed exception's value comes before the message, so in the example above the full text is
  // "falhou" and the title gets its type back from make_title.
  if (!exceptions.empty() && exceptions.front().value) {
    full = exceptions.front().value;
  } else {
    full = primary;
  }
  if (full) {
    event.extra["message_full"] = *full;
    // The title replaces the message and may be normalized and shortened; the unshortened text
    // stays in extra and in the own context.
    event.message = make_title(event, *full);
    nlohmann::json own = {{"message_full", *full}};
    if (event.logger) own["source"] = *event.logger;
    event.contexts[std::string(kOwnContext)] = std::move(own);
  }

  // Fatal reports leave without fingerprint or dedupe tags, matching deliver_once, which does not
  // claim them.
  if (event.level == ReportLevel::Fatal) return event;

  const ReportIdentity id = report_identity(event);
  event.fingerprint = {"tovrel-uploader", id.source, id.signature};
  event.tags["dedupe.source"] = id.source;
  // The tag holds at most the first 16 characters; the fingerprint above keeps the whole
  // signature.
  event.tags["dedupe.signature"] = id.signature.substr(0, 16);
  return event;
}

bool deliver_once(const ReportEvent& event) {
  if (event.level == ReportLevel::Fatal) return true;
  // The event as the hook left it gives the same identity the hook computed.
  const ReportIdentity id = report_identity(event);
  return claim(id.key, id.user, id.source, id.signature, id.first_message);
}

ReportingState start_reporting(const SentryConfig& config, std::shared_ptr<Transport> transport,
                               SenderSettings sender) {
  // The layer and the user hook are installed before the client starts and stay installed if it
  // fails; both check is_active() and do nothing while it is false.
  telemetry_stack::set_report_layer(std::make_shared<ReportLayer>());
  database::set_report_user_hook(&set_report_user);
  ClientOptions options;
  options.dsn = config.dsn;
  options.environment = config.environment;
  options.release = config.release;
  options.debug = config.debug;
  options.traces_sample_rate = config.traces_sample_rate;
  options.before_send = &before_send;
  options.before_deliver = &deliver_once;
  options.transport = std::move(transport);
  options.sender = sender;
  auto started = start_client(std::move(options));
  if (!started) {
    std::fprintf(stderr, "[Sentry] - DSN inválido (%s); relatórios de erro desativados\n",
                 started.error().c_str());
    return ReportingState::InvalidDsn;
  }
  // With an empty DSN the client has been started, but no session is opened and the result is
  // Disabled.
  if (config.dsn.empty()) return ReportingState::Disabled;
  start_session();
  return ReportingState::Active;
}

void set_report_user(const std::string& id, const std::optional<std::string>& name,
                     const std::optional<std::string>& email) {
  if (!is_active()) return;
  set_user(User{id, email, name});
}

void report_panic(const PanicInfo& info) {
  const std::string message = info.message.value_or("panic desconhecido");
  const std::string location = fmt::format("{}:{}:{}", info.file, info.line, info.column);
  // ReportLayer turns a WARN into a breadcrumb, not a report, so this line does not produce a
  // second report beside the fatal one.
  telemetry::warn(kTarget, "[Main] panic capturado; enviando evento fatal ao Sentry",
                  {{"panic_message", message}, {"location", location}});
  if (!is_active()) return;
  capture_message("Panic: " + message + " at " + location, ReportLevel::Fatal);
}

// The timeout is captured by value because the callback runs long after this call, just before the
// abort. Without that flush the process could abort while the fatal report is still queued.
void configure_panic_handler(std::chrono::milliseconds flush_timeout) {
  set_panic_hook(&report_panic);
  install_failure_handlers([flush_timeout] { flush(flush_timeout); });
}

}  // namespace tovrel::observability
