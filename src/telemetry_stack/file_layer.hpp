#pragma once
// The daily log file: WARN and ERROR lines go through a lossy queue to one writer thread, which
// appends them to "app.log.YYYY-MM-DD" (UTC date) and starts a new file when the date changes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/local_filesystem.hpp"
#include "telemetry/log.hpp"

namespace tovrel::telemetry_stack {

inline constexpr std::size_t kFileQueueCapacity = 128'000;
inline constexpr const char* kLogFolderFallback = "tovrel-uploader-logs";

// "app.log.2025-03-01" for any instant of that UTC day.
std::string log_file_name(std::chrono::system_clock::time_point time);

// The app data folder's "logs", or "tovrel-uploader-logs" in the temporary folder when the app
// data folder is unknown (empty).
std::filesystem::path choose_log_folder(const std::filesystem::path& app_data,
                                        const std::filesystem::path& temp_dir);

// Creates the folder with its parents; the OS error text on failure. In a place other users may
// write (`shared_place`: the temporary folder) the folder is used only when it is this user's
// alone: owned by the user, mode 0700, not a link; the reason otherwise.
std::expected<void, std::string> prepare_log_folder(const std::filesystem::path& folder,
                                                    bool shared_place = false);

struct FileLayerSettings {
  std::filesystem::path folder;
  std::size_t capacity = kFileQueueCapacity;
  // Decides which day's file a line goes to.
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
  // Where the day's files are opened.
  const platform::FileSystem* fs = &platform::real_filesystem();
};

class FileLayer : public telemetry::Layer {
 public:
  // Opens (appending) the file of the clock's current day and starts the writer thread.
  static std::expected<std::shared_ptr<FileLayer>, std::string> open(FileLayerSettings settings);
  // Lets the writer thread end on its own; never waits for it.
  ~FileLayer() override;

  void on_event(const telemetry::Event& event) override;

  // For tests: true once every queued line has been written, within `timeout`.
  bool wait_idle(std::chrono::milliseconds timeout);
  std::uint64_t dropped() const;

  struct State;

 private:
  explicit FileLayer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tovrel::telemetry_stack
