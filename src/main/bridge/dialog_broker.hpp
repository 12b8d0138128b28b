#pragma once
// The dialogs of a shell without a display. Each dialog waits, without a limit, for an answer
// from outside: in a browser, the page shows it (a confirmation or a path typed in a prompt)
// and posts the answer back; in test mode, the test scripts the answers. Answers are checked
// against the dialog's kind, so a yes/no never becomes a path. A dialog names the page whose
// call opened it, so that only that page shows it.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/shell/plugins.hpp"
#include "platform/app_handle.hpp"

namespace tovrel::main::bridge {

enum class DialogKind { Ask, Open, Folder };

// "ask", "open", "folder"
std::string_view dialog_kind_name(DialogKind kind);
std::optional<DialogKind> dialog_kind_from_name(std::string_view name);

struct DialogRequest {
  std::uint64_t id = 0;
  DialogKind kind = DialogKind::Ask;
  nlohmann::ordered_json details;  // what the dialog shows (message, title, options)
  // The page whose call opened it (the caller of the call), empty when not known.
  std::string tab;
  // {"id", "kind", "details"}, and "tab" when known
  nlohmann::ordered_json to_json() const;
};

class DialogBroker : public shell::Dialogs {
 public:
  enum class Mode {
    Page,      // every dialog is shown to the pages, which answer it
    Scripted,  // answers come from script(), oldest dialog first
  };
  // `show` hands a new dialog to the pages (Page mode only); it may run on any thread.
  explicit DialogBroker(Mode mode, std::function<void(const DialogRequest&)> show = {});

  bool ask(const shell::AskDialog& dialog) override;
  nlohmann::json open(const shell::OpenDialog& dialog) override;
  // The headless shell's folder picker: a path, cancelled (null) or lost (closed).
  platform::FolderPick pick_folder(const std::string& title);

  // A page's answer to a dialog it was shown. Refused for an unknown or settled id and for an
  // answer of the wrong type (ask: a boolean; open: null, a path or a list of paths; folder:
  // null or a path).
  std::expected<void, std::string> answer(std::uint64_t id, const nlohmann::json& value);
  // Test mode: the answer to the oldest waiting dialog of the kind, or to the next one to come.
  std::expected<void, std::string> script(DialogKind kind, const nlohmann::json& value);

  // Dialogs waiting for an answer, oldest first.
  std::vector<DialogRequest> pending() const;
  // Every dialog shown so far, oldest first.
  std::vector<DialogRequest> shown() const;
  Mode mode() const { return mode_; }

  // Every waiting dialog (and every later one) ends without an answer.
  void close();

 private:
  // Waits for the dialog's answer; none when closed.
  std::optional<nlohmann::json> wait(DialogKind kind, nlohmann::ordered_json details);

  Mode mode_;
  std::function<void(const DialogRequest&)> show_;
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, DialogRequest> waiting_;
  std::map<std::uint64_t, nlohmann::json> answers_;
  std::map<DialogKind, std::deque<nlohmann::json>> scripted_;
  std::vector<DialogRequest> shown_;
};

}  // namespace tovrel::main::bridge
