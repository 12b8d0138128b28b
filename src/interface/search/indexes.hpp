#pragma once
// The maintenance action that rebuilds the full-text indexes of the user's database from the
// rows they index: the system log's, then the notifications'.
#include <expected>
#include <string>

namespace tovrel::interface::search {

// Each step commits on its own and the first failing one ends the run ("Erro ao reconstruir
// <index>: <SQLite error>"), leaving the steps before it done.
std::expected<void, std::string> fts_rebuild_indexes();

}  // namespace tovrel::interface::search
