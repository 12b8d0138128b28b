/*
 * Fills buffers from the first random source that delivers and renders them as hexadecimal, either
 * plain or as a UUID with its version and variant bits fixed.
 */
#include "shared/uuid.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>
#include <vector>

#include "shared/text.hpp"

namespace tovrel::shared {

void fill_random(std::span<std::uint8_t> bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // An interrupted call is retried, while another error leaves the loop with a partial count,
      // and the fallbacks then rewrite the whole buffer.
      break;
    }
  }
  if (got == bytes.size()) return;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) return;
  std::random_device device;
  for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  fill_random(raw);
  return hex_lower(raw.data(), raw.size());
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  // The high nibble becomes the version: 0xAB turns into 0x4B. Byte 8 likewise gets the top bits
  // 10, so 0xFF becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace tovrel::shared
