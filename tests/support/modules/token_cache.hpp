#pragma once
// The tests' way to start the token module afresh; defined here, never in the program.
namespace tovrel::modules::auth {

// Empties the cache and forgets the token's user and the claims' hold, without touching the
// store or the file.
void reset_token_cache();

}  // namespace tovrel::modules::auth
