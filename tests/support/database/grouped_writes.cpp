// The grouped writes not answered yet, read by the tests only.
#include <mutex>

#include "database/connection.hpp"
#include "database/write_group.hpp"

namespace tovrel::database {

std::size_t WriteGroup::waiting() const {
  std::lock_guard lock(mutex_);
  return unanswered_;
}

std::size_t Pool::grouped_writes_waiting() const { return write_group().waiting(); }

}  // namespace tovrel::database
