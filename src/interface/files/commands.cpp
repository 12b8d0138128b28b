// The IPC rows of this command area (see interface/ipc/command_table.hpp for how to add one):
// files and folders, and the files handed in from outside (command line, upload links).
#include <cstdint>
#include <string>

#include "interface/files/files.hpp"
#include "interface/ipc/commands.hpp"
#include "interface/system/file_ops.hpp"
#include "modules/system/deep_link.hpp"
#include "platform/command_line.hpp"

namespace tovrel::interface {

void register_file_commands(ipc::CommandTable& table) {
  using ipc::RunMode;
  table.add("read_file_chunk", RunMode::Async, {"path", "start", "length"},
            [](std::string path, std::uint64_t start, std::uint64_t length) {
              return files::read_file_chunk(path, start, length);
            });
  table.add("list_files_in_folder", RunMode::Async, {"path", "recursive"},
            [](std::string path, bool recursive) {
              return files::list_files_in_folder(path, recursive);
            });
  table.add("read_file_metadata", RunMode::Async, {"path"},
            [](std::string path) { return system::read_file_metadata(path); });
  table.add("open_logs_folder", RunMode::Sync, [] { return files::open_logs_folder(); });
  table.add("open_file_location", RunMode::Async, {"path"},
            [](std::string path) { return files::open_file_location(path); });

  table.add("get_cli_args", RunMode::Sync,
            [] { return modules::system::extract_upload_files(platform::command_line()); });
  table.add("handle_deep_link", RunMode::Sync, {"url"},
            [](std::string url) { return modules::system::handle_deep_link(url); });
}

}  // namespace tovrel::interface
