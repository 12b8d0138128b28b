// The tray menu as data: which layout, which texts, in which language.
#include "modules/tray/menu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "modules/i18n/i18n.hpp"

namespace tovrel::modules::tray {
namespace {

// Checks how a record of tray figures and a pause flag become a menu model and its texts. The
// tests start from a plain record, change the fields under test, build the whole menu or just its
// texts, and compare the result with tables of literal strings. Small helpers read the model back
// by order and by id. The interface language is shared by the whole process, so the fixture sets
// it to Portuguese around each test, and another language has to be set before the menu is built.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void set_locale(const std::string& code) {
  // The code is changed under the exclusive lock, which is released on return, before the caller
  // builds a menu.
  std::unique_lock lock(i18n::APP_LOCALE().mutex);
  i18n::APP_LOCALE().code = code;
}

class TrayMenu : public ::testing::Test {
 protected:
  // The literal texts below are Portuguese, so a language left by an earlier test would break
  // them.
  void SetUp() override { set_locale("pt"); }
  void TearDown() override { set_locale("pt"); }
};

// A record of an idle pool, as the pool reports it.
TrayStats idle() {
  // These figures match the basic ones the gathering falls back to: 2 workers, a limit of 100, a
  // factor of 1.0. With 2 below 100 and no throttling, the workers line gets no suffix until a
  // test changes a field.
  TrayStats s;
  s.workers = 2;
  s.max_workers_by_throughput = 100;
  s.throttle_factor = 1.0;
  return s;
}

std::vector<std::string> layout_ids(const platform::TrayMenuModel& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) {
    // A separator is written as "-" so that its position is compared along with the ids.
    out.push_back(item.kind == platform::TrayMenuItem::Kind::separator ? "-" : item.id);
  }
  return out;
}

// Returns a pointer into the given menu, or null when the id is absent. The menu must outlive the
// pointer, so the tests keep it in a local variable.
const platform::TrayMenuItem* find(const platform::TrayMenuModel& menu, const std::string& id) {
  for (const auto& item : menu) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// The compact layout is the full one without the five info lines and the separator that follows
// them.
const std::vector<std::string> kCompact = {"show", "hide", "-", "queue", "pause", "-", "quit"};
const std::vector<std::string> kFull = {
    "show",         "hide",       "-",         "queue",         "pause",       "-",
    "info_workers", "info_speed", "info_rate", "info_progress", "info_system", "-",
    "quit"};

TEST_F(TrayMenu, LayoutFollowsPauseQueueAndActivity) {
  struct Case {
    const char* name;
    std::int64_t total;
    std::uint64_t active;
    bool paused;
    const std::vector<std::string>& layout;
    const char* queue;
    const char* pause;
  };
  // Pause, a total other than zero, or active uploads are each enough for the full layout. The
  // queue text looks at the total first: with a total of 0 it says empty even while 3 uploads are
  // active. The active part appears only when both total and active are above zero here, as in 7
  // with 3 active and 4 waiting.
  const Case cases[] = {
      {"idle", 0, 0, false, kCompact, "📁 Ver Fila (vazia)", "⏸️ Pausar Uploads"},
      {"paused and empty", 0, 0, true, kFull, "📁 Ver Fila (vazia)", "▶️ Continuar Uploads"},
      {"active, nothing counted", 0, 3, false, kFull, "📁 Ver Fila (vazia)",
       "⏸️ Pausar Uploads"},
      {"queued, none active", 7, 0, false, kFull, "📁 7 na fila (4 aguardando)",
       "⏸️ Pausar Uploads"},
      {"queued and active", 7, 3, false, kFull, "📁 7 na fila (3 em andamento, 4 aguardando)",
       "⏸️ Pausar Uploads"},
      {"a negative total still counts", -1, 0, false, kFull, "📁 -1 na fila (4 aguardando)",
       "⏸️ Pausar Uploads"},
  };
  for (const auto& c : cases) {
    auto s = idle();
    s.total_in_queue = c.total;
    // Four files wait in every case, the empty ones too, which shows that the pending count alone
    // neither opens the full layout nor changes the empty text.
    s.pending_count = 4;
    s.active_now = c.active;
    const auto menu = build_menu(s, c.paused);
    EXPECT_EQ(layout_ids(menu), c.layout) << c.name;
    EXPECT_EQ(find(menu, "queue")->text, c.queue) << c.name;
    EXPECT_EQ(find(menu, "pause")->text, c.pause) << c.name;
  }
}

TEST_F(TrayMenu, OnlyTheInformationLinesAreDisabled) {
  auto s = idle();
  // One active upload brings the full layout; the compact one has no info lines, so the disabled
  // half of the check would never run.
  s.active_now = 1;
  for (const auto& item : build_menu(s, false)) {
    if (item.kind == platform::TrayMenuItem::Kind::separator) continue;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "info_speed" gives 0 and must be disabled, "show" gives npos and must be enabled.
    EXPECT_EQ(item.enabled, item.id.rfind("info_", 0) != 0) << item.id;
  }
  const auto menu = build_menu(s, false);
  EXPECT_EQ(find(menu, "show")->text, "🔼 Mostrar Janela");
  EXPECT_EQ(find(menu, "hide")->text, "🔽 Esconder Janela");
  EXPECT_EQ(find(menu, "quit")->text, "❌ Sair");
}

TEST_F(TrayMenu, TheAllZeroRecordOfCreationIsCompact) {
  // The compact layout has to come out without the workers, limit and factor that idle() fills in.
  EXPECT_EQ(layout_ids(build_menu(TrayStats{}, false)), kCompact);
}

TEST_F(TrayMenu, WorkersLineTakesTheFirstRuleThatApplies) {
  struct Case {
    bool paused;
    std::size_t workers, max;
    std::uint64_t active;
    double throttle;
    const char* text;
  };
  // The order is pause, then a factor below 1.0, then workers at or above the limit, then the
  // plain text. The first row is throttled too but reads as paused; 5 of 5 at 0.99 names the
  // CPU/RAM limit, not the speed limit. Exactly 1.0 is not throttled, and 12 workers over a limit
  // of 10 still show 10.
  const Case cases[] = {
      {true, 2, 100, 0, 0.5, "⚙️ Workers: PAUSADO (2 disponíveis)"},
      {false, 5, 100, 3, 0.5, "⚙️ Workers: 3/5 em uso (limitado: CPU/RAM alto)"},
      {false, 5, 5, 3, 0.99, "⚙️ Workers: 3/5 em uso (limitado: CPU/RAM alto)"},
      {false, 5, 100, 3, 1.0, "⚙️ Workers: 3/5 em uso"},
      {false, 10, 10, 3, 1.0, "⚙️ Workers: 3/10 em uso (max por velocidade: 10)"},
      {false, 100, 100, 0, 1.0, "⚙️ Workers: 0/100 em uso (max por velocidade: 100)"},
      {false, 12, 10, 1, 2.0, "⚙️ Workers: 1/12 em uso (max por velocidade: 10)"},
      // A factor that is not a number is not below 1.0.
      {false, 5, 100, 3, kNaN, "⚙️ Workers: 3/5 em uso"},
  };
  for (const auto& c : cases) {
    auto s = idle();
    // A queued file makes this a record that draws the full menu, where the workers line appears.
    s.total_in_queue = 1;
    s.workers = c.workers;
    s.max_workers_by_throughput = c.max;
    s.active_now = c.active;
    s.throttle_factor = c.throttle;
    EXPECT_EQ(menu_texts(s, c.paused).workers, c.text) << c.text;
  }
}

TEST_F(TrayMenu, SpeedAndRateShowOnlyAboveTheirThresholds) {
  struct Case {
    double mbps, per_min;
    const char* speed;
    const char* rate;
  };
  // Both thresholds are exclusive: 0.01 and 0.1 still read as calculating, while 0.02 and 0.2 are
  // shown although they round to 0.0 and 0. Infinity lies above any threshold, so it needs a check
  // of its own; a plain comparison would let it through.
  const Case cases[] = {
      {0.0, 0.0, "🚀 Velocidade: calculando...", "📈 Taxa: calculando..."},
      {0.01, 0.1, "🚀 Velocidade: calculando...", "📈 Taxa: calculando..."},
      {0.02, 0.2, "🚀 Velocidade: 0.0 MB/s", "📈 Taxa: 0 arquivos/min"},
      {3.44, 12.4, "🚀 Velocidade: 3.4 MB/s", "📈 Taxa: 12 arquivos/min"},
      {3.47, 12.6, "🚀 Velocidade: 3.5 MB/s", "📈 Taxa: 13 arquivos/min"},
      {-5.0, -1.0, "🚀 Velocidade: calculando...", "📈 Taxa: calculando..."},
      {kNaN, kNaN, "🚀 Velocidade: calculando...", "📈 Taxa: calculando..."},
      {kInf, kInf, "🚀 Velocidade: calculando...", "📈 Taxa: calculando..."},
  };
  for (const auto& c : cases) {
    auto s = idle();
    s.throughput_mbps = c.mbps;
    s.files_per_min = c.per_min;
    const auto texts = menu_texts(s, false);
    EXPECT_EQ(texts.speed, c.speed) << c.mbps;
    EXPECT_EQ(texts.rate, c.rate) << c.per_min;
  }
}

TEST_F(TrayMenu, SystemLineRoundsBothPercentages) {
  struct Case {
    double cpu, ram;
    const char* text;
  };
  // Percentages round to the nearest whole number, so 99.9 reads 100. NaN and infinity both become
  // 0, unlike the speed and rate lines, which go back to calculating.
  const Case cases[] = {
      {0.0, 0.0, "💻 Sistema: CPU 0% | RAM 0%"},
      {37.4, 62.6, "💻 Sistema: CPU 37% | RAM 63%"},
      {100.0, 99.9, "💻 Sistema: CPU 100% | RAM 100%"},
      {kNaN, kInf, "💻 Sistema: CPU 0% | RAM 0%"},
  };
  for (const auto& c : cases) {
    auto s = idle();
    s.cpu_usage = c.cpu;
    s.ram_usage = c.ram;
    EXPECT_EQ(menu_texts(s, false).system, c.text);
  }
}

TEST_F(TrayMenu, SessionLineCarriesTheSizeText) {
  struct Case {
    std::uint64_t bytes;
    const char* size;
  };
  // The unit is chosen from the exact byte count, before rounding, so the last byte below a step
  // can read as 1024 of the smaller unit. KB has no decimals, MB and GB have one. GB is the
  // largest unit, which is why the maximum count gives an eleven-digit figure.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1'047'552, "1023 KB"},
      {1'048'575, "1024 KB"},  // just below a MiB rounds up in KB
      {1'048'576, "1.0 MB"},
      {1'073'741'823, "1024.0 MB"},
      {1'073'741'824, "1.0 GB"},
      {5'368'709'120, "5.0 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.size) << c.bytes;
  auto s = idle();
  s.total_sent = 42;
  // Five times 1,073,741,824, so the session line must carry the same "5.0 GB" as the table.
  s.total_bytes = 5'368'709'120;
  EXPECT_EQ(menu_texts(s, false).session, "✅ Sessão: 42 arquivos (5.0 GB)");
}

TEST_F(TrayMenu, TextsFollowTheInterfaceLanguage) {
  struct Case {
    const char* locale;
    const char* show;
    const char* pause;
    const char* queue;
    const char* speed;
    const char* system;
  };
  // Punctuation belongs to the translation: the Portuguese keys end in three dots, the other four
  // languages in a single ellipsis character.
  const Case cases[] = {
      {"en", "🔼 Show Window", "▶️ Resume Uploads", "📁 7 in queue (3 uploading, 4 waiting)",
       "🚀 Speed: calculating…", "💻 System: CPU 12% | RAM 50%"},
      {"es", "🔼 Mostrar ventana", "▶️ Reanudar subidas",
       "📁 7 en cola (3 subiendo, 4 en espera)", "🚀 Velocidad: calculando…",
       "💻 Sistema: CPU 12% | RAM 50%"},
      {"fr", "🔼 Afficher la fenêtre", "▶️ Reprendre les envois",
       "📁 7 en file (3 en cours, 4 en attente)", "🚀 Vitesse : calcul en cours…",
       "💻 Système : CPU 12% | RAM 50%"},
      {"it", "🔼 Mostra finestra", "▶️ Riprendi upload", "📁 7 in coda (3 in corso, 4 in attesa)",
       "🚀 Velocità: calcolo in corso…", "💻 Sistema: CPU 12% | RAM 50%"},
      // A code outside the five shows the Portuguese keys.
      {"de", "🔼 Mostrar Janela", "▶️ Continuar Uploads",
       "📁 7 na fila (3 em andamento, 4 aguardando)", "🚀 Velocidade: calculando...",
       "💻 Sistema: CPU 12% | RAM 50%"},
  };
  for (const auto& c : cases) {
    set_locale(c.locale);
    // Throughput stays as idle() leaves it, so the speed line shows its translated calculating
    // text.
    auto s = idle();
    s.total_in_queue = 7;
    s.pending_count = 4;
    s.active_now = 3;
    s.cpu_usage = 12.0;
    s.ram_usage = 50.0;
    // Built as paused, hence the resume wording in the pause column.
    const auto menu = build_menu(s, true);
    EXPECT_EQ(find(menu, "show")->text, c.show) << c.locale;
    EXPECT_EQ(find(menu, "pause")->text, c.pause) << c.locale;
    EXPECT_EQ(find(menu, "queue")->text, c.queue) << c.locale;
    EXPECT_EQ(find(menu, "info_speed")->text, c.speed) << c.locale;
    EXPECT_EQ(find(menu, "info_system")->text, c.system) << c.locale;
  }
}

}  // namespace
}  // namespace tovrel::modules::tray
