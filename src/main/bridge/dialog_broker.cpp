/*
 * Lets a thread that opens a dialog sleep until another thread supplies the answer. wait() files a
 * request under a rising id and blocks on one condition variable; answer() or script() checks a
 * value, stores it under that id and wakes the waiters, and the waiter removes both entries
 * itself. One mutex guards all of this state, and close() releases the waiters empty-handed.
 */
#include "main/bridge/dialog_broker.hpp"

#include <fmt/format.h>

#include "interface/ipc/dispatcher.hpp"

namespace tovrel::main::bridge {
namespace {

// Both ways in, answer() and script(), pass through here, so ask() and pick_folder() can convert a
// value without a type error.
std::expected<void, std::string> check_answer(DialogKind kind, const nlohmann::json& value) {
  switch (kind) {
    case DialogKind::Ask:
      if (value.is_boolean()) return {};
      return std::unexpected(std::string("the answer to an `ask` dialog must be a boolean"));
    case DialogKind::Open: {
      if (value.is_null() || value.is_string()) return {};
      // Starts false for a non-array, so an object whose values are all strings is still refused;
      // an empty list passes.
      bool paths = value.is_array();
      for (const auto& item : value) paths = paths && item.is_string();
      if (paths) return {};
      return std::unexpected(
          std::string("the answer to an `open` dialog must be null, a path or a list of paths"));
    }
    case DialogKind::Folder:
      if (value.is_null() || value.is_string()) return {};
      return std::unexpected(std::string("the answer to a `folder` dialog must be null or a path"));
  }
  return std::unexpected(std::string("unknown dialog"));
}

}  // namespace

std::string_view dialog_kind_name(DialogKind kind) {
  switch (kind) {
    case DialogKind::Ask: return "ask";
    case DialogKind::Open: return "open";
    case DialogKind::Folder: return "folder";
  }
  return "ask";
}

// Matches exactly, so "Ask" gives none.
std::optional<DialogKind> dialog_kind_from_name(std::string_view name) {
  for (auto kind : {DialogKind::Ask, DialogKind::Open, DialogKind::Folder}) {
    if (dialog_kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

nlohmann::ordered_json DialogRequest::to_json() const {
  nlohmann::ordered_json out{{"id", id}, {"kind", dialog_kind_name(kind)}, {"details", details}};
  if (!tab.empty()) out["tab"] = tab;
  return out;
}

DialogBroker::DialogBroker(Mode mode, std::function<void(const DialogRequest&)> show)
    : mode_(mode), show_(std::move(show)) {}

bool DialogBroker::ask(const shell::AskDialog& dialog) {
  const auto answer = wait(DialogKind::Ask, dialog.to_json());
  // A closed broker counts as a no.
  return answer && answer->get<bool>();
}

nlohmann::json DialogBroker::open(const shell::OpenDialog& dialog) {
  return wait(DialogKind::Open, dialog.to_json()).value_or(nullptr);
}

platform::FolderPick DialogBroker::pick_folder(const std::string& title) {
  const auto answer = wait(DialogKind::Folder, {{"title", title}});
  if (!answer) return platform::FolderPick::lost();
  // Null is tested first because get_ref throws on a value that is not a string. An empty path
  // counts as cancelled.
  if (answer->is_null() || answer->get_ref<const std::string&>().empty()) {
    return platform::FolderPick::cancelled();
  }
  return platform::FolderPick::picked(answer->get<std::string>());
}

std::optional<nlohmann::json> DialogBroker::wait(DialogKind kind, nlohmann::ordered_json details) {
  std::unique_lock lock(mutex_);
  if (closed_) return std::nullopt;
  DialogRequest request{next_id_++, kind, std::move(details),
                        std::string(interface::ipc::current_caller())};
  shown_.push_back(request);
  if (mode_ == Mode::Scripted) {
    // An answer queued beforehand is used up at once, so this dialog never enters waiting_ or
    // pending().
    auto& queue = scripted_[kind];
    if (!queue.empty()) {
      auto value = std::move(queue.front());
      queue.pop_front();
      return value;
    }
  }
  const auto id = request.id;
  // Registered before show_ runs, so an answer that arrives during that call finds its id. The
  // lock is released for the call because answer() takes the same mutex.
  waiting_.emplace(id, request);
  if (mode_ == Mode::Page && show_) {
    lock.unlock();
    show_(request);
    lock.lock();
  }
  answered_.wait(lock, [&] { return closed_ || answers_.contains(id); });
  waiting_.erase(id);
  const auto it = answers_.find(id);
  // Looks for the answer rather than at closed_, so one stored just before close() is still
  // delivered.
  if (it == answers_.end()) return std::nullopt;
  auto value = std::move(it->second);
  answers_.erase(it);
  return value;
}

std::expected<void, std::string> DialogBroker::answer(std::uint64_t id,
                                                      const nlohmann::json& value) {
  std::lock_guard lock(mutex_);
  const auto it = waiting_.find(id);
  // An answered id stays in waiting_ until its thread wakes; the second test refuses another
  // answer in that gap.
  if (it == waiting_.end() || answers_.contains(id)) {
    return std::unexpected(fmt::format("no dialog {} is waiting for an answer", id));
  }
  // A refused value leaves the dialog waiting, so it can be answered again.
  if (auto ok = check_answer(it->second.kind, value); !ok) return ok;
  answers_.emplace(id, value);
  answered_.notify_all();
  return {};
}

std::expected<void, std::string> DialogBroker::script(DialogKind kind,
                                                      const nlohmann::json& value) {
  if (auto ok = check_answer(kind, value); !ok) return ok;
  std::lock_guard lock(mutex_);
  // The map runs in id order: if 4 is answered but not yet collected and 6 of the same kind waits,
  // 6 gets the value.
  for (const auto& [id, request] : waiting_) {
    if (request.kind == kind && !answers_.contains(id)) {
      answers_.emplace(id, value);
      answered_.notify_all();
      return {};
    }
  }
  scripted_[kind].push_back(value);
  return {};
}

std::vector<DialogRequest> DialogBroker::pending() const {
  std::lock_guard lock(mutex_);
  std::vector<DialogRequest> out;
  for (const auto& [id, request] : waiting_) {
    if (!answers_.contains(id)) out.push_back(request);
  }
  return out;
}

std::vector<DialogRequest> DialogBroker::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void DialogBroker::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  answered_.notify_all();
}

}  // namespace tovrel::main::bridge
