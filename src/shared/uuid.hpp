#pragma once
// Random (version 4) UUIDs in their lower-case hyphenated text form.
#include <string>

namespace tovrel::shared {

// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx" from the OS random source.
std::string new_uuid_v4();

}  // namespace tovrel::shared
