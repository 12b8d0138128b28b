#pragma once
// The process-wide dispatcher behind the log calls: the filter and the layers events go to.
// Only log.cpp and the tests' support (tests/support/telemetry) reach it.
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

#include "telemetry/log.hpp"

namespace tovrel::telemetry::detail {

struct Dispatcher {
  std::shared_mutex mutex;
  Filter filter;
  std::map<std::uint64_t, std::shared_ptr<Layer>> layers;
  std::uint64_t next_id = 1;
};

// Leaked on purpose: logging may happen during exit, after static destructors would run.
Dispatcher& dispatcher();

}  // namespace tovrel::telemetry::detail
