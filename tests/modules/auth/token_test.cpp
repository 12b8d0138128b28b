#include "modules/auth/token.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "modules/auth/token_storage.hpp"

namespace tovrel::modules::auth {
namespace {

TEST(NormalizeTokenTest, Table) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"  Bearer abc \n", "abc"},
      {"\xE2\x80\x83"
       "abc"
       "\xC2\xA0",
       "abc"},                  // em space, no-break space
      {"Bearer  abc", " abc"},  // one blank only goes with the prefix
      {"bearer abc", "bearer abc"},
      {"Bearerabc", "Bearerabc"},
      {"\"abc\"", "abc"},
      {"'abc'", "abc"},
      {"\"'abc'\"", "abc"},
      {"'\"abc\"'", "\"abc\""},  // double quotes go first
      {"\"\"abc\"", "abc"},
      {"\"Bearer abc\"", "Bearer abc"},
      {"Bearer \"abc\"", "abc"},
      {"a\"b", "a\"b"},
      {"Bearer ", ""},  // the prefix alone leaves nothing
      {" Bearer \t", ""},
      {"Bearer  abc ", " abc"},  // blanks after the prefix stay
      {"Bearer \"\"", ""},
      {"Bearer", "Bearer"},
      {"", ""},
      {" \t ", ""},
      {"\"\"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_token(c.input), c.expected) << "input: [" << c.input << "]";
  }
}

TEST(MachineKeyTest, SipHashOneThreeAnswersTheReferenceWord) {
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const std::array<std::uint8_t, 3> abc = {'a', 'b', 'c'};
  auto word = siphash13(key, abc);
  ASSERT_TRUE(word.has_value()) << word.error();
  // Output bytes EB 46 81 AF E8 24 CE 6F read little-endian (SipHash-2-4 would give A5 07 ...).
  EXPECT_EQ(*word, 0x6FCE24E8AF8146EBull);
}

TEST(MachineKeyTest, WordsChainOverTheIdAndTheDecimalOfTheWordBefore) {
  auto key = machine_key_for("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(*machine_key_for("0123456789abcdef0123456789abcdef"), *key);
  EXPECT_NE(*machine_key_for("0123456789abcdef0123456789abcdee"), *key);

  // Rebuild the four words by hand from the same hash key the file uses: word 1 must be the
  // hash of the id and 0xFF, so recompute words 2-4 from the decimal of the word before.
  const auto word_at = [&](std::size_t i) {
    std::uint64_t w = 0;
    for (std::size_t b = 0; b < 8; ++b) w |= std::uint64_t{(*key)[i * 8 + b]} << (8 * b);
    return w;
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  for (std::size_t i = 1; i < 4; ++i) {
    const std::string text = id + std::to_string(word_at(i - 1));
    // The same input under machine_key_for's first word gives this word.
    auto chained = machine_key_for(text);
    ASSERT_TRUE(chained.has_value());
    std::uint64_t first = 0;
    for (std::size_t b = 0; b < 8; ++b) first |= std::uint64_t{(*chained)[b]} << (8 * b);
    EXPECT_EQ(first, word_at(i)) << "word " << i + 1;
  }
}

}  // namespace
}  // namespace tovrel::modules::auth
