#pragma once
// Drives command rows through the real dispatcher: asynchronous rows either run on the calling
// thread (call) or on the shared pool (call_on_pool), and the reply comes back as parsed JSON.
// answered / ok / failed are call with the test's expectation on the outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "interface/ipc/dispatcher.hpp"
#include "platform/app_handle.hpp"
#include "support/platform/recording_app_handle.hpp"

namespace tovrel::test {

struct IpcReply {
  bool ok = false;
  nlohmann::json value;  // the reply's JSON, parsed
  std::string text;      // as the transport got it
};

class IpcHarness {
 public:
  explicit IpcHarness(interface::ipc::CommandTable table,
                      std::shared_ptr<platform::RecordingAppHandle> app =
                          std::make_shared<platform::RecordingAppHandle>())
      : app_(std::move(app)), inline_(std::move(table), app_, options(/*on_pool=*/false)) {}

  // Runs the call to its end on this thread; none when the name is unknown or nothing
  // answered.
  std::optional<IpcReply> call(std::string_view command,
                               nlohmann::json args = nlohmann::json::object()) {
    std::optional<IpcReply> out;
    const bool known = inline_.dispatch(
        command, std::move(args), [&](interface::ipc::Reply r) { out = to_reply(std::move(r)); });
    if (!known) return std::nullopt;
    return out;
  }

  // A call that must answer (a failure of the test otherwise).
  IpcReply answered(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
    auto reply = call(command, std::move(args));
    EXPECT_TRUE(reply.has_value()) << command << " answered nothing";
    return reply.value_or(IpcReply{});
  }
  // The answer of a call that must succeed.
  nlohmann::json ok(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
    auto reply = answered(command, std::move(args));
    EXPECT_TRUE(reply.ok) << command << ": " << reply.text;
    return reply.value;
  }
  // The answer of a call that must fail.
  nlohmann::json failed(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
    auto reply = answered(command, std::move(args));
    EXPECT_FALSE(reply.ok) << command << ": " << reply.text;
    return reply.value;
  }

  // The same on the shared pool, waiting up to `limit` for the reply.
  std::optional<IpcReply> call_on_pool(std::string_view command,
                                       nlohmann::json args = nlohmann::json::object(),
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto slot = std::make_shared<Slot>();
    interface::ipc::Dispatcher pooled(table_copy(), app_, options(/*on_pool=*/true));
    const bool known = pooled.dispatch(command, std::move(args), [slot](interface::ipc::Reply r) {
      std::lock_guard lock(slot->mutex);
      slot->reply = to_reply(std::move(r));
      slot->cv.notify_all();
    });
    if (!known) return std::nullopt;
    std::unique_lock lock(slot->mutex);
    slot->cv.wait_for(lock, limit, [&] { return slot->reply.has_value(); });
    return slot->reply;
  }

  // How often the handler of `command` started (its arguments were read).
  std::size_t handler_starts(std::string_view command) const {
    std::lock_guard lock(starts_->mutex);
    const auto it = starts_->counts.find(std::string(command));
    return it == starts_->counts.end() ? 0 : it->second;
  }

  platform::RecordingAppHandle& app() { return *app_; }
  const interface::ipc::Dispatcher& dispatcher() const { return inline_; }

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<IpcReply> reply;
  };
  struct Starts {
    mutable std::mutex mutex;
    std::map<std::string, std::size_t> counts;
  };

  static IpcReply to_reply(interface::ipc::Reply r) {
    IpcReply out;
    out.ok = r.ok;
    out.text = r.json;
    out.value = nlohmann::json::parse(r.json, nullptr, /*allow_exceptions=*/false);
    return out;
  }

  interface::ipc::DispatcherOptions options(bool on_pool) {
    interface::ipc::DispatcherOptions o;
    if (!on_pool) o.spawn = [](std::string, std::function<void()> task) { task(); };
    o.on_handler_start = [starts = starts_](std::string_view command) {
      std::lock_guard lock(starts->mutex);
      ++starts->counts[std::string(command)];
    };
    return o;
  }

  // The rows are shared by both dispatchers through the first one's table.
  interface::ipc::CommandTable table_copy() const {
    return inline_.table();
  }

  std::shared_ptr<platform::RecordingAppHandle> app_;
  std::shared_ptr<Starts> starts_ = std::make_shared<Starts>();
  interface::ipc::Dispatcher inline_;
};

}  // namespace tovrel::test
