#pragma once
// File-system watcher: change events for one folder (and, recursively, everything below it)
// delivered on a channel.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/channel.hpp"

namespace tovrel::platform {

// What happened to a path. The sub-kinds are only meaningful for their own kind; "Any" is the
// unspecified value of each.
enum class FsKind : std::uint8_t { Any, Access, Create, Modify, Remove, Other };
enum class FsAccess : std::uint8_t { Any, Read, Open, Close, Other };
enum class FsAccessMode : std::uint8_t { Any, Execute, Read, Write, Other };
enum class FsCreate : std::uint8_t { Any, File, Folder, Other };
enum class FsModify : std::uint8_t { Any, Data, Metadata, Name, Other };
enum class FsRename : std::uint8_t { Any, To, From, Both, Other };
enum class FsRemove : std::uint8_t { Any, File, Folder, Other };

struct FsEventKind {
  FsKind kind = FsKind::Any;
  FsAccess access = FsAccess::Any;
  FsAccessMode access_mode = FsAccessMode::Any;  // for Open and Close
  FsCreate create = FsCreate::Any;
  FsModify modify = FsModify::Any;
  FsRename rename = FsRename::Any;  // for Modify Name
  FsRemove remove = FsRemove::Any;

  static FsEventKind any() { return {}; }
  static FsEventKind access_of(FsAccess access, FsAccessMode mode = FsAccessMode::Any);
  static FsEventKind creation(FsCreate create);
  static FsEventKind modification(FsModify modify);
  static FsEventKind name_change(FsRename side);
  static FsEventKind removal(FsRemove remove);
  static FsEventKind other();

  // "Create(File)", "Modify(Name(From))", "Access(Close(Write))", "Other", ...
  std::string describe() const;
  friend bool operator==(const FsEventKind&, const FsEventKind&) = default;
};

struct FsEvent {
  FsEventKind kind;
  // Absolute paths, built from the watched path as it was given.
  std::vector<std::string> paths;
  // Events were lost (the kernel queue overflowed): whatever is below paths must be looked at
  // again. The watcher has already restored its own watches when this arrives.
  bool rescan = false;
  // The watched path itself was deleted, moved away or unmounted: nothing more comes from this
  // watcher.
  bool root_gone = false;
  // These folders got no watch (the kernel has no watches left): nothing below them is reported
  // until a later try succeeds; meanwhile the watcher asks for them to be looked at again with
  // rescan events now and then. error: the system's text.
  bool unwatched = false;
  std::string error{};

  // Event { kind: Create(File), paths: ["/a/b.jpg"] }
  std::string describe() const;
  friend bool operator==(const FsEvent&, const FsEvent&) = default;
};

// An event, or an error the watcher met while running.
using FsMessage = std::expected<FsEvent, std::string>;
using FsChannel = runtime::Channel<FsMessage>;

class FsWatcher {
 public:
  // Stops delivery, then closes the channel.
  virtual ~FsWatcher();
  // Watches one path from now on: the path itself and its direct children, or with recursive
  // everything below it. A missing path fails with "No path was found. about [\"<path>\"]".
  virtual std::expected<void, std::string> watch(const std::string& path, bool recursive) = 0;
};

// Makes a watcher that delivers into the channel; the error is the system's text.
using FsWatcherFactory = std::function<std::expected<std::unique_ptr<FsWatcher>, std::string>(
    std::shared_ptr<FsChannel> events)>;

// "No path was found. about [\"/p\"]", the one error text callers must recognise as such.
std::string no_path_found_text(const std::string& path);

}  // namespace tovrel::platform
