#include "platform/fs_watcher.hpp"

#include <string_view>
#include <utility>

#include "shared/text.hpp"

namespace tovrel::platform {
namespace {

std::string_view access_name(FsAccess a) {
  switch (a) {
    case FsAccess::Any: return "Any";
    case FsAccess::Read: return "Read";
    case FsAccess::Open: return "Open";
    case FsAccess::Close: return "Close";
    case FsAccess::Other: return "Other";
  }
  return "Any";
}

std::string_view mode_name(FsAccessMode m) {
  switch (m) {
    case FsAccessMode::Any: return "Any";
    case FsAccessMode::Execute: return "Execute";
    case FsAccessMode::Read: return "Read";
    case FsAccessMode::Write: return "Write";
    case FsAccessMode::Other: return "Other";
  }
  return "Any";
}

std::string_view create_name(FsCreate c) {
  switch (c) {
    case FsCreate::Any: return "Any";
    case FsCreate::File: return "File";
    case FsCreate::Folder: return "Folder";
    case FsCreate::Other: return "Other";
  }
  return "Any";
}

std::string_view modify_name(FsModify m) {
  switch (m) {
    case FsModify::Any: return "Any";
    case FsModify::Data: return "Data";
    case FsModify::Metadata: return "Metadata";
    case FsModify::Name: return "Name";
    case FsModify::Other: return "Other";
  }
  return "Any";
}

std::string_view rename_name(FsRename r) {
  switch (r) {
    case FsRename::Any: return "Any";
    case FsRename::To: return "To";
    case FsRename::From: return "From";
    case FsRename::Both: return "Both";
    case FsRename::Other: return "Other";
  }
  return "Any";
}

std::string_view remove_name(FsRemove r) {
  switch (r) {
    case FsRemove::Any: return "Any";
    case FsRemove::File: return "File";
    case FsRemove::Folder: return "Folder";
    case FsRemove::Other: return "Other";
  }
  return "Any";
}

// A path in double quotes, `"` and `\` escaped, bytes that are not UTF-8 replaced.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char c : shared::lossy_utf8(text)) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

FsEventKind FsEventKind::access_of(FsAccess access, FsAccessMode mode) {
  FsEventKind k;
  k.kind = FsKind::Access;
  k.access = access;
  k.access_mode = mode;
  return k;
}

FsEventKind FsEventKind::creation(FsCreate create) {
  FsEventKind k;
  k.kind = FsKind::Create;
  k.create = create;
  return k;
}

FsEventKind FsEventKind::modification(FsModify modify) {
  FsEventKind k;
  k.kind = FsKind::Modify;
  k.modify = modify;
  return k;
}

FsEventKind FsEventKind::name_change(FsRename side) {
  FsEventKind k = modification(FsModify::Name);
  k.rename = side;
  return k;
}

FsEventKind FsEventKind::removal(FsRemove remove) {
  FsEventKind k;
  k.kind = FsKind::Remove;
  k.remove = remove;
  return k;
}

FsEventKind FsEventKind::other() {
  FsEventKind k;
  k.kind = FsKind::Other;
  return k;
}

std::string FsEventKind::describe() const {
  auto wrap = [](std::string_view outer, std::string_view inner) {
    return std::string(outer) + "(" + std::string(inner) + ")";
  };
  switch (kind) {
    case FsKind::Any: return "Any";
    case FsKind::Other: return "Other";
    case FsKind::Access:
      if (access == FsAccess::Open || access == FsAccess::Close) {
        return wrap("Access", wrap(access_name(access), mode_name(access_mode)));
      }
      return wrap("Access", access_name(access));
    case FsKind::Create: return wrap("Create", create_name(create));
    case FsKind::Modify:
      if (modify == FsModify::Name) return wrap("Modify", wrap("Name", rename_name(rename)));
      return wrap("Modify", modify_name(modify));
    case FsKind::Remove: return wrap("Remove", remove_name(remove));
  }
  return "Any";
}

std::string FsEvent::describe() const {
  std::string out = "Event { kind: " + kind.describe() + ", paths: [";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_text(paths[i]);
  }
  out += "]";
  if (rescan) out += ", rescan: true";
  if (root_gone) out += ", root_gone: true";
  out += " }";
  return out;
}

FsWatcher::~FsWatcher() = default;

std::string no_path_found_text(const std::string& path) {
  return "No path was found. about [" + quoted_text(path) + "]";
}

struct FakeFsWatchers::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::optional<std::string> create_failure;
  std::optional<std::string> watch_failure;
  std::vector<std::shared_ptr<FsChannel>> channels;  // null once that fake is dropped
  std::size_t created = 0;
  std::vector<Watch> watches;
};

class FakeFsWatchers::Fake : public FsWatcher {
 public:
  Fake(std::shared_ptr<State> state, std::size_t index) : state_(std::move(state)), index_(index) {}
  ~Fake() override {
    std::shared_ptr<FsChannel> channel;
    {
      std::lock_guard lock(state_->mutex);
      channel = std::move(state_->channels[index_]);
    }
    if (channel) channel->close();
  }

  std::expected<void, std::string> watch(const std::string& path, bool recursive) override {
    std::lock_guard lock(state_->mutex);
    state_->watches.push_back({path, recursive});
    if (auto failure = std::exchange(state_->watch_failure, std::nullopt)) {
      return std::unexpected(std::move(*failure));
    }
    return {};
  }

 private:
  std::shared_ptr<State> state_;
  std::size_t index_;
};

FakeFsWatchers::FakeFsWatchers() : state_(std::make_shared<State>()) {}

FsWatcherFactory FakeFsWatchers::factory() {
  return [state = state_](std::shared_ptr<FsChannel> events)
             -> std::expected<std::unique_ptr<FsWatcher>, std::string> {
    std::size_t index = 0;
    {
      std::lock_guard lock(state->mutex);
      ++state->created;
      if (auto failure = std::exchange(state->create_failure, std::nullopt)) {
        state->channels.push_back(nullptr);
        state->changed.notify_all();
        return std::unexpected(std::move(*failure));
      }
      index = state->channels.size();
      state->channels.push_back(std::move(events));
    }
    state->changed.notify_all();
    return std::make_unique<Fake>(state, index);
  };
}

void FakeFsWatchers::fail_next_create(std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->create_failure = std::move(error);
}

void FakeFsWatchers::fail_next_watch(std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->watch_failure = std::move(error);
}

std::size_t FakeFsWatchers::created() const {
  std::lock_guard lock(state_->mutex);
  return state_->created;
}

std::vector<FakeFsWatchers::Watch> FakeFsWatchers::watches() const {
  std::lock_guard lock(state_->mutex);
  return state_->watches;
}

bool FakeFsWatchers::alive(std::size_t n) const {
  std::lock_guard lock(state_->mutex);
  return n < state_->channels.size() && state_->channels[n] != nullptr;
}

bool FakeFsWatchers::send(std::size_t n, FsMessage message) {
  std::shared_ptr<FsChannel> channel;
  {
    std::lock_guard lock(state_->mutex);
    if (n >= state_->channels.size()) return false;
    channel = state_->channels[n];
  }
  return channel && channel->send(std::move(message));
}

bool FakeFsWatchers::wait_for_created(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->created >= count; });
}

}  // namespace tovrel::platform
