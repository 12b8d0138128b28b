#pragma once
// Raised while the discovery actor handles an initial scan; the upload workers ask for no work
// while it is above zero.
#include <atomic>
#include <cstdint>

namespace tovrel::actors::monitoring {

inline constinit std::atomic<std::uint64_t> ACTIVE_INITIAL_SCANS{0};

// Holds the counter up for its lifetime, whichever way the scope is left.
class InitialScanGuard {
 public:
  explicit InitialScanGuard(std::atomic<std::uint64_t>& counter = ACTIVE_INITIAL_SCANS)
      : counter_(counter) {
    counter_.fetch_add(1);
  }
  ~InitialScanGuard() { counter_.fetch_sub(1); }
  InitialScanGuard(const InitialScanGuard&) = delete;
  InitialScanGuard& operator=(const InitialScanGuard&) = delete;

 private:
  std::atomic<std::uint64_t>& counter_;
};

}  // namespace tovrel::actors::monitoring
