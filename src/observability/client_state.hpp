#pragma once
// The process-wide state of the error-reporting client: the client bound now and the scope
// every event gets. Only client.cpp and the tests' support (tests/support/observability) reach it.
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "observability/client.hpp"

namespace tovrel::observability::detail {

struct Scope {
  std::optional<User> user;
  std::deque<Breadcrumb> breadcrumbs;
  std::map<std::string, nlohmann::json> contexts;
  std::map<std::string, std::string> tags;
};

struct Client {
  ClientOptions options;
  Dsn dsn;
  std::unique_ptr<Sender> sender;
};

struct State {
  std::shared_mutex mutex;
  std::shared_ptr<Client> client;
  Scope scope;
  std::size_t max_breadcrumbs = 100;
};

// Leaked on purpose: nothing may join the sender thread at exit.
State& state();

}  // namespace tovrel::observability::detail
