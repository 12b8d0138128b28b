#pragma once
// The checksum actor's only message: checksum one file that was just queued for upload.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/connection.hpp"

namespace tovrel::actors::monitoring {

struct ChecksumMessage {
  static constexpr std::string_view kName = "ChecksumMessage";

  std::string target_id{};
  std::string file_path{};
  // Present for files found by monitoring, absent for files added by hand.
  std::optional<std::string> monitoring_root{};
  // The uploads row to update, when the sender knows it.
  std::optional<std::string> upload_id{};
  std::int64_t file_id = 0;
  // The database the file was queued in; absent: the published one.
  std::shared_ptr<database::Pool> pool{};
};

}  // namespace tovrel::actors::monitoring
