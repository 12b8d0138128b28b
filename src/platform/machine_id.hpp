#pragma once
// The stable identifier of this machine: /etc/machine-id, else /var/lib/dbus/machine-id.
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "shared/guarded.hpp"

namespace tovrel::platform {

// The id with surrounding white space removed; the error names why none could be read.
std::expected<std::string, std::string> machine_id();

// The first of `candidates` that holds a non-empty id.
std::expected<std::string, std::string> read_machine_id(
    std::span<const std::filesystem::path> candidates);

// Where machine_id() takes the id from when set (the tests' support sets it); empty: the files.
using MachineIdSource = std::function<std::expected<std::string, std::string>()>;
namespace detail {
shared::Guarded<MachineIdSource>& machine_id_source_slot();
}  // namespace detail

}  // namespace tovrel::platform
