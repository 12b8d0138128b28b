#pragma once
// Two calls at the same time: the second on the shared pool, the first on the calling thread,
// both run to their end before either result is handed back.
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/spawn.hpp"

namespace tovrel::runtime {

// Answers both results; when one of them throws, the first one's exception (else the second's)
// is rethrown once both have ended. `second` must be copyable.
template <class F, class G>
auto join_both(std::string name, F first, G second)
    -> std::pair<std::invoke_result_t<F&>, std::invoke_result_t<G&>> {
  using A = std::invoke_result_t<F&>;
  using B = std::invoke_result_t<G&>;
  auto promise = std::make_shared<std::promise<B>>();
  auto later = promise->get_future();
  spawn(std::move(name), [promise, second = std::move(second)]() mutable {
    try {
      promise->set_value(second());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  std::exception_ptr failure;
  std::optional<A> a;
  try {
    a.emplace(first());
  } catch (...) {
    failure = std::current_exception();
  }
  std::optional<B> b;
  try {
    b.emplace(later.get());
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  return {std::move(*a), std::move(*b)};
}

}  // namespace tovrel::runtime
