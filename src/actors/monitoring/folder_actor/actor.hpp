#pragma once
// The folder actor: on its own thread, every period it runs the preparing-upload processing,
// and between runs it handles the FolderMessage requests of its channel. It ends only on stop;
// a closed channel leaves it with its ticks.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "actors/channels.hpp"
#include "actors/monitoring/messages.hpp"
#include "platform/app_handle.hpp"
#include "runtime/channel.hpp"

namespace tovrel::actors::monitoring::folder_actor {

struct FolderActorSettings {
  std::chrono::milliseconds period{std::chrono::seconds(15)};
};

// What the loop calls; each defaults to the real one.
struct FolderActorServices {
  std::function<bool(std::stop_token)> wait_for_database;  // false: stop was requested
  std::function<std::expected<void, std::string>()> process_preparing;
  std::function<std::chrono::steady_clock::time_point()> now;
};

class FolderActor {
 public:
  FolderActor(std::shared_ptr<platform::AppHandle> app,
              std::shared_ptr<runtime::Channel<FolderMessage>> inbox,
              FolderActorSettings settings = {}, FolderActorServices services = {});

  // The loop; returns only when `stop` is requested.
  void run(std::stop_token stop);

  std::expected<void, std::string> handle_message(FolderMessage message);
  // Queues one file whose remote folder is known (or that lies at the root); otherwise leaves
  // it to the periodic processing.
  std::expected<void, std::string> resolve_and_enqueue(const EnqueueUpload& request);

 private:
  void on_tick();
  void on_message(FolderMessage message);

  std::shared_ptr<platform::AppHandle> app_;  // kept for the life of the actor
  std::shared_ptr<runtime::Channel<FolderMessage>> inbox_;
  FolderActorSettings settings_;
  FolderActorServices services_;
};

// The extension of an enqueue request's file name: lower-cased text after the last "." of its
// last component; none without one or for a name whose only "." comes first; "" after "name.".
std::optional<std::string> enqueue_extension(std::string_view file_name);

}  // namespace tovrel::actors::monitoring::folder_actor
