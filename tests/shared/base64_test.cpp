/*
 * Checks base64 in both directions against fixed pairs, then that decoding accepts only the
 * canonical padded form.
 */
#include "shared/base64.hpp"

#include <gtest/gtest.h>

namespace tovrel::shared {
namespace {

TEST(Base64Test, EncodeAndDecode) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xFF\xFE", 3), "AP/+"},
      {"{\"path\":\"/fotos\"}", "eyJwYXRoIjoiL2ZvdG9zIn0="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
}

TEST(Base64Test, DecodeRefusesAnythingButTheCanonicalForm) {
  // One byte leaves four unused bits that must be zero: in "Zg==" g is 32 (100000), but in "Zh=="
  // h is 33 (100001), so it is refused although the byte would be the same.
  for (const std::string text :
       {"Zg", "Zg=", "Zm8", "Zg===", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Zm 9v",
        "Zm9v====", "Zg==Zg==", "Zm-v", "Zm_v", "Z===", "====", "Zm9v!", "Z=g="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace tovrel::shared
