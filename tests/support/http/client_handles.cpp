// The easy handles a client created, read by the tests and benchmarks only.
#include "http/client_impl.hpp"

namespace tovrel::http {

std::uint64_t Client::handles_created() const {
  return impl_->created.load(std::memory_order_relaxed);
}

}  // namespace tovrel::http
