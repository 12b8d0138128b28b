#pragma once
// The strict record field reader under the names the repositories have used for it.
#include "shared/json.hpp"

namespace tovrel::database::repositories {

using RecordFields = shared::RecordFields;
using LogFields = shared::RecordFields;

}  // namespace tovrel::database::repositories
