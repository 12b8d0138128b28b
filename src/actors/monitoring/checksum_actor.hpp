#pragma once
// The checksum actor: the SHA-1 of each newly queued file, written to its files row, its
// uploads row and the table of known checksums. Nobody waits for it; failures are only logged.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "actors/channels.hpp"
#include "actors/monitoring/checksum_message.hpp"
#include "platform/file_handles.hpp"

namespace tovrel::actors::monitoring {

inline constexpr std::size_t kChecksumBufferSize = 1024 * 1024;
// A checksum value that is never entered into files_dedupe.
inline constexpr std::string_view kMockChecksum = "mock-checksum-disabled";

// 40 lower-case hex digits of the file's SHA-1, read 1 MiB at a time while one open-file
// permit is held.
std::expected<std::string, std::string> calculate_checksum_streaming(
    const std::string& path, const platform::FileSystem& fs = platform::real_filesystem());

struct ChecksumActorDeps {
  const platform::FileSystem* fs = &platform::real_filesystem();
  // Returns once the user database is ready; empty: database::wait_for_database_initialized.
  std::function<void()> wait_for_database;
};

class ChecksumActor {
 public:
  explicit ChecksumActor(Sender<ChecksumMessage> channel, ChecksumActorDeps deps = {});

  // Handles messages one at a time until the channel is closed and drained, then closes it.
  void run();

  // One message; a file gone before it is read counts as done.
  std::expected<void, std::string> process_checksum(const ChecksumMessage& message);

 private:
  Sender<ChecksumMessage> channel_;
  ChecksumActorDeps deps_;
};

}  // namespace tovrel::actors::monitoring
