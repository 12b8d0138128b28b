#pragma once
// A request head read as it arrives, for the bridge's accept loop: the request line checked as
// its bytes come, lines counted and the size capped while they trickle in, and the finished
// head's framing (how long the body is) settled before any thread sees it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrel::main::bridge {

struct HeadLimits {
  std::size_t max_bytes = 64 * 1024;  // request line to blank line
  std::size_t max_lines = 100;        // header lines, the request line not counted
};

// A complete head; the views point into the buffer it was read from.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::size_t size = 0;  // bytes, blank line included
  // Body bytes that follow; none when the body is chunked (its end is the library's to find).
  std::optional<std::size_t> body = 0;

  // The first value of the named header, in any case.
  std::optional<std::string_view> header(std::string_view name) const;
};

class HeadReader {
 public:
  enum class Outcome {
    Incomplete,
    Complete,
    Garbage,    // not an HTTP/1.x request line: closed without a word
    Malformed,  // 400
    TooLarge,   // 431
  };

  explicit HeadReader(HeadLimits limits) : limits_(limits) {}

  // Looks at what `buffer` holds now (the same buffer, grown, on every call; a new reader for
  // another request).
  Outcome scan(std::string_view buffer);
  // The head, once scan() said Complete; valid while the buffer is unchanged.
  const RequestHead& head() const { return head_; }

 private:
  Outcome finish(std::string_view buffer, std::size_t end);

  HeadLimits limits_;
  bool line_valid_ = false;
  std::size_t line_start_ = 0;   // where the line being read starts
  std::size_t search_from_ = 0;  // where its line end may start
  std::size_t lines_ = 0;
  RequestHead head_;
};

}  // namespace tovrel::main::bridge
