#pragma once
// Hands addresses and folders to the desktop: web and mail links and folders through GIO's
// default handler, a file shown selected in the file manager over D-Bus (FileManager1), never
// through a shell or a command line. Only http, https and mailto URLs and existing folders are
// opened; a text beginning with "-" never is. Plus one that launches nothing. One process-wide
// slot names the opener in use.
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::platform {

class Opener {
 public:
  virtual ~Opener();

  // An http, https or mailto URL (launched in its serialised form) or an existing folder.
  std::expected<void, std::string> open(std::string_view target);
  // An existing folder only.
  std::expected<void, std::string> open_directory(std::string_view path);
  // An existing regular file (a page written for the browser), as its file URI.
  std::expected<void, std::string> open_page(std::string_view path);
  // Shows an existing file or folder selected in its folder; where no file manager takes the
  // request, its parent folder is opened instead.
  std::expected<void, std::string> reveal(std::string_view path);

 protected:
  // Launches the default handler of a URI that passed the checks above.
  virtual std::expected<void, std::string> launch_uri(const std::string& uri) = 0;
  // Asks the file manager to show the item at a file URI.
  virtual std::expected<void, std::string> show_item(const std::string& file_uri) = 0;

 private:
  // Launches an existing folder's file URI; `refusal` for anything else.
  std::expected<void, std::string> launch_folder(std::string_view path, std::string_view refusal);
};

// GIO's default handlers and the session bus's org.freedesktop.FileManager1.
std::shared_ptr<Opener> make_desktop_opener();
// The desktop opener's request to the file manager: ShowItems([file_uri], "") on the session bus.
std::expected<void, std::string> show_in_file_manager(const std::string& file_uri);

// Launches nothing and keeps what it was asked to launch: the opener of the bridge's test mode,
// whose harness reads the lists.
class NullOpener : public Opener {
 public:
  std::vector<std::string> launched() const;  // URIs handed to the default handler
  std::vector<std::string> shown() const;     // file URIs the file manager was asked to show
  void clear();

 protected:
  std::expected<void, std::string> launch_uri(const std::string& uri) override;
  std::expected<void, std::string> show_item(const std::string& file_uri) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> launched_, shown_;
};

// The opener in use by the process (the desktop one unless something installed another).
std::shared_ptr<Opener> opener();
// Puts `opener` in the slot (the desktop one again when null); answers the previous one.
std::shared_ptr<Opener> set_opener(std::shared_ptr<Opener> opener);

}  // namespace tovrel::platform
