/*
 * Checks phrase lookup, the filling of placeholders and the translation table behind both. The
 * Portuguese phrase is itself the key, so an unknown phrase or language simply gives the key back.
 * The current locale is process-wide, which is why the fixture saves it before each test and puts
 * it back afterwards.
 */
#include "modules/i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "modules/i18n/translations.hpp"

namespace tovrel::modules::i18n {
namespace {

class I18n : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = current_locale(); }
  void TearDown() override { set(saved_); }
  // Writes the code under the exclusive lock and without checking it, so cases can use codes that
  // have no translations, such as "de" and "EN".
  static void set(const std::string& code) {
    std::unique_lock lock(APP_LOCALE().mutex);
    APP_LOCALE().code = code;
  }

 private:
  std::string saved_;
};

TEST_F(I18n, LookupByLanguage) {
  struct Case {
    std::string locale;
    std::string key;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"en", "❌ Sair", "❌ Quit"},
      {"es", "❌ Sair", "❌ Salir"},
      {"fr", "❌ Sair", "❌ Quitter"},
      {"it", "❌ Sair", "❌ Esci"},
      {"pt", "❌ Sair", "❌ Sair"},
      {"de", "❌ Sair", "❌ Sair"},
      {"EN", "❌ Sair", "❌ Sair"},    // codes match exactly
      {"fr", "❌ Sair ", "❌ Sair "},  // unknown key comes back unchanged
      {"en", "⏸\uFE0F Pausar Uploads", "⏸\uFE0F Pause Uploads"},
      {"en", "⏸ Pausar Uploads", "⏸ Pausar Uploads"},  // without the variation selector
      {"fr", "🚀 Velocidade: calculando...", "🚀 Vitesse : calcul en cours…"},
      {"it", "⚙\uFE0F Workers: PAUSADO ({workers} disponíveis)",
       "⚙\uFE0F Worker: IN PAUSA ({workers} disponibili)"},
      {"es", "{preview}... e mais {remaining}", "{preview}… y {remaining} más"},
      {"en", "", ""},
  };
  for (const auto& c : cases) {
    set(c.locale);
    EXPECT_EQ(t(c.key), c.expected) << c.locale << " " << c.key;
  }
}

TEST_F(I18n, PlaceholdersAreFilledPairByPair) {
  set("es");
  EXPECT_EQ(tf("📁 {total} na fila ({pending} aguardando)", {{"total", "5"}, {"pending", "3"}}),
            "📁 5 en cola (3 en espera)");

  set("it");
  // The suffix is translated and filled first, then passed as a value into the second phrase,
  // whose own text knows nothing of the target.
  const auto suffix = tf(" para {target}", {{"target", "Casamento Ana"}});
  EXPECT_EQ(suffix, " per Casamento Ana");
  EXPECT_EQ(
      tf("{count} arquivo na fila{target_suffix}", {{"count", "1"}, {"target_suffix", suffix}}),
      "1 file in coda per Casamento Ana");

  set("pt");
  // Missing pairs leave their placeholder; unknown pairs change nothing; every occurrence is
  // replaced; a value holding a later placeholder is filled by that later pair.
  EXPECT_EQ(tf("{a}-{a}-{b}", {{"a", "x{c}"}, {"zz", "q"}, {"c", "!"}}), "x!-x!-{b}");
  EXPECT_EQ(tf("{a}", {}), "{a}");
}

TEST(I18nTable, EveryKeyOnceAndPlaceholdersKept) {
  const auto rows = translations();
  // Has to be changed together with the table whenever a phrase is added or removed.
  ASSERT_EQ(rows.size(), 36u);
  std::set<std::string_view> keys;
  // Collects each placeholder with its braces. A multiset ignores the order, which may differ
  // between languages, but still notices one that is missing or repeated.
  const auto placeholders = [](std::string_view text) {
    std::multiset<std::string> out;
    for (auto open = text.find('{'); open != std::string_view::npos;
         open = text.find('{', open + 1)) {
      out.insert(std::string(text.substr(open, text.find('}', open) - open + 1)));
    }
    return out;
  };
  for (const auto& row : rows) {
    // insert reports false for a key that is already there, so a phrase listed twice fails here.
    EXPECT_TRUE(keys.insert(row.pt).second) << row.pt;
    for (auto text : {row.en, row.es, row.fr, row.it}) {
      EXPECT_FALSE(text.empty()) << row.pt;
      EXPECT_EQ(placeholders(text), placeholders(row.pt)) << row.pt << " -> " << text;
    }
  }
}

}  // namespace
}  // namespace tovrel::modules::i18n
