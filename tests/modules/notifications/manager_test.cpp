/*
 * Drives the notification manager from add_batch to delivery and checks the row stored, the event
 * emitted and the desktop notification shown. Files added under the same kind and target gather in
 * one batch until its window ends; the flush then builds the texts and hands them to all three
 * outputs. The fixture replaces the clock with a manual scheduler, the database with a list and
 * the application with a recorder, so time moves only when a test advances it. The texts are also
 * tested alone, and the last test uses the manager's own scheduler on real threads.
 */
#include "modules/notifications/manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modules/notifications/manual_scheduler.hpp"
#include "shared/json.hpp"
#include "shared/time.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::notifications {
namespace {

using namespace std::chrono_literals;
using database::repositories::NewNotification;
using test::ManualFlushScheduler;
using test::ScopedLocale;

// Sizes count up from 1000 and paths lie under /Fotos/, so no two files of a batch look alike.
std::vector<FileInfo> named(std::initializer_list<const char*> names) {
  std::vector<FileInfo> files;
  std::uint64_t size = 1000;
  for (const char* name : names) files.push_back({name, size++, std::string("/Fotos/") + name});
  return files;
}

// Keeps the order of the array, so the comparisons also check the order in which files were added.
std::vector<std::string> names_of(const nlohmann::json& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.at("name").get<std::string>());
  return out;
}

// The unknown kind "something" and the capitalised "Completed" both get the general wording, so
// kinds match by exact case. An empty target drops the "para" part, and in Portuguese a count of 0
// takes the plural.
TEST(NotificationTexts, TitlesByKindCountTargetAndLanguage) {
  struct Case {
    const char* locale;
    const char* kind;
    std::size_t count;
    const char* target;
    const char* title;
  };
  const std::vector<Case> cases{
      {"pt", "completed", 1, "Formatura", "1 arquivo enviado para Formatura"},
      {"pt", "completed", 2, "Formatura", "2 arquivos enviados para Formatura"},
      {"pt", "error", 2, "", "2 erros"},
      {"pt", "error", 1, "", "1 erro"},
      {"pt", "discovered", 0, "X", "0 arquivos detectados para X"},
      {"pt", "enqueued", 1, "X", "1 arquivo na fila para X"},
      {"pt", "uploading", 3, "X", "Enviando 3 arquivos para X"},
      {"pt", "duplicate", 1, "X", "1 duplicata ignorada para X"},
      {"pt", "invalid", 5, "X", "5 arquivos inválidos para X"},
      {"pt", "something", 1, "X", "1 notificação para X"},
      {"pt", "Completed", 2, "", "2 notificações"},
      {"en", "completed", 1, "Formatura", "1 file uploaded to Formatura"},
      {"en", "discovered", 4, "Casamento", "4 files detected to Casamento"},
      {"en", "error", 2, "", "2 errors"},
      {"en", "something", 2, "X", "2 notifications to X"},
      {"fr", "uploading", 1, "X", "Envoi de 1 fichier vers X"},
  };
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so each case is judged in its own language.
    ScopedLocale locale(c.locale);
    EXPECT_EQ(batch_title(c.kind, c.count, c.target), c.title)
        << c.locale << " " << c.kind << " " << c.count;
  }
}

// Up to three names are listed in full. From four on, the first three are followed by the number
// left out: five names give "a, b, c… and 2 more".
TEST(NotificationTexts, MessageShowsAtMostThreeNames) {
  struct Case {
    const char* locale;
    std::vector<FileInfo> files;
    const char* message;
  };
  const std::vector<Case> cases{
      {"pt", named({"a.jpg"}), "a.jpg"},
      {"pt", named({"a.jpg", "b.jpg", "c.jpg"}), "a.jpg, b.jpg, c.jpg"},
      {"pt", named({"a.jpg", "b.jpg", "c.jpg", "d.jpg"}), "a.jpg, b.jpg, c.jpg... e mais 1"},
      {"en", named({"a", "b", "c", "d", "e"}), "a, b, c… and 2 more"},
      {"pt", {}, ""},
  };
  for (const auto& c : cases) {
    ScopedLocale locale(c.locale);
    EXPECT_EQ(batch_message(c.files), c.message) << c.files.size();
  }
}

TEST(NotificationTexts, DataIsWrittenWithSortedKeys) {
  NotificationData data;
  data.title = "2 arquivos enviados para Formatura";
  data.message = "a.jpg, b.jpg";
  data.files = {{"a.jpg", 2048, "/Fotos/a.jpg"}, {"b.jpg", 4096, "/Fotos/b.jpg"}};
  data.count = 2;
  data.preview = {"a.jpg", "b.jpg"};
  data.target_name = "Formatura";
  // The whole text is compared, so key order and spacing count as well; error_details is absent
  // because it isn't set yet.
  EXPECT_EQ(shared::dump_json(to_json_value(data)),
            R"({"count":2,"files":[{"name":"a.jpg","path":"/Fotos/a.jpg","size":2048},)"
            R"({"name":"b.jpg","path":"/Fotos/b.jpg","size":4096}],"message":"a.jpg, b.jpg",)"
            R"("preview":["a.jpg","b.jpg"],"target_name":"Formatura",)"
            R"("title":"2 arquivos enviados para Formatura"})");
  // Once set, the key takes its sorted place between count and files, not at the end.
  data.error_details = "Sem permissão";
  EXPECT_EQ(to_json_value(data).at("error_details"), "Sem permissão");
  EXPECT_TRUE(shared::dump_json(to_json_value(data)).starts_with(R"({"count":2,"error_details":)"));
}

// Holds the fakes behind the manager and what they recorded. The callbacks made here point back
// into the fixture, so a manager must not deliver after the fixture is gone.
class Manager : public ::testing::Test {
 protected:
  // The scheduler and the retry sleep are replaced in every case, but a persist function given by
  // the test is kept; without one, rows go to rows_.
  std::shared_ptr<NotificationManager> make(NotificationManagerOptions options = {}) {
    options.scheduler = scheduler_;
    if (!options.persist) {
      options.persist = [this](const NewNotification& row) -> std::expected<void, std::string> {
        std::lock_guard lock(rows_mutex_);
        rows_.push_back(row);
        return {};
      };
    }
    // Notes the requested pause and returns at once, so retries cost no time and can be counted.
    options.retry_sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
    return NotificationManager::create(app_, std::move(options));
  }

  // Returns a copy taken under the lock. The mutex isn't recursive, so this must not be called
  // while it is held.
  std::vector<NewNotification> rows() {
    std::lock_guard lock(rows_mutex_);
    return rows_;
  }

  std::shared_ptr<platform::RecordingAppHandle> app_ =
      std::make_shared<platform::RecordingAppHandle>();
  // Shared with the manager, so the test can move the time that the manager's flushes wait for.
  std::shared_ptr<ManualFlushScheduler> scheduler_ = std::make_shared<ManualFlushScheduler>();
  test::LogCapture logs_;
  std::mutex rows_mutex_;
  std::vector<NewNotification> rows_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(Manager, TwoAddsInOneWindowGiveOneDelivery) {
  auto manager = make();
  manager->add_batch("completed", named({"a.jpg"}), "t1", "Formatura", std::nullopt);
  scheduler_->advance(20s);
  // Same kind and target, so the files join the open batch. The other name and the error text are
  // dropped, since the first add set both for the batch.
  manager->add_batch("completed", named({"b.jpg", "c.jpg"}), "t1", "Outro nome", "ignored");
  EXPECT_EQ(scheduler_->pending(), 1u);
  EXPECT_TRUE(app_->events().empty());

  // 20 s and 10 s make 30 s since the first add: the second add didn't restart the window.
  scheduler_->advance(10s);
  auto events = app_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "notification:batch");
  EXPECT_EQ(events[0].payload.at("type"), "completed");
  const auto& data = events[0].payload.at("data");
  EXPECT_EQ(names_of(data.at("files")), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
  EXPECT_EQ(data.at("count"), 3);
  EXPECT_EQ(data.at("target_name"), "Formatura");
  EXPECT_EQ(data.at("title"), "3 arquivos enviados para Formatura");
  EXPECT_EQ(data.at("message"), "a.jpg, b.jpg, c.jpg");
  EXPECT_FALSE(data.contains("error_details"));

  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].type, "completed");
  EXPECT_EQ(stored[0].target_id, "t1");
  // The stored text is the same JSON that the event carried, so both readers see one content.
  EXPECT_EQ(stored[0].data, shared::dump_json(data));
  EXPECT_EQ(stored[0].id.size(), 36u);
  EXPECT_TRUE(shared::parse_db_timestamp(stored[0].created_at).has_value());
  EXPECT_EQ(app_->notifications(),
            (std::vector<platform::RecordingAppHandle::Notification>{
                {"3 arquivos enviados para Formatura", "a.jpg, b.jpg, c.jpg"}}));
  // One delay in total, so the second add scheduled no flush of its own.
  EXPECT_EQ(scheduler_->delays(), std::vector<std::chrono::milliseconds>{30s});
}

// A delivery of many files gives memory back once it is stored and sent; a smaller one does not.
TEST_F(Manager, ALargeDeliveryGivesMemoryBackAfterItIsStoredAndSent) {
  // One file below the limit and exactly at it, so the limit itself counts as large.
  const struct {
    std::size_t files;
    int returns;
  } cases[] = {{kFilesPerMemoryReturn - 1, 0}, {kFilesPerMemoryReturn, 1}};
  for (const auto& kase : cases) {
    int returns = 0;
    std::size_t stored_then = 0;
    std::size_t sent_then = 0;
    NotificationManagerOptions options;
    // Notes how many rows and events there were at the moment of the call; only that shows whether
    // it came after both.
    options.give_memory_back = [&] {
      ++returns;
      stored_then = rows().size();
      sent_then = app_->events().size();
    };
    auto manager = make(std::move(options));
    std::vector<FileInfo> files;
    for (std::size_t i = 0; i < kase.files; ++i) {
      files.push_back({"IMG_" + std::to_string(i) + ".jpg", 1000 + i,
                       "/Fotos/IMG_" + std::to_string(i) + ".jpg"});
    }
    // The fixture is shared by both cases and its rows and events add up, so each case compares
    // with the counts before it.
    const std::size_t stored_before = rows().size();
    const std::size_t sent_before = app_->events().size();
    manager->add_batch("completed", std::move(files), "t1", "Formatura", std::nullopt);
    scheduler_->advance(30s);
    EXPECT_EQ(returns, kase.returns) << kase.files;
    ASSERT_EQ(rows().size(), stored_before + 1) << kase.files;
    EXPECT_EQ(nlohmann::json::parse(rows().back().data).at("files").size(), kase.files);
    ASSERT_EQ(app_->events().size(), sent_before + 1) << kase.files;
    EXPECT_EQ(app_->events().back().payload.at("data").at("count"), kase.files);
    if (kase.returns > 0) {
      EXPECT_EQ(stored_then, stored_before + 1);
      EXPECT_EQ(sent_then, sent_before + 1);
    }
  }
}

TEST_F(Manager, KindsAndTargetsBatchApart) {
  auto manager = make();
  manager->add_batch("completed", named({"a.jpg"}), "t1", "A", std::nullopt);
  manager->add_batch("error", named({"b.jpg"}), "t1", "A", "falhou");
  manager->add_batch("completed", named({"c.jpg"}), "t2", "B", std::nullopt);
  // Adds no files and so opens no batch, which leaves three flushes pending after four calls.
  manager->add_batch("completed", {}, "t3", "C", std::nullopt);
  EXPECT_EQ(scheduler_->pending(), 3u);
  scheduler_->advance(30s);
  auto events = app_->events();
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::string> seen;
  for (const auto& e : events) {
    seen.push_back(e.payload.at("type").get<std::string>() + ":" +
                   e.payload.at("data").at("target_name").get<std::string>());
  }
  // Sorted so that the test doesn't depend on the order in which batches with the same deadline
  // are delivered.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"completed:A", "completed:B", "error:A"}));
  for (const auto& e : events) {
    if (e.payload.at("type") == "error") {
      EXPECT_EQ(e.payload.at("data").at("error_details"), "falhou");
    }
  }
}

TEST_F(Manager, AnEmptyAddSchedulesNothing) {
  auto manager = make();
  manager->add_batch("completed", {}, "t1", "A", std::nullopt);
  EXPECT_EQ(scheduler_->pending(), 0u);
  scheduler_->advance(60s);
  EXPECT_TRUE(app_->events().empty());
  EXPECT_TRUE(rows().empty());
}

TEST_F(Manager, AnAddAfterTheFlushStartsANewWindow) {
  auto manager = make();
  manager->add_batch("discovered", named({"a.jpg"}), "t1", "A", std::nullopt);
  scheduler_->advance(30s);
  ASSERT_EQ(app_->events().size(), 1u);

  // Same kind and target as before, but the first batch is gone, so this add opens a new one with
  // its own 30 s.
  manager->add_batch("discovered", named({"b.jpg"}), "t1", "A", std::nullopt);
  EXPECT_EQ(scheduler_->pending(), 1u);
  // At 29 s nothing may come yet; the last second completes the window and delivers only b.jpg.
  scheduler_->advance(29s);
  EXPECT_EQ(app_->events().size(), 1u);
  scheduler_->advance(1s);
  auto events = app_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(names_of(events[1].payload.at("data").at("files")), std::vector<std::string>{"b.jpg"});
  EXPECT_EQ(events[1].payload.at("data").at("title"), "1 arquivo detectado para A");
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(Manager, FlushOfAKeyWithoutBatchDoesNothing) {
  auto manager = make();
  // No batch was ever opened under this key, so the call must return without an event or a row.
  manager->flush_batch("completed:nothing");
  manager->add_batch("completed", named({"a.jpg"}), "t1", "A", std::nullopt);
  // A key is the kind and the target id joined by a colon, and flushing it delivers at once
  // without waiting for the window.
  manager->flush_batch("completed:t1");
  ASSERT_EQ(app_->events().size(), 1u);
  // The pending flush finds the batch gone.
  scheduler_->advance(30s);
  EXPECT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(Manager, TheWindowIsReadWhenTheFlushStartsWaiting) {
  auto manager = make();
  EXPECT_EQ(manager->batch_window_secs(), 30u);
  manager->add_batch("completed", named({"a.jpg"}), "t1", "A", std::nullopt);
  // Lets the first flush begin its wait, which fixes its delay at 30 s before the window changes.
  scheduler_->start_waiting();
  manager->set_batch_window_secs(5);
  manager->add_batch("completed", named({"b.jpg"}), "t2", "B", std::nullopt);
  // Changed after scheduling but before the flush started: the new window holds.
  manager->add_batch("completed", named({"c.jpg"}), "t3", "C", std::nullopt);
  manager->set_batch_window_secs(10);
  // Had the window of 5 s held for b or c, an event would appear here. Both read 10 s when their
  // wait began, so they come after the next 5 s, while the first batch still waits for its 30.
  scheduler_->advance(5s);
  EXPECT_EQ(scheduler_->delays(), (std::vector<std::chrono::milliseconds>{30s, 10s, 10s}));
  EXPECT_TRUE(app_->events().empty());
  scheduler_->advance(5s);
  ASSERT_EQ(app_->events().size(), 2u);
  EXPECT_EQ(app_->events()[0].payload.at("data").at("target_name"), "B");
  EXPECT_EQ(app_->events()[1].payload.at("data").at("target_name"), "C");
}

// An absent value for focused means no focus state is known for the main window, and it counts as
// not focused. Only completed, error and discovered reach the desktop, and only then; the event
// and the stored row come in every case.
TEST_F(Manager, DesktopNotificationOnlyForSomeKindsWhileMainIsNotFocused) {
  struct Case {
    std::optional<bool> focused;
    const char* kind;
    bool shown;
  };
  std::vector<Case> cases;
  for (const char* kind : {"completed", "error", "discovered"}) {
    cases.push_back({std::nullopt, kind, true});
    cases.push_back({false, kind, true});
    cases.push_back({true, kind, false});
  }
  // "Error" with a capital is not the kind "error", so it stays off the desktop like the others.
  for (const char* kind : {"enqueued", "uploading", "duplicate", "invalid", "other", "Error"}) {
    cases.push_back({std::nullopt, kind, false});
    cases.push_back({false, kind, false});
  }
  auto manager = make();
  for (const auto& c : cases) {
    // The recorder and the log are emptied for each case, since one manager serves them all; the
    // stored rows are left to add up.
    app_->clear();
    logs_->clear();
    app_->set_main_window_focused(c.focused);
    manager->add_batch(c.kind, named({"a.jpg"}), "t1", "A", std::nullopt);
    scheduler_->advance(30s);
    const std::string label =
        std::string(c.kind) + " focused=" + (c.focused ? (*c.focused ? "yes" : "no") : "absent");
    EXPECT_EQ(app_->events().size(), 1u) << label;
    EXPECT_EQ(app_->notifications().size(), c.shown ? 1u : 0u) << label;
    EXPECT_EQ(logs_->matching("notificação nativa enviada").size(), c.shown ? 1u : 0u) << label;
    // The line about focus is expected only where focus was the reason, that is for the three
    // kinds that would otherwise have been shown.
    const bool skipped_for_focus =
        c.focused.value_or(false) && std::string_view(c.kind) != "other" &&
        (std::string_view(c.kind) == "completed" || std::string_view(c.kind) == "error" ||
         std::string_view(c.kind) == "discovered");
    EXPECT_EQ(logs_->matching("janela em foco").size(), skipped_for_focus ? 1u : 0u) << label;
  }
  // Three kinds with three focus states and six kinds with two make 21 deliveries, and each one
  // stored its row whatever the desktop did.
  EXPECT_EQ(rows().size(), cases.size());
}

TEST_F(Manager, DesktopNotificationsCanBeOff) {
  NotificationManagerOptions options;
  // Turns off only the desktop part; the event below still arrives.
  options.native_notifications_enabled = false;
  auto manager = make(std::move(options));
  app_->set_main_window_focused(std::nullopt);
  manager->add_batch("completed", named({"a.jpg"}), "t1", "A", std::nullopt);
  scheduler_->advance(30s);
  EXPECT_EQ(app_->events().size(), 1u);
  EXPECT_TRUE(app_->notifications().empty());
}

// A locked database is worth retrying: five attempts, and a warning if all of them fail. Other
// errors, a missing database among them, are logged as errors after a single attempt.
TEST_F(Manager, PersistFailuresAreLoggedAndDeliveryGoesOn) {
  struct Case {
    const char* error;
    std::size_t attempts;
    telemetry::Level level;
    const char* message;
  };
  const std::vector<Case> cases{
      {"database is locked", 5, telemetry::Level::Warn,
       "[Notification] - falha transitória ao persistir notificação"},
      {"Erro ao inserir notificação: disk I/O error", 1, telemetry::Level::Error,
       "[Notification] - deu erro ao persistir notificação"},
      {"Database não inicializado. Faça login primeiro.", 1, telemetry::Level::Error,
       "[Notification] - deu erro ao persistir notificação"},
  };
  for (const auto& c : cases) {
    app_->clear();
    logs_->clear();
    sleeps_.clear();
    std::atomic<std::size_t> attempts{0};
    NotificationManagerOptions options;
    // Fails every time and refers to locals of this turn of the loop; the flush runs inside
    // advance below, while they still exist.
    options.persist = [&](const NewNotification&) -> std::expected<void, std::string> {
      ++attempts;
      return std::unexpected(std::string(c.error));
    };
    auto manager = make(std::move(options));
    manager->add_batch("error", named({"a.jpg"}), "t1", "A", std::nullopt);
    scheduler_->advance(30s);
    EXPECT_EQ(attempts.load(), c.attempts) << c.error;
    // There is a pause between attempts but none after the last, so five attempts give four sleeps
    // and one gives none.
    EXPECT_EQ(sleeps_.size(), c.attempts - 1) << c.error;
    EXPECT_EQ(app_->events().size(), 1u) << c.error;
    EXPECT_EQ(app_->notifications().size(), 1u) << c.error;
    auto failures = logs_->matching("ao persistir notificação");
    // One log line for the whole delivery, not one for each attempt.
    ASSERT_EQ(failures.size(), 1u) << c.error;
    EXPECT_EQ(failures[0].level, c.level);
    EXPECT_EQ(failures[0].message, c.message);
    ASSERT_NE(failures[0].find("error"), nullptr);
    EXPECT_EQ(telemetry::value_text(failures[0].find("error")->value), c.error);
  }
}

TEST_F(Manager, EmitFailureIsLoggedAndTheDesktopStillHears) {
  auto manager = make();
  app_->set_emit_failure("webview gone");
  manager->add_batch("completed", named({"a.jpg"}), "t1", "A", std::nullopt);
  scheduler_->advance(30s);
  // Unlike storing, emitting isn't retried: one attempt, then delivery goes on to the desktop.
  EXPECT_EQ(app_->emit_attempts(), 1u);
  EXPECT_EQ(app_->notifications().size(), 1u);
  EXPECT_EQ(rows().size(), 1u);
  auto failures = logs_->matching("deu erro ao emitir evento de notificação");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, telemetry::Level::Error);
  // The recorder was given only "webview gone"; the logged error puts the context in front of it.
  EXPECT_EQ(telemetry::value_text(failures[0].find("error")->value),
            "Erro ao emitir evento: webview gone");
}

TEST_F(Manager, TextsFollowTheInterfaceLanguageAtDelivery) {
  auto manager = make();
  manager->add_batch("completed", named({"a", "b", "c", "d"}), "t1", "Formatura", std::nullopt);
  // Set after the add and before the flush, so English texts prove that the batch keeps its files
  // and builds the words only at delivery.
  ScopedLocale locale("en");
  scheduler_->advance(30s);
  ASSERT_EQ(app_->notifications().size(), 1u);
  EXPECT_EQ(app_->notifications()[0].title, "4 files uploaded to Formatura");
  EXPECT_EQ(app_->notifications()[0].body, "a, b, c… and 1 more");
  // The preview stops at three names like the message, while the files entry keeps all four.
  EXPECT_EQ(app_->events()[0].payload.at("data").at("preview"), (nlohmann::json{"a", "b", "c"}));
  EXPECT_EQ(app_->events()[0].payload.at("data").at("files").size(), 4u);
}

TEST_F(Manager, ConcurrentAddsLoseNoFile) {
  auto manager = make();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while the threads already run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // One kind and one target for all threads, so all 400 adds compete for the same batch.
        manager->add_batch("enqueued", {{"f" + std::to_string(t * kPerThread + i), 1, "/p"}}, "t1",
                           "A", std::nullopt);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Only the add that opened the batch may schedule a flush; a race there would show as more than
  // one.
  EXPECT_EQ(scheduler_->pending(), 1u);
  scheduler_->advance(30s);
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(app_->events()[0].payload.at("data").at("count"), kThreads * kPerThread);
}

TEST(RuntimeFlushSchedulerTest, DeliversOnTheSpawnPool) {
  auto app = std::make_shared<platform::RecordingAppHandle>();
  // No scheduler is given, so the manager uses its own; a window of 0 seconds keeps the wait
  // short.
  NotificationManagerOptions options;
  options.batch_window_secs = 0;
  // Accepts every row, so the test needs no database.
  options.persist = [](const NewNotification&) -> std::expected<void, std::string> { return {}; };
  auto manager = NotificationManager::create(app, std::move(options));
  manager->add_batch("completed", named({"a.jpg"}), "t1", "A", std::nullopt);
  // Delivery happens on another thread, so the test waits up to 5 s for it.
  ASSERT_TRUE(app->wait_for_notifications(1, 5s));
  // Read without a further wait, which relies on the event going out before the desktop
  // notification.
  EXPECT_EQ(app->events().size(), 1u);
}

}  // namespace
}  // namespace tovrel::modules::notifications
