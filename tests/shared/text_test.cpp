#include "shared/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>

namespace tovrel::shared {
namespace {

TEST(TextTest, LowerCasing) {
  struct Case {
    std::string in;
    std::string unicode;
    std::string ascii;
  };
  const std::vector<Case> cases = {
      {"Erro de REDE", "erro de rede", "erro de rede"},
      {"NÃO ENCONTRADO", "não encontrado", "nÃo encontrado"},
      {"ÇÉÜ ÀÕ", "çéü àõ", "ÇÉÜ ÀÕ"},
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},
      {"ΣΟΦΙΑ", "σοφια", "ΣΟΦΙΑ"},
      {std::string("A\0B", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
      {std::string("Ã\0Õ", 5), std::string("ã\0õ", 5), std::string("Ã\0Õ", 5)},
      {"AB\xFF"
       "C",
       "ab\xEF\xBF\xBD"
       "c",
       "ab\xFF"
       "c"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_lower_unicode(c.in), c.unicode);
    EXPECT_EQ(to_lower_ascii(c.in), c.ascii);
  }
}

TEST(TextTest, CanonicalComposition) {
  const struct {
    std::string in;
    std::string nfc;
  } cases[] = {
      {"cafe\xCC\x81.jpg", "caf\xC3\xA9.jpg"},  // e + combining acute
      {"caf\xC3\xA9.jpg", "caf\xC3\xA9.jpg"},   // already composed
      {"A\xCC\x8A\xCC\x81", "\xC7\xBA"},        // A + ring + acute: one letter
      {"\xEF\xAC\x81", "\xEF\xAC\x81"},         // the fi ligature is no canonical pair
      {"IMG_0001.JPG", "IMG_0001.JPG"},        {"a\xFF", "a\xEF\xBF\xBD"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_nfc(c.in), c.nfc) << c.in;
}

TEST(TextTest, UnicodeLowerCasingIgnoresTheProcessLocale) {
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "tr_TR.UTF-8") == nullptr) std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(to_lower_unicode("Input/output error: não"), "input/output error: não");
  EXPECT_EQ(to_lower_unicode("\xC4\xB0"), "i\xCC\x87");
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(TextTest, OsErrorTextIsEnglishWhateverTheLocale) {
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  // Any installed non-English locale; the text must not change with it.
  for (const char* name : {"pt_BR.UTF-8", "de_DE.UTF-8", "C.UTF-8"}) std::setlocale(LC_ALL, name);
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(ENOSPC), "No space left on device (os error 28)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(TextTest, Utf8ValidityAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"abc", true, "abc"},
      {"ação 😀", true, "ação 😀"},
      {"a\xFF"
       "b",
       false, "a" + r + "b"},
      {"\xC3", false, r},      // cut short
      {"\xE2\x82", false, r},  // maximal subpart: one replacement
      {"\xE2\x82"
       "A",
       false, r + "A"},
      {"\xC0\xAF", false, r + r},                  // overlong
      {"\xED\xA0\x80", false, r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // beyond U+10FFFF
      {"\xF0\x9F\x98", false, r},
      {std::string("\0", 1), true, std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lossy);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(lossy_utf8(c.in), c.lossy);
  }
}

}  // namespace
}  // namespace tovrel::shared

namespace tovrel::shared {
namespace {
TEST(TextTest, HexLowerWritesTwoDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes, 4), "000fa5ff");
  EXPECT_EQ(hex_lower(bytes, 0), "");
}
}  // namespace
}  // namespace tovrel::shared

namespace tovrel::shared {
namespace {
// A name from outside shown as it is: line breaks and terminal codes escaped, and the bytes
// of a name that is not UTF-8 one by one.
TEST(TextTest, EscapedForms) {
  struct Case {
    std::string raw;
    std::string controls;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"foto.jpg", "foto.jpg", "foto.jpg"},
      {"São\tJoão\n", "São\\tJoão\\n", "São\\tJoão\\n"},
      {std::string("a\0b\x1b\r", 5), "a\\u0000b\\u001b\\r", "a\\u0000b\\u001b\\r"},
      {"foto\xff.jpg", "foto\xff.jpg", "foto\\xff.jpg"},
      {"\xc3(\xe2\x82", "\xc3(\xe2\x82", "\\xc3(\\xe2\\x82"},
      // DEL, the C1 controls and the line and paragraph separators are controls too.
      {"\x7f~", "\\u007f~", "\\u007f~"},
      {"a\xc2\x85"
       "b\xc2\x9b"
       "c\xc2\x80",
       "a\\u0085b\\u009bc\\u0080", "a\\u0085b\\u009bc\\u0080"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", "x\\u2028y\\u2029", "x\\u2028y\\u2029"},
      // Their neighbours are not.
      {"\xc2\xa0\xc2\x7f\xe2\x80\xa7\xe2\x80\xaa", "\xc2\xa0\xc2\\u007f\xe2\x80\xa7\xe2\x80\xaa",
       "\xc2\xa0\\xc2\\u007f\xe2\x80\xa7\xe2\x80\xaa"},
      // A lone continuation byte is no character.
      {"\x85", "\x85", "\\x85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controls);
    EXPECT_EQ(escape_controls(c.raw), c.controls);
    EXPECT_EQ(escape_bytes(c.raw), c.bytes);
    EXPECT_EQ(holds_controls(c.raw), c.raw != c.controls);
    EXPECT_TRUE(is_valid_utf8(escape_bytes(c.raw)));
  }
}
}  // namespace
}  // namespace tovrel::shared
