/*
 * Turns an event into one finished line of text and hands it to a sink. The layer formats first,
 * then passes the whole line on in a single call, to the injected sink if there is one and
 * otherwise to standard output under a process-wide mutex. Message and field values are escaped on
 * the way in, so the newline added at the end is the one that closes the record.
 */
#include "telemetry/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "shared/text.hpp"
#include "shared/time.hpp"

namespace tovrel::telemetry {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// Paths from the project root rather than the build machine's absolute path.
std::string_view short_file(std::string_view file) {
  std::size_t cut = std::string_view::npos;
  // The rightmost of the three roots wins, so a checkout that itself lies under a src directory is
  // still cut correctly: "/home/src/app/src/shared/a.cpp" gives "src/shared/a.cpp". A path without
  // any of them is kept whole.
  for (std::string_view root : {"/src/", "/tests/", "/bench/"}) {
    const auto at = file.rfind(root);
    if (at != std::string_view::npos && (cut == std::string_view::npos || at > cut)) cut = at;
  }
  return cut == std::string_view::npos ? file : file.substr(cut + 1);
}

void append_styled(std::string& out, bool ansi, std::string_view style, std::string_view text) {
  if (ansi) out += style;
  out += text;
  if (ansi) out += kReset;
}

// Outside text (a path, an argument, a reply) never starts a line of its own nor drives the
// terminal: control characters go in escaped.
void append_escaped(std::string& out, std::string_view text) {
  if (shared::holds_controls(text)) {
    out += shared::escape_controls(text);
  } else {
    out += text;
  }
}

void write_stdout(std::string_view text) {
  static std::mutex mutex;
  // Held over the complete write, which may take several system calls, so lines from different
  // threads do not mix.
  std::lock_guard lock(mutex);
  write_fully(STDOUT_FILENO, text);
}

}  // namespace

void write_fully(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may accept only part of the text; the rest is offered again on the next pass.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string format_line(const Event& event, bool ansi) {
  std::string out;
  out.reserve(96 + event.message.size());
  append_styled(out, ansi, kDim, shared::format_rfc3339_micros_z(event.time));
  out += ' ';
  const auto name = level_name(event.level);
  // Right-aligns the level to five columns, so "INFO" gets one leading space. The padding stays
  // outside the styled part.
  if (name.size() < 5) out.append(5 - name.size(), ' ');
  append_styled(out, ansi, level_colour(event.level), name);
  out += ' ';
  std::string where = event.target;
  where += ':';
  if (event.file != nullptr && *event.file != '\0') {
    where += ' ';
    where += short_file(event.file);
    where += ':';
    where += std::to_string(event.line);
    where += ':';
  }
  append_styled(out, ansi, kDim, where);
  out += ' ';
  append_escaped(out, event.message);
  for (const auto& field : event.fields) {
    out += ' ';
    append_styled(out, ansi, kItalic, field.name);
    out += '=';
    append_escaped(out, value_text(field.value));
  }
  out += '\n';
  return out;
}

bool colours_wanted(const char* no_color_value) {
  return no_color_value == nullptr || *no_color_value == '\0';
}

ConsoleLayer::ConsoleLayer(bool ansi, Sink sink) : ansi_(ansi), sink_(std::move(sink)) {}

void ConsoleLayer::on_event(const Event& event) {
  const auto line = format_line(event, ansi_);
  if (sink_) {
    sink_(line);
  } else {
    write_stdout(line);
  }
}

}  // namespace tovrel::telemetry
