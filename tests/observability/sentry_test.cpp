/*
 * Exercises error reporting at two depths. The BeforeSend tests pass hand-built events straight to
 * before_send and, where duplicates matter, hand its result to deliver_once, which claims a
 * signature and refuses it the next time. The ReportingTest cases start a client over a recording
 * transport, so a log call passes through ReportLayer and the sender thread and ends as JSON that
 * can be read back after flush. Scope, log layers, client and panic hooks are process-wide, so the
 * fixture clears them around each test. The last test needs a child process because it ends in an
 * abort.
 */
#include "observability/sentry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/bootstrap.hpp"
#include "observability/dedupe.hpp"
#include "observability/report_layer.hpp"
#include "observability/report_test_support.hpp"
#include "runtime/thread.hpp"
#include "support/observability/scope.hpp"
#include "support/telemetry/layers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::observability {
namespace {

// The logger matters as much as the text: it comes back as the source in the fingerprint, the
// dedupe tag and the tovrel_error context. The level stays at its default unless a test sets it.
ReportEvent with_message(std::string message, std::string logger = "app::test") {
  ReportEvent e;
  e.message = std::move(message);
  e.logger = std::move(logger);
  return e;
}

TEST(BeforeSend, BracketMessageBecomesTypedException) {
  auto out = before_send(with_message("[Worker] - Falha ao enviar lote 1234567890123"));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->exceptions.size(), 1U);
  EXPECT_EQ(out->exceptions[0].type, "Worker");
  // The exception value and message_full keep the raw number, while the title below has NUM in its
  // place, so texts that differ only in such a number share a title.
  EXPECT_EQ(out->exceptions[0].value, "Falha ao enviar lote 1234567890123");
  EXPECT_EQ(out->extra.at("message_full"), "Falha ao enviar lote 1234567890123");
  EXPECT_EQ(out->message, "Worker: Falha ao enviar lote NUM");
  EXPECT_EQ(out->contexts.at("tovrel_error"),
            (nlohmann::json{{"message_full", "Falha ao enviar lote 1234567890123"},
                            {"source", "app::test"}}));
  // The signature hashes type, source and normalised text joined by pipes. The fingerprint carries
  // the whole hash, the tag only its first 16 characters.
  const std::string signature = sha256("Worker|app::test|Falha ao enviar lote NUM");
  EXPECT_EQ(out->fingerprint,
            (std::vector<std::string>{"tovrel-uploader", "app::test", signature}));
  EXPECT_EQ(out->tags.at("dedupe.source"), "app::test");
  EXPECT_EQ(out->tags.at("dedupe.signature"), signature.substr(0, 16));
}

// Each row gives a message and the exceptions already on the event, then the type and value of the
// single exception expected. A type other than "Error" or empty beats the bracket tag, yet the tag
// is still cut from the value, as in row H.
TEST(BeforeSend, ExceptionFromTextTable) {
  struct Case {
    std::optional<std::string> message;
    std::vector<ExceptionValue> exceptions;
    std::string type;
    std::string value;
  };
  // The tag and the text are trimmed of U+00A0 and U+3000 as well as plain spaces, and a run of
  // dashes and spaces after the bracket is skipped. With empty brackets, or nothing after them,
  // the text stays whole, leading spaces included.
  const std::vector<Case> cases = {
      {"[Auth] - token expirado A", {}, "Auth", "token expirado A"},
      {"  [ Sync ] --  lista falhou B", {}, "Sync", "lista falhou B"},
      {"\u00A0[Fila]\u3000- - pausada B2", {}, "Fila", "pausada B2"},
      {"[Worker]", {}, "LogEvent", "[Worker]"},
      {"[] texto C", {}, "LogEvent", "[] texto C"},
      {"  texto sem colchetes D", {}, "LogEvent", "  texto sem colchetes D"},
      {"[Db] - gravação E", {{"Error", ""}}, "Db", "gravação E"},
      {"[Db] - gravação F", {{"", std::nullopt}}, "Db", "gravação F"},
      {"falha de disco G", {{"IoError", std::nullopt}}, "IoError", "falha de disco G"},
      {"[Db] - gravação H", {{"IoError", std::nullopt}}, "IoError", "gravação H"},
      {std::nullopt, {{"Error", "[Net] - caiu I"}}, "Error", "[Net] - caiu I"},
      {"", {{"Error", "[Net] - caiu J"}}, "Error", "[Net] - caiu J"},
      // An empty first value is still the text to work from: no brackets, so a LogEvent.
      {std::nullopt, {{"Error", ""}}, "LogEvent", ""},
  };
  for (const auto& c : cases) {
    ReportEvent e;
    e.message = c.message;
    e.exceptions = c.exceptions;
    e.logger = "app::table";
    auto out = before_send(std::move(e));
    ASSERT_TRUE(out) << c.value;
    // One exception even where the row supplied one: the existing entry is completed, not joined
    // by a second. The check also guards the indexing below.
    ASSERT_EQ(out->exceptions.size(), 1U) << c.value;
    EXPECT_EQ(out->exceptions[0].type, c.type) << c.value;
    EXPECT_EQ(out->exceptions[0].value, c.value) << c.value;
  }
}

TEST(BeforeSend, TitleRules) {
  struct Case {
    ReportEvent event;
    std::optional<std::string> title;
  };
  // A specific exception type is put in front of the title.
  ReportEvent io = with_message("falha de disco K");
  io.exceptions.push_back({"IoError", std::nullopt});
  // The text already starts with the type, compared without regard to case, so no second prefix is
  // added.
  ReportEvent io_prefixed = with_message("IOERROR: disco cheio L");
  io_prefixed.exceptions.push_back({"IoError", std::nullopt});
  // LogEvent, in whatever case, is a filler type and does not show in the title.
  ReportEvent log_event = with_message("mensagem simples M");
  log_event.exceptions.push_back({"logevent", std::nullopt});
  // The first 160 characters are the 158 letters and both spaces. The trailing spaces are then
  // trimmed and the ellipsis added, which leaves 158 letters and "…".
  const std::string long_text = std::string(158, 'a') + "  " + "bcd";  // 163 characters
  // The limit counts characters, not bytes: 159 x plus "ç" make 160, although "ç" takes two bytes
  // in UTF-8. A cut at byte 160 would split it.
  const std::string accented = std::string(159, 'x') + "ção";          // 162 characters
  std::vector<Case> cases;
  cases.push_back({io, "IoError: falha de disco K"});
  cases.push_back({io_prefixed, "IOERROR: disco cheio L"});
  cases.push_back({log_event, "mensagem simples M"});
  // "Panic: " in the middle of the text is enough for the fixed title, with the level left at its
  // default.
  cases.push_back({with_message("algo deu errado: Panic: em x"), "backend_panic"});
  cases.push_back({with_message(long_text), std::string(158, 'a') + "…"});
  // Exactly 160 characters is still within the limit, so nothing is cut and no ellipsis appears.
  cases.push_back({with_message(std::string(160, 'z')), std::string(160, 'z')});
  cases.push_back({with_message(accented), std::string(159, 'x') + "ç…"});
  cases.push_back(
      {with_message(std::string(158, 'w') + "\u3000\u00A0tail"), std::string(158, 'w') + "…"});
  for (auto& c : cases) {
    auto out = before_send(c.event);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->message, c.title);
  }
}

TEST(BeforeSend, NoiseIsDroppedFromEveryTextItReads) {
  EXPECT_FALSE(before_send(with_message("Database não inicializado. Faça login primeiro.")));

  ReportEvent by_exception;
  // There is no message here, so the exception value alone must trigger the drop. The capitals
  // show that matching ignores case.
  by_exception.exceptions.push_back({"Error", "OPERATION CANCELLED by peer"});
  EXPECT_FALSE(before_send(by_exception));

  ReportEvent by_field = with_message("mensagem inofensiva N");
  by_field.contexts[std::string(kFieldsContext)] = {{"error", "Connection pool exhausted"}};
  EXPECT_FALSE(before_send(by_field));

  // These keys of the fields context are searched as well as "error"; the message itself is
  // harmless, so only the field can cause the drop.
  for (const char* key : {"error_body", "message_full"}) {
    ReportEvent e = with_message(std::string("mensagem inofensiva O ") + key);
    e.contexts[std::string(kFieldsContext)] = {{key, "HTTP 404"}};
    EXPECT_FALSE(before_send(e)) << key;
  }

  // The field holds the number 404 rather than text, and the report is kept.
  ReportEvent numeric = with_message("mensagem inofensiva P");
  numeric.contexts[std::string(kFieldsContext)] = {{"error", 404}};
  EXPECT_TRUE(before_send(numeric));

  // The noise check also applies to fatal reports: the pool timeout text drops this one despite
  // its level.
  ReportEvent fatal = with_message("Panic: pool timed out at a.cpp:1:1");
  fatal.level = ReportLevel::Fatal;
  EXPECT_FALSE(before_send(fatal));
}

TEST(BeforeSend, FatalKeepsItsFingerprintAndIsNeverDeduplicated) {
  // Two identical rounds: an ordinary report would be refused by deliver_once at i = 1, a fatal
  // one passes both times.
  for (int i = 0; i < 2; ++i) {
    ReportEvent e = with_message("Panic: invariante quebrada at src/a.cpp:10:5");
    e.level = ReportLevel::Fatal;
    e.fingerprint = {"mine"};
    auto out = before_send(e);
    ASSERT_TRUE(out) << i;
    EXPECT_EQ(out->message, "backend_panic");
    EXPECT_EQ(out->extra.at("message_full"), "Panic: invariante quebrada at src/a.cpp:10:5");
    EXPECT_EQ(out->exceptions.at(0).type, "LogEvent");
    // A fatal event still gets its title, exception and message_full, but the caller's fingerprint
    // is left alone and no dedupe tags are added.
    EXPECT_EQ(out->fingerprint, std::vector<std::string>{"mine"});
    EXPECT_TRUE(out->tags.empty());
    EXPECT_TRUE(deliver_once(*out));
  }
}

TEST(BeforeSend, DuplicatesAreDroppedPerUserAndSource) {
  // The text is the same for every event made here, so user and source are the only things that
  // can tell them apart.
  auto make = [](std::string user, std::string logger) {
    ReportEvent e = with_message("[Sync] - falhou após 12s Q", std::move(logger));
    e.user = User{std::move(user), std::nullopt, std::nullopt};
    return e;
  };
  // The hook itself never claims: the gate on the sender thread does.
  auto delivered = [](ReportEvent e) {
    // False can mean a drop by the hook or a refusal by the gate. The first delivery being true
    // shows that the hook lets this text through.
    auto out = before_send(std::move(e));
    return out && deliver_once(*out);
  };
  // Had either of these two calls claimed the signature, the first delivery below would be
  // refused.
  ASSERT_TRUE(before_send(make("u1", "app::a")));
  ASSERT_TRUE(before_send(make("u1", "app::a")));
  EXPECT_TRUE(delivered(make("u1", "app::a")));
  EXPECT_FALSE(delivered(make("u1", "app::a")));
  // The user is not part of the fingerprint but does count for duplicates, so another user's
  // identical error is still delivered.
  EXPECT_TRUE(delivered(make("u2", "app::a")));
  EXPECT_TRUE(delivered(make("u1", "app::b")));
  // Only the variable parts differ: the same signature, so still a duplicate.
  ReportEvent varied = make("u1", "app::a");
  varied.message = "[Sync] - falhou após 99s Q";
  EXPECT_FALSE(delivered(varied));
}

TEST(BeforeSend, ReportWithoutTextKeepsNoTitle) {
  ReportEvent e = with_message("", "app::no-text-test");
  // Makes the message absent rather than empty.
  e.message.reset();
  auto out = before_send(e);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->message);
  EXPECT_TRUE(out->exceptions.empty());
  EXPECT_FALSE(out->extra.contains("message_full"));
  EXPECT_FALSE(out->contexts.contains("tovrel_error"));
  // With no text at all, "LogEvent" and "unknown" fill the type and text places of the signature.
  // Reports without text from one source therefore count as duplicates of each other, as the last
  // check shows.
  EXPECT_EQ(out->fingerprint.at(2), sha256("LogEvent|app::no-text-test|unknown"));
  EXPECT_TRUE(deliver_once(*out));
  EXPECT_FALSE(deliver_once(*before_send(e)));
}

// Gives from_env a known environment for one scope. On destruction the five variables are left
// unset, not returned to earlier values.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::pair<const char*, const char*>> vars) {
    // Clearing comes first so that a value from the machine running the tests cannot stand in for
    // a default.
    for (const char* name :
         {"SENTRY_ENV", "SENTRY_RELEASE", "SENTRY_DSN", "SENTRY_DEBUG", "SENTRY_TRACES"}) {
      unsetenv(name);
    }
    for (const auto& [name, value] : vars) setenv(name, value, 1);
  }
  ~EnvGuard() {
    for (const char* name :
         {"SENTRY_ENV", "SENTRY_RELEASE", "SENTRY_DSN", "SENTRY_DEBUG", "SENTRY_TRACES"}) {
      unsetenv(name);
    }
  }
};

TEST(SentryConfig, FromEnvironment) {
  {
    EnvGuard env(std::vector<std::pair<const char*, const char*>>{});
    const auto c = SentryConfig::from_env();
    EXPECT_EQ(c.environment, "production");
    EXPECT_EQ(c.release, "app@2.6.2+6d3ae27c");
    EXPECT_EQ(c.dsn, "");
    EXPECT_FALSE(c.debug);
    EXPECT_FLOAT_EQ(c.traces_sample_rate, 0.01F);
  }
  struct Case {
    const char* debug;
    const char* traces;
    bool want_debug;
    float want_traces;
  };
  // Only the exact text "true" turns debug on. A rate must parse as a whole: "1e-1" gives 0.1 and
  // "+0.25" gives 0.25, while a leading space, letters or an empty text fall back to 0.01.
  const std::vector<Case> cases = {
      {"true", "0.5", true, 0.5F}, {"TRUE", "abc", false, 0.01F},   {"1", "", false, 0.01F},
      {"", "1e-1", false, 0.1F},   {"true ", " 0.5", false, 0.01F}, {"yes", "+0.25", false, 0.25F},
  };
  for (const auto& c : cases) {
    EnvGuard env({{"SENTRY_DEBUG", c.debug}, {"SENTRY_TRACES", c.traces}});
    const auto config = SentryConfig::from_env();
    EXPECT_EQ(config.debug, c.want_debug) << c.debug;
    EXPECT_FLOAT_EQ(config.traces_sample_rate, c.want_traces) << c.traces;
  }
  {
    // A variable that is set but empty is not the same as an unset one: the environment becomes ""
    // instead of "production".
    EnvGuard env(
        {{"SENTRY_ENV", ""}, {"SENTRY_RELEASE", "app@9"}, {"SENTRY_DSN", "https://k@h/1"}});
    const auto c = SentryConfig::from_env();
    EXPECT_EQ(c.environment, "");
    EXPECT_EQ(c.release, "app@9");
    EXPECT_EQ(c.dsn, "https://k@h/1");
  }
  {
    // The bytes FF FE are not valid UTF-8, and such a value is treated as if the variable were
    // unset.
    EnvGuard env({std::pair<const char*, const char*>{"SENTRY_ENV", "\xff\xfe"}});
    EXPECT_EQ(SentryConfig::from_env().environment, "production");
  }
}

// The client, the log capture and the report layer wired as the process does.
class ReportingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_scope();
    capture_ = std::make_shared<telemetry::CaptureLayer>();
    capture_id_ = telemetry::add_layer(capture_);
    layer_id_ = telemetry::add_layer(std::make_shared<ReportLayer>());
  }
  // Layers go before the client, so no log event reaches ReportLayer while the client stops. The
  // hook must be cleared too, since a test may have set one that refers to its own locals.
  void TearDown() override {
    telemetry::remove_layer(layer_id_);
    telemetry::remove_layer(capture_id_);
    stop_client();
    clear_scope();
    set_panic_hook(nullptr);
    runtime::set_failure_handler(nullptr);
  }
  // Kept out of SetUp so each test picks its DSN; an empty one leaves reporting disabled. The
  // outcome lands in state_.
  void start(std::string dsn = "https://public@reports.example.com/42") {
    SentryConfig config;
    config.dsn = std::move(dsn);
    config.environment = "test";
    state_ = start_reporting(config, transport_);
  }

  std::shared_ptr<testing::RecordingTransport> transport_ =
      std::make_shared<testing::RecordingTransport>();
  std::shared_ptr<telemetry::CaptureLayer> capture_;
  std::uint64_t capture_id_ = 0;
  std::uint64_t layer_id_ = 0;
  ReportingState state_ = ReportingState::Disabled;
};

TEST_F(ReportingTest, ErrorEventBecomesReportWithFieldsAndBreadcrumbs) {
  start();
  ASSERT_EQ(state_, ReportingState::Active);
  set_report_user("user-7", "Ana", std::nullopt);
  // Info and warn entries become breadcrumbs, the debug entry does not, and the error becomes the
  // report that carries them.
  telemetry::info("app::upload", "[Worker] iniciando lote", {{"worker_id", 3U}});
  telemetry::warn("app::upload", "[Worker] lento", {{"file_size", std::int64_t{-1}}});
  telemetry::debug("app::upload", "[Worker] detalhe");
  telemetry::error("app::upload", "[Worker] - envio falhou R",
                   {{"file_name", "a.jpg"},
                    telemetry::error_field("error", "recusado"),
                    {"retries", 2U},
                    {"ok", false}});
  // Delivery happens on the sender thread, so the transport may only be read after flush has
  // succeeded.
  ASSERT_TRUE(flush(std::chrono::seconds(5)));
  const auto events = transport_->events();
  ASSERT_EQ(events.size(), 1U);
  const auto& e = events[0];
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["logger"], "app::upload");
  EXPECT_EQ(e["message"]["formatted"], "Worker: envio falhou R");
  EXPECT_EQ(e["exception"]["values"][0]["type"], "Worker");
  EXPECT_EQ(e["contexts"][std::string(kFieldsContext)],
            (nlohmann::json{
                {"file_name", "a.jpg"}, {"error", "recusado"}, {"retries", 2}, {"ok", false}}));
  // The missing email is left out of the object, not written as null.
  EXPECT_EQ(e["user"], (nlohmann::json{{"id", "user-7"}, {"username", "Ana"}}));
  EXPECT_EQ(e["environment"], "test");
  EXPECT_EQ(e["release"], "app@2.6.2+6d3ae27c");
  EXPECT_EQ(e["fingerprint"].size(), 3U);
  const auto& crumbs = e["breadcrumbs"]["values"];
  // The error itself is not among its own breadcrumbs, which leaves the info and warn entries.
  ASSERT_EQ(crumbs.size(), 2U) << crumbs.dump();
  EXPECT_EQ(crumbs[0]["message"], "[Worker] iniciando lote");
  EXPECT_EQ(crumbs[0]["level"], "info");
  EXPECT_EQ(crumbs[1]["level"], "warning");
  EXPECT_EQ(crumbs[1]["data"]["file_size"], -1);
  EXPECT_EQ(e["event_id"].get<std::string>().size(), 32U);

  // The same error again is a duplicate; noise never leaves.
  telemetry::error("app::upload", "[Worker] - envio falhou R", {{"file_name", "b.jpg"}});
  telemetry::error("app::upload", "[Worker] - arquivo não encontrado");
  ASSERT_TRUE(flush(std::chrono::seconds(5)));
  // The count stays at 1: the other file_name is not part of the signature, and the second text
  // counts as noise.
  EXPECT_EQ(transport_->events().size(), 1U);
}

TEST_F(ReportingTest, BootstrapSetsTheReportUser) {
  start();
  const auto steps = database::default_bootstrap_steps();
  // The step is a callable that may be empty, so it is checked before the call. It must write to
  // the same scope that current_user reads.
  ASSERT_TRUE(steps.report_user);
  steps.report_user("boot-user", std::nullopt, "b@example.com");
  const auto user = current_user();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->id, "boot-user");
  EXPECT_EQ(user->email, "b@example.com");
  EXPECT_EQ(user->username, std::nullopt);
}

TEST_F(ReportingTest, SecretsNeverLeaveInAReport) {
  start();
  capture_message(
      "falhou url=https://bucket.s3.amazonaws.com/k.jpg?X-Amz-Signature=abcdef&X-Amz-Credential=x "
      "token=segredo123 S",
      ReportLevel::Error);
  ASSERT_TRUE(flush(std::chrono::seconds(5)));
  ASSERT_EQ(transport_->sent().size(), 2U);  // the session, then the event
  // Searching the raw body covers the message, title, exception and extra data in one go, wherever
  // the text was copied to.
  const std::string body = transport_->sent().back().request.body;
  EXPECT_EQ(body.find("abcdef"), std::string::npos);
  EXPECT_EQ(body.find("segredo123"), std::string::npos);
}

TEST_F(ReportingTest, DisabledClientCapturesNothing) {
  start("");
  EXPECT_EQ(state_, ReportingState::Disabled);
  EXPECT_FALSE(is_active());
  telemetry::error("app::x", "[X] - algo falhou T");
  EXPECT_FALSE(capture_message("nada", ReportLevel::Error));
  set_report_user("u", std::nullopt, std::nullopt);
  EXPECT_FALSE(current_user());
  // An active client sends a session before its first event, so an empty list shows that not even
  // that went out.
  EXPECT_TRUE(transport_->sent().empty());
}

TEST_F(ReportingTest, InvalidDsnDisablesWithoutStopping) {
  // In order: no URL at all, a wrong scheme, no key, no project, and a project that is not a
  // number.
  for (const char* dsn :
       {"not a dsn", "ftp://k@h/1", "https://h/1", "https://k@h/", "https://k@h/abc"}) {
    start(dsn);
    EXPECT_EQ(state_, ReportingState::InvalidDsn) << dsn;
    EXPECT_FALSE(is_active()) << dsn;
  }
}

TEST_F(ReportingTest, PanicLogsWarnAndSendsFatalReport) {
  start();
  configure_panic_handler(std::chrono::milliseconds(100));
  std::uint32_t line = 0;
  try {
    // Holds the line number of the panic call, which must stay on the very next line. Anything put
    // between the two, even a comment, breaks the location check below.
    line = __LINE__ + 1;
    panic("estado inesperado 42");
  } catch (const PanicError& p) {
    EXPECT_STREQ(p.what(), "estado inesperado 42");
  }
  const auto warns = capture_->matching("[Main] panic capturado; enviando evento fatal ao Sentry");
  ASSERT_EQ(warns.size(), 1U);
  EXPECT_EQ(warns[0].level, telemetry::Level::Warn);
  // A missing field gives an empty text, so the check below fails with a message instead of
  // following a null pointer.
  const std::string location =
      warns[0].find("location") ? telemetry::value_text(warns[0].find("location")->value) : "";
  EXPECT_EQ(telemetry::value_text(warns[0].find("panic_message")->value), "estado inesperado 42");
  // Only file and line are compared; the column after the last colon is left open.
  EXPECT_TRUE(location.starts_with(std::string(__FILE__) + ":" + std::to_string(line) + ":"))
      << location;

  ASSERT_TRUE(flush(std::chrono::seconds(5)));
  const auto events = transport_->events();
  ASSERT_EQ(events.size(), 1U);
  const auto& e = events[0];
  EXPECT_EQ(e["level"], "fatal");
  EXPECT_EQ(e["message"]["formatted"], "backend_panic");
  EXPECT_EQ(e["extra"]["message_full"], "Panic: estado inesperado 42 at " + location);
  EXPECT_FALSE(e.contains("fingerprint"));
  // The warning is logged before the report is captured, which makes it the newest breadcrumb in
  // it.
  ASSERT_FALSE(e["breadcrumbs"]["values"].empty());
  EXPECT_EQ(e["breadcrumbs"]["values"].back()["message"],
            "[Main] panic capturado; enviando evento fatal ao Sentry");
}

TEST_F(ReportingTest, PanicWithoutClientOnlyLogs) {
  start("");
  configure_panic_handler(std::chrono::milliseconds(100));
  // The exception reaches the caller even when there is no client to report to.
  EXPECT_THROW(panic("sem cliente"), PanicError);
  EXPECT_EQ(capture_->matching("[Main] panic capturado").size(), 1U);
  EXPECT_TRUE(transport_->sent().empty());
}

TEST_F(ReportingTest, FailuresAtThreadEntryReachTheHookOnce) {
  std::vector<PanicInfo> seen;
  std::mutex mutex;
  configure_panic_handler(std::chrono::milliseconds(100));
  set_panic_hook([&](const PanicInfo& info) {
    // The hook runs on the failing thread, hence the lock. Each thread is joined before the next
    // starts, which fixes the order of the entries and lets the checks read them unlocked.
    std::lock_guard lock(mutex);
    seen.push_back(info);
  });
  runtime::start_thread("obs-a", [](std::stop_token) {
    throw std::runtime_error("quebrou");
  }).join();
  // An int carries no text, so the hook gets no message.
  runtime::start_thread("obs-b", [](std::stop_token) { throw 7; }).join();
  runtime::start_thread("obs-c", [](std::stop_token) { panic("explícito"); }).join();
  // Three, not four: the panic in the last thread is seen by panic and again at the thread entry,
  // yet must reach the hook once.
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].message, "quebrou");
  EXPECT_EQ(seen[1].message, std::nullopt);
  EXPECT_EQ(seen[2].message, "explícito");
  EXPECT_NE(seen[2].line, 0U);
}

TEST_F(ReportingTest, NonTextPayloadIsUnknownPanic) {
  start("");
  report_panic(PanicInfo{std::nullopt, "src/x.cpp", 3, 9});
  const auto warns = capture_->matching("[Main] panic capturado");
  ASSERT_EQ(warns.size(), 1U);
  EXPECT_EQ(telemetry::value_text(warns[0].find("panic_message")->value), "panic desconhecido");
  EXPECT_EQ(telemetry::value_text(warns[0].find("location")->value), "src/x.cpp:3:9");
}

TEST(TerminateHandler, RunsTheHookThenAborts) {
  // This style runs the test binary afresh for the child instead of continuing from a fork, which
  // suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        install_failure_handlers({});
        set_panic_hook([](const PanicInfo& info) {
          // The child's memory is lost to the parent, so the hook proves it ran by writing to
          // stderr, where EXPECT_DEATH looks for the text.
          std::fprintf(stderr, "hook: %s\n", info.message.value_or("?").c_str());
        });
        std::thread([] {
          // A plain std::thread keeps the catch at runtime's thread entry out of the way.
          // Terminating inside the handler keeps the exception current, so its text can still be
          // read.
          try {
            throw std::logic_error("fora de controle");
          } catch (...) {
            std::terminate();
          }
        }).join();
      },
      "hook: fora de controle");
}

}  // namespace
}  // namespace tovrel::observability
