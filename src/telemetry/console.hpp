#pragma once
// The shared log line ("<UTC time> <LEVEL> <target>: <file>:<line>: <message> k=v ...") and the
// console layer that writes it to standard output on the logging thread.
#include <functional>
#include <string>
#include <string_view>

#include "telemetry/log.hpp"

namespace tovrel::telemetry {

// One line, ending in "\n"; ANSI colours when `ansi`.
std::string format_line(const Event& event, bool ansi);

// Writes all of `text` to the descriptor (retrying short writes); errors are ignored.
void write_fully(int fd, std::string_view text);

// Colours are on unless NO_COLOR holds a non-empty value.
bool colours_wanted(const char* no_color_value);

class ConsoleLayer : public Layer {
 public:
  using Sink = std::function<void(std::string_view)>;
  // Default sink: standard output, unbuffered.
  explicit ConsoleLayer(bool ansi, Sink sink = {});
  void on_event(const Event& event) override;

 private:
  bool ansi_;
  Sink sink_;
};

}  // namespace tovrel::telemetry
