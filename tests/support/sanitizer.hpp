#pragma once
// Whether the tests are built with a sanitizer, whose own memory makes the process's resident
// size say nothing about the program's.

namespace tovrel::test {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace tovrel::test
