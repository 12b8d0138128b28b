#pragma once
// The uploads this process has claimed and not finished yet (buffered or in flight). Whatever
// puts rows back into the queue skips these ids, so a row the interface moved back to 'pending'
// while its transfer runs is never handed to a second worker.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.hpp"

namespace tovrel::database::repositories::queue::held_uploads {

// Adds ids (the claim, inside its transaction before the commit).
void hold(std::span<const std::string> ids);
// Drops one id (the holder, when its job ends or its buffered row is dropped).
void release(std::string_view id);
bool is_held(std::string_view id);
std::size_t count();
// Every held id, in no particular order.
std::vector<std::string> snapshot();

// " AND <column> NOT IN (?,?)" over the held ids and their values to bind after the statement's
// other parameters; empty when nothing is held.
struct Exclusion {
  std::string sql;
  Params params;
};
Exclusion exclusion(std::string_view column);

// Rows whose worker gave up writing their outcome (a full or busy disk): left 'uploading' with
// nobody holding them, they wait here for the next stalled-upload recovery instead of for their
// age limit.
void orphan(std::string_view id);
std::vector<std::string> orphaned();
// Drops ids once the recovery has dealt with them.
void forget_orphaned(std::span<const std::string> ids);

}  // namespace tovrel::database::repositories::queue::held_uploads
