#pragma once
// The stable identifier of this machine: /etc/machine-id, else /var/lib/dbus/machine-id.
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace tovrel::platform {

// The id with surrounding white space removed; the error names why none could be read.
std::expected<std::string, std::string> machine_id();

// The first of `candidates` that holds a non-empty id.
std::expected<std::string, std::string> read_machine_id(
    std::span<const std::filesystem::path> candidates);

// Replaces where machine_id() takes the id from (tests); an empty function restores the files.
// Answers the previous replacement.
using MachineIdSource = std::function<std::expected<std::string, std::string>()>;
MachineIdSource set_machine_id_source(MachineIdSource source);

}  // namespace tovrel::platform
