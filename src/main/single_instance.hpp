#pragma once
// The second-launch hand-over: a running instance listens on a path socket in a folder only its
// user may enter; a later launch (one that met the instance's lock, or could not evaluate it)
// hands its argument list and working folder over and ends. Both ends check the other's uid, so
// no other local user can stand in for the program or hear what it was asked to open.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/local_filesystem.hpp"
#include "telemetry/refusal_tally.hpp"

namespace tovrel::main {

// "si-<first 32 hex digits of sha256(data folder)>.sock".
std::string instance_socket_file_name(const std::filesystem::path& data_dir);

// The socket's path: in <runtime>/tovrel-uploader when that folder is (or can be made) this user's
// alone (not a link, owned by this user, mode 0700), else in <data folder>/run checked the same
// way. The reason when neither folder is fit, or when the path would not fit in a socket address.
std::expected<std::filesystem::path, std::string> instance_socket_path(
    const std::filesystem::path& data_dir, const std::filesystem::path& runtime_dir);

// Beside the instance lock in the data folder: the path the running instance listens at, so a
// later launch with another runtime folder (none, or another one) still finds it.
inline constexpr std::string_view kInstanceSocketNote = "tovrel-uploader.instance.socket";
std::expected<void, std::string> write_socket_note(
    const std::filesystem::path& data_dir, const std::filesystem::path& socket,
    const platform::FileSystem& fs = platform::real_filesystem());
// None when absent, unreadable or not an absolute path.
std::optional<std::filesystem::path> read_socket_note(
    const std::filesystem::path& data_dir,
    const platform::FileSystem& fs = platform::real_filesystem());

struct LaunchMessage {
  std::vector<std::string> argv;  // the program path first
  std::string cwd;
  // Arguments left out because they were not UTF-8.
  std::uint64_t refused = 0;
  friend bool operator==(const LaunchMessage&, const LaunchMessage&) = default;
};

// The launch as handed over: arguments that are not UTF-8 are left out (each told on standard
// error as "Argumento inválido (não é UTF-8): <escaped>") and counted; the program path is kept.
LaunchMessage launch_message(const std::vector<std::string>& argv, std::string cwd,
                             const std::function<void(const std::string& line)>& tell);

using SecondLaunchHandler = std::function<void(const LaunchMessage& launch)>;

// Connect, send and answer share this limit.
inline constexpr std::chrono::milliseconds kHandOverTimeout{2'000};

// Connections refused for their uid: the first of each uid is logged, the rest counted, and no
// more than one line a minute is written whatever the flood.
using RefusedPeerLog = telemetry::RefusalTally<uid_t>;

class SingleInstanceListener {
 public:
  // Binds the path and hears later launches on a thread of its own; the handler runs there. A
  // socket file left at the path is replaced only when `replace_stale` (the caller holds the
  // instance lock, so no live instance of this user owns it).
  static std::expected<std::unique_ptr<SingleInstanceListener>, std::string> listen(
      const std::filesystem::path& path, SecondLaunchHandler handler, bool replace_stale,
      const platform::FileSystem& fs = platform::real_filesystem());
  ~SingleInstanceListener();
  SingleInstanceListener(const SingleInstanceListener&) = delete;
  SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;

 private:
  SingleInstanceListener(const platform::FileSystem& fs, std::filesystem::path path, ino_t inode,
                         int fd, int wake_read, int wake_write, SecondLaunchHandler handler);
  void serve();
  void serve_one(int client);

  const platform::FileSystem& fs_;
  std::filesystem::path path_;
  ino_t inode_;  // of the socket file this listener bound
  int fd_;
  int wake_read_;
  int wake_write_;
  SecondLaunchHandler handler_;
  RefusedPeerLog refused_;
  std::thread thread_;
};

enum class HandOver {
  Delivered,   // the running instance took the launch
  NoListener,  // nothing listens at the path (or only a socket file is left)
  OtherUser,   // the listener belongs to another user: nothing was sent
  NoAnswer,    // it did not connect, take the launch or answer within the limit
};

// Hands the launch to this user's instance listening at `path`, all within `timeout`.
HandOver hand_over_launch(const std::filesystem::path& path, const LaunchMessage& launch,
                          std::chrono::milliseconds timeout = kHandOverTimeout);

}  // namespace tovrel::main
