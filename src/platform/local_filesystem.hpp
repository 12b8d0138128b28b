#pragma once
// The machine's own file system, which the program passes wherever files are touched.
#include "platform/filesystem.hpp"

namespace tovrel::platform {

// For the whole process. A path holding a NUL byte names no file: stat and open fail with
// EINVAL, a listing with ENOENT.
const FileSystem& real_filesystem();

}  // namespace tovrel::platform
