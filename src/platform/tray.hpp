#pragma once
// The tray icon as the tray logic sees it: an icon with a menu model, a tooltip, a handler for a
// chosen entry and one for the icon's own events. Every call is made on the shell's main
// thread. Implementations: the desktop's status-notifier icon (platform/desktop), a null one for
// a shell without a display.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_handle.hpp"

namespace tovrel::platform {

struct TrayMenuItem {
  enum class Kind { action, separator };
  Kind kind = Kind::action;
  std::string id;    // empty for a separator
  std::string text;  // empty for a separator
  bool enabled = true;

  static TrayMenuItem action(std::string id, std::string text, bool enabled = true) {
    return {Kind::action, std::move(id), std::move(text), enabled};
  }
  static TrayMenuItem separator() { return {Kind::separator, {}, {}, false}; }
  bool operator==(const TrayMenuItem&) const = default;
};
using TrayMenuModel = std::vector<TrayMenuItem>;

enum class TrayIconEventKind { click, double_click, enter, move, leave, menu_shown };
enum class TrayMouseButton { left, right, middle };
enum class TrayButtonState { up, down };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::click;
  TrayMouseButton button = TrayMouseButton::left;  // clicks only
  TrayButtonState state = TrayButtonState::up;     // clicks only
  bool operator==(const TrayIconEvent&) const = default;
};

using TrayMenuHandler = std::function<void(const std::string& id)>;
using TrayIconHandler = std::function<void(const TrayIconEvent& event)>;

struct TrayIconSetup {
  Icon icon;
  TrayMenuModel menu;
  std::string tooltip;
  bool menu_on_left_click = false;
  TrayMenuHandler on_menu;
  TrayIconHandler on_icon;
};

class TrayBackend {
 public:
  virtual ~TrayBackend();
  // Shows the icon; a second call replaces the first icon.
  virtual std::expected<void, std::string> create(TrayIconSetup setup) = 0;
  virtual std::expected<void, std::string> set_menu(const TrayMenuModel& menu) = 0;
  virtual std::expected<void, std::string> set_tooltip(const std::string& text) = 0;
};

// Accepts everything and shows nothing: the tray of a shell without a display.
class NullTrayBackend : public TrayBackend {
 public:
  std::expected<void, std::string> create(TrayIconSetup setup) override;
  std::expected<void, std::string> set_menu(const TrayMenuModel& menu) override;
  std::expected<void, std::string> set_tooltip(const std::string& text) override;
};

}  // namespace tovrel::platform
