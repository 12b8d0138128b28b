/*
 * Finds the machine's identifier by trying files in order and taking the first whose trimmed
 * content is not empty. A source function placed in the shared slot answers instead of the files.
 * No result is kept here, so each call looks again.
 */
#include "platform/machine_id.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <utility>

#include "shared/guarded.hpp"
#include "shared/text.hpp"
#include "shared/utils.hpp"

namespace tovrel::platform {

// Never destroyed: a thread may still read it while the process ends.
shared::Guarded<MachineIdSource>& detail::machine_id_source_slot() {
  static auto* s = new shared::Guarded<MachineIdSource>;
  return *s;
}

std::expected<std::string, std::string> read_machine_id(
    std::span<const std::filesystem::path> candidates) {
  // Each failed candidate overwrites the cause, so the error tells of the last one tried. This
  // first text survives only when the list is empty.
  std::string cause = "no machine id file";
  for (const auto& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      cause = path.string() + ": " + shared::os_error_text(errno);
      continue;
    }
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
      cause = path.string() + ": " + shared::os_error_text(errno);
      continue;
    }
    const auto id = shared::trim_whitespace(content);
    if (id.empty()) {
      cause = path.string() + ": empty";
      continue;
    }
    return std::string(id);
  }
  return std::unexpected(cause);
}

std::expected<std::string, std::string> machine_id() {
  // Once a source is set its answer is final: an error from it does not fall back to the files.
  if (const MachineIdSource source = detail::machine_id_source_slot().get()) return source();
  static const std::array<std::filesystem::path, 2> kFiles = {"/etc/machine-id",
                                                              "/var/lib/dbus/machine-id"};
  return read_machine_id(kFiles);
}

}  // namespace tovrel::platform
