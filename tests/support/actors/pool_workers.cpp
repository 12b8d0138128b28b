// The pool's live worker handles, read by the tests only.
#include "actors/upload/pool_actor.hpp"

namespace tovrel::actors::upload {

std::vector<std::size_t> PoolActor::worker_ids() const {
  std::vector<std::size_t> ids;
  ids.reserve(handles_.size());
  for (const auto& handle : handles_) ids.push_back(handle.id());
  return ids;
}

}  // namespace tovrel::actors::upload
