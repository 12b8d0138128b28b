#pragma once
// Hands the bootstrap of the user database the steps that live above the database layer.
namespace tovrel::modules::maintenance {

// Registers the start-up maintenance cycle, the forced recovery of interrupted uploads, the load
// of the stored pause and the pending-rows word with the bootstrap; the process set-up calls it
// once before the first login.
void install_bootstrap_hooks();

}  // namespace tovrel::modules::maintenance
