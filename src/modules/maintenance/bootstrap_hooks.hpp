#pragma once
// Hands the bootstrap of the user database the steps that live above the database layer.
namespace tovrel::modules::maintenance {

// Registers the start-up maintenance cycle and the forced recovery of interrupted uploads with
// the bootstrap; the process set-up calls it once before the first login.
void install_bootstrap_hooks();

}  // namespace tovrel::modules::maintenance
