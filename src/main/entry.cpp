/*
 * Takes one launch from its raw arguments either to an event loop or to an early end. run_program
 * sets up reporting and logging, then the instance lock and the hand-over attempts decide whether
 * this launch builds anything at all. A launch that goes on builds its context on a large stack
 * and picks a window or a headless shell; both are held through one app handle, which feeds the
 * second-launch listener, the command dispatcher and the setup hook. Objects needed until the
 * process ends sit behind static pointers that are not deleted, because exits go through
 * exit_process and not through unwinding.
 */
#include "main/entry.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "actors/upload/left_open.hpp"
#include "database/connection.hpp"
#include "database/repositories/queue/open_multiparts.hpp"
#include "interface/ipc/dispatcher.hpp"
#include "interface/system/dashboard.hpp"
#include "main/bridge/bridge_mode.hpp"
#include "main/program.hpp"
#include "main/setup.hpp"
#include "main/shell/headless_shell.hpp"
#include "main/shell/window_ipc.hpp"
#include "main/shell/window_shell.hpp"
#include "main/single_instance.hpp"
#include "main/termination.hpp"
#include "main/tray_seam.hpp"
#include "modules/maintenance/bootstrap_hooks.hpp"
#include "observability/client.hpp"
#include "observability/panic.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "shared/env.hpp"
#include "shared/text.hpp"
#include "shared/utils.hpp"
#include "shared/version.hpp"
#include "telemetry/log.hpp"
#include "telemetry_stack/setup.hpp"

namespace tovrel::main {
namespace {

constexpr std::string_view kTarget = "app::main";

[[noreturn]] void default_exit(int status) {
  // _exit skips stdio's own clean-up, so buffered output would be lost without this flush.
  std::fflush(nullptr);
  ::_exit(status);
}

// A start-up failure nobody can recover from: the panic hook logs and reports it, then the
// process ends with 101.
[[noreturn]] void fatal(const std::function<void(int)>& exit_process, std::string message) {
  // __FILE__ and __LINE__ name this place for every fatal start, so the message has to tell the
  // failures apart.
  observability::run_panic_hook(observability::PanicInfo{std::move(message), __FILE__,
                                                         static_cast<std::uint32_t>(__LINE__), 0});
  // Ending the process drops whatever is still queued, so the report is flushed before
  // exit_process is called.
  observability::flush(std::chrono::seconds(2));
  exit_process(kFatalStartStatus);
  // An exit_process that returns, as a test's may, must not let this [[noreturn]] function return:
  // that would be undefined behaviour.
  default_exit(kFatalStartStatus);
}

// The error_code overload turns a deleted or unreadable working folder into an empty string
// instead of an exception. The receiving instance then leaves relative upload paths as they are.
std::string current_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string();
}

// Shared between the waiting caller and the builder thread. It lives in the caller's frame, which
// stays valid because the caller joins the thread before reading the result; `build` is borrowed,
// and `result` is empty until the thread has set it.
struct ContextJob {
  const std::function<std::expected<context::AppContext, std::string>()>* build;
  std::optional<std::expected<context::AppContext, std::string>> result;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  // An exception leaving a thread's start function would terminate the process, so both kinds of
  // throw become an ordinary error in the job.
  try {
    job->result = (*job->build)();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}

// Copies the pixels, so the icon does not depend on the image's lifetime.
platform::Icon to_icon(const context::RgbaImage& image) {
  return {image.width, image.height,
          std::vector<std::uint8_t>(image.pixels.begin(), image.pixels.end())};
}

}  // namespace

void log_reporting_status(const observability::SentryConfig& config,
                          observability::ReportingState state) {
  // Tested before the state, so a DSN of blanks only is logged as disabled and not as invalid.
  if (shared::trim_whitespace(config.dsn).empty()) {
    telemetry::info(
        kTarget, "[Sentry] SENTRY_DSN vazio - integração desabilitada (nenhum ERROR será enviado)");
    return;
  }
  if (state == observability::ReportingState::InvalidDsn) {
    telemetry::warn(kTarget, "[Sentry] SENTRY_DSN inválido - integração desabilitada");
    return;
  }
  // Only whether the variable is set in this process decides the label; its value is not compared
  // with the DSN in use.
  const bool from_env = shared::read_env("SENTRY_DSN").has_value();
  telemetry::debug(kTarget, "[Sentry] inicializado",
                   {{"env", config.environment},
                    {"release", config.release},
                    {"source", from_env ? "runtime env" : "build-time env"}});
}

std::expected<context::AppContext, std::string> build_context_on_large_stack(
    const std::function<std::expected<context::AppContext, std::string>()>& build) {
  ContextJob job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) {
    return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  }
  // The && keeps the thread from being created when the stack size is refused, so the builder
  // never runs on a default-sized stack. The size asked for is 8 * 1024 * 1024 = 8388608 bytes.
  const bool started = pthread_attr_setstacksize(&attr, kContextStackSize) == 0 &&
                       pthread_create(&thread, &attr, build_context_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  // run_program compares this text literally to tell a missing thread from a builder's error; a
  // change here must be made there too.
  if (!started) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  pthread_join(thread, nullptr);
  // The thread function sets the result on its normal path and in both catch blocks, so after the
  // join the optional holds a value.
  return std::move(*job.result);
}

int run_program(int argc, char** argv, EntryOptions options) {
  if (!options.exit_process) options.exit_process = default_exit;

  // The data folder is the user's alone before anything, the log files included, is
  // put into it; a failure is reported by the lock step below.
  if (auto dir = options.lock.data_dir ? options.lock.data_dir() : database::get_app_data_dir()) {
    (void)platform::create_private_dirs(*dir);
  }

  // 1-5. Reporting first: the log stack's report layer forwards to its client.
  const auto config = observability::SentryConfig::from_env();
  const auto reporting = observability::start_reporting(config);
  telemetry_stack::init();
  log_reporting_status(config, reporting);
  observability::configure_panic_handler();
  modules::maintenance::install_bootstrap_hooks();
  database::repositories::queue::set_open_multiparts_hook(actors::upload::abort_left_open_detached);
  telemetry::info(kTarget, fmt::format("{} {}", shared::kAppName, shared::kAppVersion),
                  {{"version", shared::kAppVersion}});

  // 6. One instance: a later launch builds nothing. It first offers its arguments to the
  // running instance, which brings its window forward (the only way back to a closed window
  // where no tray host runs) and takes the files to upload.
  const auto data_dir =
      options.lock.data_dir ? options.lock.data_dir() : database::get_app_data_dir();
  // Kept back instead of printed at once: hand_over prints these lines only when the running
  // instance took the launch.
  std::vector<std::string> refused_lines;
  const LaunchMessage launch =
      launch_message(std::vector<std::string>(argv, argv + argc), current_dir(),
                     [&](const std::string& line) { refused_lines.push_back(line); });
  // Stays empty when there is no data folder or no usable socket path. This launch then opens no
  // listener, but a noted socket can still be tried.
  std::optional<std::filesystem::path> socket;
  if (data_dir) {
    if (auto path = instance_socket_path(*data_dir, platform::app_runtime_dir())) {
      socket = *path;
    } else {
      telemetry::warn(kTarget, "[SingleInstance] sem entrega de argumentos entre instâncias",
                      {{"motivo", path.error()}});
    }
  }
  // Where the running instance said it listens first (its runtime folder may not be this
  // launch's), then where this launch would listen.
  std::vector<std::filesystem::path> sockets;
  if (data_dir) {
    if (auto noted = read_socket_note(*data_dir)) sockets.push_back(std::move(*noted));
  }
  // A note that names this launch's own path gives one entry, so the same socket is not tried
  // twice.
  if (socket && std::ranges::find(sockets, *socket) == sockets.end()) sockets.push_back(*socket);
  // Delivered once the running instance took this launch; else what went furthest.
  const auto hand_over = [&] {
    HandOver handed = HandOver::NoListener;
    for (const auto& path : sockets) {
      const HandOver tried = hand_over_launch(path, launch);
      if (tried == HandOver::OtherUser) {
        telemetry::warn(kTarget,
                        "[SingleInstance] socket de instância de outro usuário; nada entregue",
                        {{"socket", path.string()}});
      }
      // Delivered and NoAnswer replace what came before; another outcome counts only while nothing
      // better than NoListener is known. OtherUser followed by NoListener stays OtherUser, and
      // NoAnswer followed by OtherUser stays NoAnswer.
      if (tried == HandOver::Delivered || tried == HandOver::NoAnswer ||
          handed == HandOver::NoListener) {
        handed = tried;
      }
      // Going on after a delivery could hand the same files over a second time.
      if (tried == HandOver::Delivered) break;
    }
    if (handed == HandOver::Delivered) {
      for (const auto& line : refused_lines) std::fprintf(stderr, "%s\n", line.c_str());
      telemetry::info(kTarget, "[SingleInstance] argumentos entregues à instância em execução");
    }
    return handed;
  };
  auto lock = acquire_instance_lock(options.lock);
  // The exit status follows the hand-over: Delivered and NoAnswer give 0, while an outcome such as
  // NoListener gives 1 if the launch named upload files and 0 if it named none.
  if (lock.state == InstanceLock::State::HeldElsewhere) {
    const auto handed = hand_over();
    int status = 0;
    if (handed == HandOver::NoAnswer) {
      telemetry::info(kTarget, "[SingleInstance] instância em execução não respondeu em 2 s");
    } else if (handed != HandOver::Delivered) {
      // Nothing took them: the user is told which files this launch did not hand over.
      const auto files = program_upload_files(launch.argv);
      if (!files.empty()) {
        std::fprintf(stderr, "[SingleInstance] arquivos não entregues à instância em execução:\n");
        for (const auto& file : files)
          std::fprintf(stderr, "  %s\n", shared::escape_bytes(file).c_str());
        status = 1;
      }
    }
    // This path returns to the caller without the exit clean-up installed further down, so
    // reporting is flushed and stopped here.
    observability::flush(std::chrono::seconds(2));
    observability::stop_client();
    return status;
  }
  // Read before the lock is moved away below. False means the lock could not be evaluated:
  // start-up goes on, but this instance writes no socket note.
  const bool lock_held = lock.state == InstanceLock::State::Acquired;
  // Kept until the process ends (the process never returns from here on).
  static auto* held_lock = new InstanceLock(std::move(lock));
  (void)held_lock;
  // Redirect pages an earlier run left behind go now, or at their time.
  interface::system::sweep_dashboard_pages();
  // From here on exits run the end clean-up first. The signal handling and the shells must receive
  // this wrapped function, so the wrapping comes before them.
  options.exit_process = with_end_cleanup(std::move(options.exit_process));
  end_cleanly_on_signals(options.exit_process);

  // 7. The shell and, first, the single-instance hand-over.
  if (hand_over() == HandOver::Delivered) {
    // Reached with the lock acquired or not evaluable, so an instance can still answer on a socket
    // although the lock did not show it.
    observability::flush(std::chrono::seconds(2));
    options.exit_process(0);
    return 0;
  }

  // 8. The generated context, on a thread with room for it.
  auto built = build_context_on_large_stack(options.build_context);
  if (!built) {
    // A thread that could not start goes through the panic hook; a builder's own error is only
    // printed. Both end with 101.
    if (built.error() == "unable to create thread with 8MiB stack") {
      fatal(options.exit_process, built.error());
    }
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 built.error().c_str());
    options.exit_process(kFatalStartStatus);
    return kFatalStartStatus;
  }
  const auto& app_config = built->config();

  // 9. The window where a display is, else (or when asked) the headless shell with the
  // interface served through the loopback bridge.
  const bridge::EnvReader env = shared::read_env;
  const std::vector<std::string> arguments(argv, argv + argc);
  // Parsed before the shell is chosen, so bad bridge arguments end the launch with status 2 even
  // where a window could open.
  auto bridge_args = bridge::parse_bridge_args(arguments, env);
  if (!bridge_args) {
    std::fprintf(stderr, "%s\n", bridge_args.error().c_str());
    options.exit_process(2);
    return 2;
  }
  // Copied, not moved: `built` still supplies the default icon and is passed to the bridge further
  // down.
  static context::AppContext* app_context = new context::AppContext(*built);
  std::shared_ptr<shell::WindowShell> window;
  // A null `window` after this block is what selects the headless branches, whether no window was
  // wanted or its creation failed.
  if (!bridge::display_missing(env) && !bridge::bridge_forced(env)) {
    shell::WindowShellOptions window_options;
    if (data_dir) window_options.app_data_dir = *data_dir;
    window_options.exit_process = options.exit_process;
    auto created = shell::WindowShell::create(*app_context, std::move(window_options));
    if (created) {
      window = std::move(*created);
    } else {
      telemetry::warn(kTarget, "[Main] - janela indisponível; interface servida pela ponte local",
                      {telemetry::error_field("error", created.error())});
    }
  }

  std::shared_ptr<platform::AppHandle> app;
  static bridge::BridgeMode* bridge_mode = nullptr;
  std::shared_ptr<shell::HeadlessShell> headless;
  if (window) {
    app = window;
  } else {
    // Created before the shell, whose options take its folder picker.
    bridge_mode = new bridge::BridgeMode(*bridge_args);
    shell::HeadlessShellOptions shell_options;
    shell_options.folder_picker = bridge_mode->folder_picker();
    // Drops the options' default entries, so the list holds the configured label or nothing.
    shell_options.windows.clear();
    if (app_config.window.create) shell_options.windows.push_back(app_config.window.label);
    if (data_dir) shell_options.app_data_dir = *data_dir;
    shell_options.default_icon = to_icon(built->default_icon());
    shell_options.exit_process = options.exit_process;
    headless = std::make_shared<shell::HeadlessShell>(std::move(shell_options));
    app = headless;
  }

  static std::unique_ptr<SingleInstanceListener>* listener = nullptr;
  if (socket) {
    // The listener is not destroyed before the process ends, so a strong reference in its callback
    // would keep the shell alive as long.
    std::weak_ptr<platform::AppHandle> weak = app;
    auto listening = SingleInstanceListener::listen(
        *socket,
        [weak](const LaunchMessage& later) {
          if (auto handle = weak.lock()) handle_second_launch(*handle, later, program_upload_files);
        },
        lock_held);
    if (listening) {
      listener = new std::unique_ptr<SingleInstanceListener>(std::move(*listening));
      // Noted only once listening works and only by the lock's holder, since later launches try
      // the noted path first. A failed write is just logged: they still try their own path.
      if (lock_held && data_dir) {
        if (auto noted = write_socket_note(*data_dir, *socket); !noted) {
          telemetry::warn(kTarget, "[SingleInstance] caminho do socket não anotado",
                          {telemetry::error_field("error", noted.error())});
        }
      }
    } else {
      telemetry::warn(kTarget, "[SingleInstance] não foi possível ouvir segundas instâncias",
                      {telemetry::error_field("error", listening.error())});
    }
  }
  (void)listener;
  // Needs the finished app handle, and comes before both branches because the window's IPC and the
  // bridge each take a reference to it.
  static auto* dispatcher =
      new interface::ipc::Dispatcher(interface::ipc::create_invoke_handler(app));
  const auto setup = [&] {
    if (auto ready = setup_app_handlers(app); !ready) {
      fatal(options.exit_process, "setup hook: " + ready.error());
    }
  };

  if (window) {
    static auto* ipc = new shell::WindowIpc(window, *dispatcher);
    (void)ipc;
    telemetry::info(kTarget, "[Main] - janela principal criada");
    window->run([&] {
      setup();
      // After the tray, whose icon the entry names.
      if (data_dir) register_program_desktop_entry(*data_dir);
    });
  } else {
    // Must succeed before the address is printed, or the user would be given one that nothing
    // serves.
    if (auto serving = bridge_mode->start(headless, *built, *dispatcher,
                                          data_dir.value_or(std::filesystem::path()));
        !serving) {
      fatal(options.exit_process, "bridge: " + serving.error());
    }
    bridge_mode->print_address(std::cout);
    telemetry::info(kTarget, "[Main] - shell sem janela iniciado");
    headless->run(setup);
  }
  // The event loop has ended; leaving through exit_process runs the end clean-up, which a plain
  // return would skip.
  options.exit_process(0);
  return 0;
}

}  // namespace tovrel::main
