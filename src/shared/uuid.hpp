#pragma once
// Random (version 4) UUIDs in their lower-case hyphenated text form.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tovrel::shared {

// Fills the bytes from the OS random source (OpenSSL, then std::random_device, as fallbacks).
void fill_random(std::span<std::uint8_t> bytes);

// `bytes` random bytes as lower-case hexadecimal (twice as many digits).
std::string random_hex(std::size_t bytes);

// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx" from the OS random source.
std::string new_uuid_v4();

}  // namespace tovrel::shared
