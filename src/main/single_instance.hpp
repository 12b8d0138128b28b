#pragma once
// The second-launch hand-over: a running instance listens on an abstract Unix socket named
// from its data folder; a later launch (one that met the instance's lock, or could not evaluate
// it) hands its argument list and working folder over and ends. Only a peer of the same user
// is heard.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tovrel::main {

// The socket's abstract name (without the leading NUL), short whatever the folder's length.
std::string instance_socket_name(const std::filesystem::path& data_dir);

struct LaunchMessage {
  std::vector<std::string> argv;  // the program path first
  std::string cwd;
  friend bool operator==(const LaunchMessage&, const LaunchMessage&) = default;
};

using SecondLaunchHandler = std::function<void(const LaunchMessage& launch)>;

inline constexpr std::chrono::milliseconds kHandOverTimeout{5'000};
// A launch that met the running instance's lock waits this long for it to take the launch.
inline constexpr std::chrono::milliseconds kHeldLockHandOverTimeout{2'000};

class SingleInstanceListener {
 public:
  // Binds the name and hears later launches on a thread of its own; the handler runs there.
  static std::expected<std::unique_ptr<SingleInstanceListener>, std::string> listen(
      const std::string& name, SecondLaunchHandler handler);
  ~SingleInstanceListener();
  SingleInstanceListener(const SingleInstanceListener&) = delete;
  SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;

 private:
  SingleInstanceListener(int fd, int wake_read, int wake_write, SecondLaunchHandler handler);
  void serve();
  void serve_one(int client);

  int fd_;
  int wake_read_;
  int wake_write_;
  SecondLaunchHandler handler_;
  std::thread thread_;
};

// Hands the launch to the instance listening on the name. True once that instance took it;
// false when none listens (or it did not answer in time).
bool hand_over_launch(const std::string& name, const LaunchMessage& launch,
                      std::chrono::milliseconds timeout = kHandOverTimeout);

}  // namespace tovrel::main
