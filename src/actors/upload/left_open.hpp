#pragma once
// Giving up at the storage the multipart uploads that rows ended without (cancelled, deleted,
// failed for good): the database hands them over, the web client aborts each.
#include <vector>

#include "database/repositories/queue/open_multiparts.hpp"

namespace tovrel::actors::upload {

// One abort each; best effort: a failure is logged, the storage forgets such uploads in its own
// time.
void abort_left_open(const std::vector<database::repositories::queue::OpenMultipart>& uploads);
// The same on a thread of its own, so that the command that ended the rows answers at once.
void abort_left_open_detached(std::vector<database::repositories::queue::OpenMultipart> uploads);

}  // namespace tovrel::actors::upload
