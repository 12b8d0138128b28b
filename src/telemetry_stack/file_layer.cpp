/*
 * Appends WARN and ERROR lines to one file per UTC day from a detached writer thread.
 * FileLayer::open opens the first file on the caller's thread, so a failure is returned before any
 * thread starts. After that on_event only formats the line, stamps it with its day and queues it,
 * while State::run joins lines of the same day into one write and changes files between days.
 * Layer and thread share State; closing the queue lets the writer finish what is left and close
 * the descriptor.
 */
#include "telemetry_stack/file_layer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/local_filesystem.hpp"
#include "telemetry/console.hpp"
#include "telemetry/lossy_queue.hpp"

namespace tovrel::telemetry_stack {

using telemetry::Event;
using telemetry::format_line;
using telemetry::Level;
using telemetry::LossyQueue;
using telemetry::ThreadSilence;
using telemetry::write_fully;

namespace {

// The day is fixed when the line is queued, so a line logged just before midnight lands in its own
// day's file even if written later.
struct Line {
  std::string day;  // "YYYY-MM-DD"
  std::string text;
};

std::string utc_day(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 125 and 2 give 2025-03.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

std::expected<int, std::string> open_day(const platform::FileSystem& fs,
                                         const std::filesystem::path& folder,
                                         const std::string& day) {
  const auto path = folder / ("app.log." + day);
  // O_APPEND continues a file left by an earlier run, and O_NOFOLLOW refuses a symbolic link in
  // the file's place. The caller owns the descriptor returned.
  auto fd = fs.open(path.string(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (!fd) return std::unexpected(os_error_text(fd.error()));
  return *fd;
}

}  // namespace

struct FileLayer::State {
  State(FileLayerSettings s, int first_fd, std::string first_day)
      : settings(std::move(s)), queue(settings.capacity), fd(first_fd), day(std::move(first_day)) {}

  // Must stay declared before queue, whose construction reads settings.capacity.
  FileLayerSettings settings;
  LossyQueue<Line> queue;
  // Owned by the writer thread alone.
  int fd;
  // The day fd belongs to, or the day whose file failed to open while fd is -1.
  std::string day;

  void run() {
    ThreadSilence silence;
    while (true) {
      auto batch = queue.take_all();
      if (batch.empty()) break;
      std::string chunk;
      for (auto& line : batch) {
        // The chunk still holds lines of the previous day, so it is written before the descriptor
        // changes. Any difference counts: a clock set back reopens the earlier day's file.
        if (line.day != day) {
          write_chunk(chunk);
          switch_day(line.day);
        }
        chunk += line.text;
      }
      write_chunk(chunk);
      // Comes after the write, so wait_idle cannot report idle while a batch is still in hand.
      queue.done();
    }
    if (fd >= 0) ::close(fd);
  }

  void write_chunk(std::string& chunk) {
    if (!chunk.empty() && fd >= 0) write_fully(fd, chunk);
    // Cleared even when there is no open file, so lines of a failed day do not pile up or slip
    // into the next day's file.
    chunk.clear();
  }

  // A day whose file cannot be opened loses its lines; the next day tries again.
  void switch_day(const std::string& next) {
    if (fd >= 0) ::close(fd);
    auto opened = open_day(*settings.fs, settings.folder, next);
    fd = opened ? *opened : -1;
    // Set after a failed open too; otherwise each further line of that day would try the open
    // again.
    day = next;
  }
};

std::string log_file_name(std::chrono::system_clock::time_point time) {
  return "app.log." + utc_day(time);
}

std::filesystem::path choose_log_folder(const std::filesystem::path& app_data,
                                        const std::filesystem::path& temp_dir) {
  if (!app_data.empty()) return app_data / "logs";
  return temp_dir / kLogFolderFallback;
}

std::expected<void, std::string> prepare_log_folder(const std::filesystem::path& folder,
                                                    bool shared_place) {
  // In a folder every user may write, another could have made it first, or put a link there.
  if (shared_place) return platform::checked_private_dir(folder);
  // Folders the program makes (the data folder's parents too) are the user's alone, whatever
  // the umask.
  if (auto made = platform::create_private_dirs(folder); !made) {
    return std::unexpected(os_error_text(made.error()));
  }
  return {};
}

std::expected<std::shared_ptr<FileLayer>, std::string> FileLayer::open(FileLayerSettings settings) {
  auto day = utc_day(settings.clock());
  // The clock and folder are read here because settings is moved into State below.
  auto fd = open_day(*settings.fs, settings.folder, day);
  if (!fd) return std::unexpected(fd.error());
  auto state = std::make_shared<State>(std::move(settings), *fd, std::move(day));
  std::thread([state] { state->run(); }).detach();
  return std::shared_ptr<FileLayer>(new FileLayer(std::move(state)));
}

FileLayer::FileLayer(std::shared_ptr<State> state) : state_(std::move(state)) {}

FileLayer::~FileLayer() { state_->queue.close(); }

void FileLayer::on_event(const Event& event) {
  if (event.level < Level::Warn) return;
  // The day comes from the settings' clock, not from event.time. A full queue drops the line
  // without telling the caller.
  state_->queue.push(Line{utc_day(state_->settings.clock()), format_line(event, false)});
}

bool FileLayer::wait_idle(std::chrono::milliseconds timeout) {
  return state_->queue.wait_idle(timeout);
}

std::uint64_t FileLayer::dropped() const { return state_->queue.dropped(); }

}  // namespace tovrel::telemetry_stack
