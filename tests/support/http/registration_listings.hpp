#pragma once
// The tests' way into the listings the registration check keeps; defined here, never in the
// program.
namespace tovrel::http::upload {

// Drops every kept listing.
void forget_registered_listings();

}  // namespace tovrel::http::upload
